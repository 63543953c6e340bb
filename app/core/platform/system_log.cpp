#include "core/platform/system_log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qm::desktop {
namespace {

class StandardErrorLog final : public SystemLog {
 public:
  void write(std::string_view line) override {
    std::string out(line);
    out.push_back('\n');
    // One write keeps the line whole among other writers of the stream.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  }
};

std::mutex g_mu;
std::shared_ptr<SystemLog> g_log;

}  // namespace

SystemLog& systemLog() {
  std::lock_guard lock(g_mu);
  if (!g_log) g_log = std::make_shared<StandardErrorLog>();
  // The installed log lives for the process: setSystemLog keeps earlier ones.
  return *g_log;
}

void setSystemLog(std::shared_ptr<SystemLog> log) {
  static std::vector<std::shared_ptr<SystemLog>> kept;
  std::lock_guard lock(g_mu);
  if (g_log) kept.push_back(g_log);
  g_log = log ? std::move(log) : std::make_shared<StandardErrorLog>();
}

}  // namespace qm::desktop

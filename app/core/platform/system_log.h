#pragma once
// SystemLog: the port through which app code writes its few lines for the
// system log (a slow login shell, what the rename migration did). The default
// writes them to standard error, which the desktop session's journal collects;
// tests install a recorder. Safe from any thread.
#include <memory>
#include <string_view>

namespace qm::desktop {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(std::string_view line) = 0;
};

SystemLog& systemLog();
// Replaces the process-wide log; null puts the standard-error log back.
void setSystemLog(std::shared_ptr<SystemLog> log);

}  // namespace qm::desktop

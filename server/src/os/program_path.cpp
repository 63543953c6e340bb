/*
 * Resolves a bare program name to an absolute path by walking PATH, and remembers hits in one
 * mutex-guarded map. A lookup answers from the map when the entry was found under the same PATH
 * value; otherwise it searches the folders and stores the hit. The lock is not held during the
 * search, so slow file system calls don't hold up other threads; two threads may then search for
 * one name at once, and the later to finish overwrites the entry.
 */
#include "os/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qm::os {
namespace {

struct KeptPaths {
  std::mutex mu;
  // Name -> (PATH value searched, the answer).
  std::map<std::string, std::pair<std::string, std::filesystem::path>, std::less<>>
      by_name;
};

KeptPaths& kept_paths() {
  static KeptPaths kept;
  return kept;
}

bool executable_file(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a program counts; S_ISREG keeps out folders, whose execute
  // bit means something else.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// For "git" on "/usr/bin:/bin" this tries /usr/bin/git, then /bin/git. A relative folder ends the
// walk instead of being skipped, since it might hold the program ahead of later folders.
std::optional<std::filesystem::path> search(std::string_view name, std::string_view path_value) {
  while (true) {
    const std::size_t colon = path_value.find(':');
    const std::string_view folder = path_value.substr(0, colon);
    // An empty entry is the working folder, relative like any other.
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable_file(candidate)) return std::filesystem::path(std::move(candidate));
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  const std::string path_value(path_env);
  KeptPaths& kept = kept_paths();
  {
    std::lock_guard lock(kept.mu);
    auto it = kept.by_name.find(name);
    if (it != kept.by_name.end() && it->second.first == path_value) return it->second.second;
  }
  std::optional<std::filesystem::path> found = search(name, path_value);
  // Not found is not kept: the caller's own search reports it, and a program
  // installed later is found at its next start.
  if (!found) return std::nullopt;
  std::lock_guard lock(kept.mu);
  kept.by_name.insert_or_assign(std::string(name), std::make_pair(path_value, *found));
  return found;
}

void forget_program_path(std::string_view name) {
  KeptPaths& kept = kept_paths();
  std::lock_guard lock(kept.mu);
  if (auto it = kept.by_name.find(name); it != kept.by_name.end()) kept.by_name.erase(it);
}

}  // namespace qm::os

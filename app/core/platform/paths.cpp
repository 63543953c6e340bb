/*
 * Works out the app's folders once, in the constructor, from the environment snapshot, the
 * isolated root and, if needed, the password database. The order counts: the home folder comes
 * first because the XDG fallbacks build on it, and the app's own folders build on those bases. The
 * server and web locations are put together on request from a stored override or the program's
 * folder.
 */
#include "core/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/files/file_ops.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

fs::path xdgBase(const EnvironmentSnapshot& env, const char* name, const fs::path& fallback) {
  if (auto v = env.nonEmpty(name)) {
    fs::path p(*v);
    if (p.is_absolute()) return p;
  }
  return fallback;
}

fs::path runningProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

Paths Paths::ofProcess(const TestHooks& hooks) {
  return Paths(EnvironmentSnapshot::process(), hooks, runningProgram());
}

std::optional<std::string> Paths::systemPasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure, and the buffer then takes 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user without an entry gives result 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  // pw_dir points into `buf`, so the text is copied out before the buffer goes.
  return std::string(found->pw_dir);
}

Paths::Paths(const EnvironmentSnapshot& env, const TestHooks& hooks, fs::path executable,
             std::function<std::optional<std::string>()> passwdHome)
    : isolatedRoot_(hooks.dataRoot()), executable_(std::move(executable)) {
  if (auto h = env.nonEmpty("HOME")) {
    home_ = *h;
  } else if (auto p = passwdHome ? passwdHome() : std::nullopt) {
    home_ = *p;
  } else {
    home_ = "/";
  }
  dataHome_ = xdgBase(env, "XDG_DATA_HOME", home_ / ".local/share");
  cacheHome_ = xdgBase(env, "XDG_CACHE_HOME", home_ / ".cache");
  stateHome_ = xdgBase(env, "XDG_STATE_HOME", home_ / ".local/state");
  configHome_ = xdgBase(env, "XDG_CONFIG_HOME", home_ / ".config");
  preferences_ = configHome_ / "quillmere";
  if (isolatedRoot_) {
    appSupport_ = *isolatedRoot_ / "support";
    caches_ = *isolatedRoot_ / "caches";
    logs_ = *isolatedRoot_ / "logs";
  } else {
    appSupport_ = dataHome_ / "quillmere";
    caches_ = cacheHome_ / "quillmere";
    logs_ = stateHome_ / "quillmere";
  }
  // get() keeps an empty value, so a variable set to nothing still counts as present.
  serverBinaryVar_ = env.get("VELDMARK_SERVER_BINARY");
  staticDirVar_ = env.get("VELDMARK_STATIC_DIR");
}

fs::path Paths::serverBinary() const {
  if (serverBinaryVar_) return fs::path(*serverBinaryVar_);
  return executable_.parent_path() / "quillmere-server";
}

fs::path Paths::webRoot() const {
  if (staticDirVar_) return fs::path(*staticDirVar_);
  // For /opt/q/bin/app this gives /opt/q/share/quillmere/web; the ".." is removed in the text
  // alone, without following links on disk.
  return (executable_.parent_path() / "../share/quillmere/web").lexically_normal();
}

std::string Paths::abbreviated(const fs::path& path) const {
  const std::string text = path.string();
  std::string home = home_.string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The added "/" keeps neighbours apart: with home /home/u, /home/u/a becomes ~/a but /home/u2
  // stays. A home of "/" shortens nothing.
  if (home.size() > 1 && (text == home || text.starts_with(home + "/"))) {
    return "~" + text.substr(home.size());
  }
  return text;
}

void Paths::ensureDirectories() const {
  for (const fs::path* dir : {&appSupport_, &caches_, &logs_}) createPrivateDirectories(*dir);
}

}  // namespace qm::desktop

// ServerController: the environment a launch gets, and its signature.
#include "core/supervisor/server_controller.h"

#include "core/settings/app_settings.h"
#include "core/platform/paths.h"

namespace qm::desktop {

// Each step writes through operator[], so a later value replaces an earlier one of the same name
// and the order of the lines decides who wins.
ServerController::Environment ServerController::environment(
    const EnvironmentSnapshot& inherited, const LoginShellEnvironment::Resolved& loginShell,
    const Paths& paths, const AppSettings& settings, long parentPid) {
  Environment env(inherited.all().begin(), inherited.all().end());
  env["PATH"] = loginShell.path;
  // PATH is replaced unconditionally, but without a socket from the login shell an inherited
  // SSH_AUTH_SOCK stays.
  if (loginShell.sshAuthSock) env["SSH_AUTH_SOCK"] = *loginShell.sshAuthSock;
  env["VELDMARK_NATIVE"] = "1";
  env["VELDMARK_CODE_ROOT"] = settings.codeRoot.get();
  env["VELDMARK_DB_PATH"] = paths.database().string();
  env["VELDMARK_ARTIFACTS_DIR"] = paths.artifacts().string();
  env["VELDMARK_INDEX_DB_PATH"] = paths.indexDatabase().string();
  env["VELDMARK_STATIC_DIR"] = paths.webRoot().string();
  env["VELDMARK_BIND"] = "127.0.0.1:" + std::to_string(settings.port.get());
  env["VELDMARK_INDEX_ENABLED"] = settings.indexingEnabled.get() ? "true" : "false";
  env["VELDMARK_SEARCH_TOKENIZER"] = settings.tokenizer.get();
  env["VELDMARK_PARENT_PID"] = std::to_string(parentPid);
  // An inherited filter is kept even when it is empty, since only the name is tested.
  if (!env.contains("VELDMARK_LOG")) env["VELDMARK_LOG"] = std::string(kDefaultServerLogFilter);
  // These pairs can replace VELDMARK_BIND too, so the finished map, not the port setting, tells
  // where the server will listen.
  for (auto& [name, value] : settings.extraEnvironmentPairs()) env[name] = value;
  return env;
}

std::string ServerController::signature(const Environment& environment) {
  std::string out;
  // The map is ordered by byte value, the order wanted.
  for (const auto& [name, value] : environment) {
    // The parent pid varies between app runs with unchanged settings, so including it would make
    // equal configurations look different.
    if (!name.starts_with("VELDMARK_") || name == "VELDMARK_PARENT_PID") continue;
    if (!out.empty()) out.push_back('\n');
    out += name + "=" + value;
  }
  return out;
}

}  // namespace qm::desktop

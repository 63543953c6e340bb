// Times the login-shell capture as the app runs it at launch. Usage:
// login_shell_capture_bench [shell] [runs] (default: /bin/bash, 20 runs); each run is
// a fresh capture with the caller's environment. Prints p50 and max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/environment.h"
#include "core/platform/paths.h"
#include "core/platform/test_hooks.h"
#include "core/supervisor/login_shell_environment.h"

int main(int argc, char** argv) {
  using namespace qm::desktop;
  const std::string shell = argc > 1 ? argv[1] : "/bin/bash";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  auto vars = EnvironmentSnapshot::process().all();
  vars["SHELL"] = shell;
  const EnvironmentSnapshot env(vars);
  const TestHooks hooks(env);
  const Paths paths = Paths::ofProcess(hooks);
  std::vector<double> ms;
  LoginShellEnvironment::Resolved last;
  for (int i = 0; i < runs; ++i) {
    LoginShellEnvironment capture(env, paths.home());
    const auto start = std::chrono::steady_clock::now();
    last = capture.resolve();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s -l capture: %d runs  p50 %.1f ms  max %.1f ms\n  PATH=%s\n", shell.c_str(), runs,
              ms[ms.size() / 2], ms.back(), last.path.c_str());
  return 0;
}

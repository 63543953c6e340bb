#pragma once
// Launcher: starts the server process and reports its end; ChildProcess: the
// handle to one started child. A port so the supervisor can run against fakes
// on a virtual clock; the real one is PosixLauncher.
//
// The contract the supervisor relies on: a child is told apart from every other
// process for its whole life (signals reach it, or nothing: never a process
// that took its id after it was reaped), running() turns false before `onEnd`
// is called, and `onEnd` is called once, from any thread.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace qm::desktop {

struct Termination {
  enum class Reason { exit, signal };
  Reason reason = Reason::exit;
  int status = 0;  // the exit status, or the number of the signal that ended it
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  // False once the child has ended. Any thread.
  virtual bool running() const = 0;
  // Sends `signo` to this child; does nothing once it has ended. Any thread.
  virtual void signal(int signo) = 0;
};

struct LaunchRequest {
  std::filesystem::path executable;                // run with no arguments
  std::map<std::string, std::string> environment;  // exactly this, nothing inherited
  std::filesystem::path workingDirectory;
  int output = -1;  // becomes standard output and error; stdin is the null device
};

class Launcher {
 public:
  // The started child, or the reason it could not be started.
  using Result = std::variant<std::shared_ptr<ChildProcess>, std::string>;

  virtual ~Launcher() = default;
  virtual Result launch(const LaunchRequest& request, std::function<void(Termination)> onEnd) = 0;
};

}  // namespace qm::desktop

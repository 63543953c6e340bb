#pragma once
// Driver: the automation endpoint's request handling, free of sockets and of
// the window system. handle() takes one request body and answers the reply
// body: it parses the request, selects the browser window, brings it forward
// before the input operations, dispatches on "op" in the fixed order of
// kOperations and turns what the operation returned or raised into the reply.
//
// The operations are slots the app fills (set()); "mouse", "scroll", "type"
// and "key" go to the InputPort, which a later part supplies: until then they
// fail with "synthesised input is not available". Each request runs as its own
// task on the executor, so an operation that waits lets other requests run.
//
// Main executor's thread only; the Driver outlives every request task.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/automation/request.h"
#include "core/runtime/executor.h"
#include "core/shell/browser_windows.h"
#include "core/runtime/task.h"

namespace qm::desktop::automation {

inline constexpr std::array<std::string_view, 12> kOperations = {
    "state", "activate", "goto", "eval",     "mouse",  "scroll",
    "type",  "key",      "menu", "snapshot", "resize", "quit"};

// One request as an operation gets it: the request and the selected browser
// window (none when the request selected none).
struct Call {
  Request request;
  TabRef window;
};

// An operation's success fields (a JSON object); raises Failure.
using Fields = nlohmann::json;
using Operation = std::function<Task<Fields>(Call)>;

// The browser windows as the endpoint needs them.
class DriverWindows {
 public:
  virtual ~DriverWindows() = default;
  // The app's list of browser windows, in its order.
  virtual std::vector<TabRef> list() const = 0;
  // Whether the tab's window is the key window.
  virtual bool isKey(const TabRef& tab) const = 0;
  // Whether the tab still sits in a window.
  virtual bool hasWindow(const TabRef& tab) const = 0;
  // Whether a window of the app is active.
  virtual bool appActive() const = 0;
  // Activates the app ignoring other apps, makes the tab's window key and front.
  virtual void bringForward(const TabRef& tab) = 0;
};

// Synthesised input, supplied by the part that builds it.
class InputPort {
 public:
  virtual ~InputPort() = default;
  virtual Task<Fields> mouse(Call call) = 0;
  virtual Task<Fields> scroll(Call call) = 0;
  virtual Task<Fields> type(Call call) = 0;
  virtual Task<Fields> key(Call call) = 0;
};

class Driver {
 public:
  static constexpr int kForwardChecks = 40;
  static constexpr std::chrono::milliseconds kForwardPause{25};

  Driver(std::shared_ptr<Executor> executor, DriverWindows& windows);

  // Fills the slot of `op`, one of kOperations.
  void set(std::string_view op, Operation operation);
  void setInput(InputPort* input) { input_ = input; }

  // The reply body (compact JSON) for one request body.
  Task<std::string> handle(std::string body);

  // Brings the tab's window forward and waits, checking up to kForwardChecks
  // times kForwardPause apart, until the app is active and the window key.
  Task<void> bringForward(TabRef tab);

  // The whole reply: status line, headers and `body`.
  static std::string replyBytes(std::string_view body);
  // Compact JSON of `reply`; "{}" when it cannot be written (invalid UTF-8).
  static std::string serialise(const nlohmann::json& reply);

 private:
  Task<Fields> run(Call call);
  static bool isInput(std::string_view op);

  std::shared_ptr<Executor> executor_;
  DriverWindows& windows_;
  InputPort* input_ = nullptr;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace qm::desktop::automation

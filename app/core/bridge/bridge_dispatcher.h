#pragma once
// BridgeDispatcher: the app's side of the page bridge. It answers each message
// a page posts to the "veldmark" handler exactly once, with true or an error
// text, and reaches the rest of the app only through its ports.
//
// The sender is the address of the top document of the view the message came
// from (the relay runs in top documents only; see bridge_script.h). A message
// counts only when that address is a page of the local server and lies
// outside /workstream-files/, where agents' uploads are served from the app's
// own origin; everything else gets "not available" and has no effect.
//
// Known messages always answer true, even when their effect throws: a page's
// promise never hangs and never learns of the app's trouble. "reportProblem"
// answers at once and opens the report window 0.25 s later on the executor's
// clock. Main executor's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/executor.h"

namespace qm::desktop {

class BridgeDispatcher {
 public:
  struct Ports {
    std::shared_ptr<Executor> executor;
    // The server port that makes an address internal.
    std::function<std::int64_t()> serverPort;
    // Replaces the clipboard's text.
    std::function<void(const std::string&)> copy;
    std::function<void()> showSettings;
    std::function<void()> showReportProblem;
    // Appends one page-log record for the whole body.
    std::function<void(const nlohmann::json&)> appendPageLog;
  };

  static constexpr std::string_view kNotAvailable = "not available";
  static constexpr std::string_view kUnknownRequest = "unknown request";
  static constexpr std::chrono::milliseconds kReportDelay{250};

  // The reply: nothing for true, else the error text.
  using Reply = std::optional<std::string>;

  explicit BridgeDispatcher(Ports ports);

  // `sender`: the top document's address, nothing when the view has none.
  Reply handle(const std::optional<std::string>& sender, const nlohmann::json& body) const;

  // Whether a message from the top document at `url` may reach the app.
  static bool trusted_sender(std::string_view url, std::int64_t serverPort);
  // The same over the current server port.
  bool trusted(std::string_view url) const;

 private:
  Ports ports_;
};

}  // namespace qm::desktop

#pragma once
// PageView: the web view of one browser tab as its page state drives it.
// app_gtk implements it over a WebKitWebView; tests use a fake that records
// what was asked. Main executor's thread only.
#include <optional>
#include <string>

namespace qm::desktop {

class PageView {
 public:
  virtual ~PageView() = default;
  // The view's address; nothing before its first load.
  virtual std::optional<std::string> url() const = 0;
  virtual bool loading() const = 0;
  // Starts a load of `url` (the page request).
  virtual void load(const std::string& url) = 0;
  virtual void reload() = 0;
  // Stops the load in progress; the view may report it as cancelled.
  virtual void stop() = 0;
  // Runs `script` in the page without waiting for its result.
  virtual void runScript(const std::string& script) = 0;
  virtual void setZoom(double zoom) = 0;
};

// Why a load failed, as the page state tells failures apart. `domain` and
// `code` are the error's own (a GLib error domain's name), for the trace.
struct LoadFailure {
  enum class Kind {
    cancelled,  // a newer navigation replaced the load (or it was stopped)
    policy,     // a policy decision took the load over (a download, the default browser)
    urlLoading, // the address could not be reached or did not answer
    other,
  };
  Kind kind = Kind::other;
  std::string domain;
  int code = 0;
  std::optional<std::string> failingURL;

  // The page's own time-out: GIO's "timed out".
  static LoadFailure timedOut() { return {Kind::urlLoading, "g-io-error-quark", 24, {}}; }
};

}  // namespace qm::desktop

#pragma once
// Updates: tells the person when a newer version of the app is out. This
// build never replaces itself (the system's packages do that): the checker
// reads one version record from the update feed and says what it found.
//
// start() decides once at launch whether checking is possible at all (a
// signing key is configured, and a feed, or in an isolated run the override
// VELDMARK_APP_FEED_URL); while it is not, there is no controller, the menu
// item stays disabled and nothing is ever read. With a controller, an isolated
// run with the override checks at once, and with the automatic flag on
// ("automaticallyCheckForUpdates", default true) a check runs at launch when
// the last ("lastUpdateCheck") is over a day old, then once a day. A silent
// check that finds a version notifies; a check the person asked for always
// answers in a dialog. One check runs at a time; a request made during one
// gets that one's result.
//
// Every outcome is traced under "update": "found <version> build <build>",
// "none" or "error <description>".
//
// Main executor's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/executor.h"

namespace qm::desktop {

class Desktop;
class SettingsStore;
class ShellUi;
class TestHooks;

// The launch decision over the build's entries and the run's override.
struct UpdateDecision {
  bool controller = false;
  bool checkNow = false;
  std::string feed;  // the address the checks read
  bool operator==(const UpdateDecision&) const = default;
};
UpdateDecision decideUpdates(std::string_view key, std::string_view feed, bool isolated,
                             const std::optional<std::string>& feedOverride);

// The feed's record: {"version": text, "build": digits, "url": optional https page}.
struct UpdateOutcome {
  enum class Kind { found, none, error };
  Kind kind = Kind::error;
  std::string version;
  std::string build;
  std::optional<std::string> url;
  std::string error;
  // The trace message: "found <version> build <build>", "none", "error <description>".
  std::string traceText() const;
};
UpdateOutcome judgeFeed(std::string_view body, std::string_view ownBuild);
// Why `url` may not be read, if it may not: https always; file: and http on a
// loopback host only in isolated runs.
std::optional<std::string> refuseFeed(std::string_view url, bool isolated);

// Reads a feed address whole; `done` gets the body, or the reason it failed.
class FeedReader {
 public:
  struct Result {
    std::optional<std::string> body;
    std::string error;
  };
  virtual ~FeedReader() = default;
  // At most kLimit bytes within kTimeout; `done` runs later, on the main thread.
  virtual void read(const std::string& url, std::function<void(Result)> done) = 0;
  static constexpr std::size_t kLimit = 64 * 1024;
  static constexpr std::chrono::seconds kTimeout{30};
};

// Reads "file:" addresses (tests and isolated runs); anything else fails.
class FileFeedReader final : public FeedReader {
 public:
  explicit FileFeedReader(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  void read(const std::string& url, std::function<void(Result)> done) override;
  // The result at once, on the caller's thread.
  static Result readNow(const std::string& url);

 private:
  std::shared_ptr<Executor> executor_;
};

class Updates {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;
    const TestHooks* hooks = nullptr;
    SettingsStore* store = nullptr;
    FeedReader* reader = nullptr;
    ShellUi* ui = nullptr;
    Desktop* desktop = nullptr;
    // Shows a desktop notification that opens `url` (when there is one) when clicked.
    std::function<void(const std::string& text, const std::optional<std::string>& url)> notify;
    std::string key;    // the build's signing key entry
    std::string feed;   // the build's feed entry
    std::string build;  // this build's number
  };

  explicit Updates(Setup setup);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  void start();
  bool hasController() const { return controller_; }
  // The check the person asked for; nothing without a controller.
  void checkForUpdates();
  bool automaticChecks() const;
  void setAutomaticChecks(bool on);
  bool checking() const { return checking_; }

  static constexpr std::chrono::hours kInterval{24};

 private:
  void check(bool userInitiated);
  void finished(const UpdateOutcome& outcome);
  void schedule(std::chrono::nanoseconds delay);
  void scheduleFromLast();

  Setup setup_;
  bool controller_ = false;
  std::string feedUrl_;
  bool checking_ = false;
  bool userWaiting_ = false;
  TimerHandle timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::desktop

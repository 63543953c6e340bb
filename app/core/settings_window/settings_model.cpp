/*
 * Computes the settings panes from the stored settings, the server and the login switch, and turns
 * the controls' actions into changes of those sources. Changes travel in a loop: a control calls a
 * setter, the source notifies its subscribers, changed() tells the window, and the window asks for
 * fresh pane values. The model therefore keeps no copy of what is shown. ChangeListeners carries
 * the notifications, LoginSwitch holds the login state between reads, and TextBinding links an
 * editor directly to one text setting.
 */
#include "core/settings_window/settings_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/whitespace.h"
#include "core/settings/app_settings.h"
#include "core/platform/desktop.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/settings_window/login_item.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

bool reachable(const ServerPhase& phase) {
  return phase.kind == ServerPhase::Kind::running || phase.kind == ServerPhase::Kind::external;
}

bool loopbackHost(std::string_view bind) {
  std::string_view host = bind;
  // "host:port", "[v6]:port", or a bare host; a bare v6 literal has several colons.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  }
  const std::string h = base::ascii_lowercase(host);
  if (h == "localhost") return true;
  in_addr v4;
  // The address arrives in network order, so it is converted before the top octet is compared; the
  // whole 127.x.x.x range counts as loopback.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  // Other host names are not looked up and count as not loopback, as do an empty host and 0.0.0.0.
  return false;
}

}  // namespace

Subscription ChangeListeners::add(std::function<void()> fn) {
  // Ended entries are dropped here, not in notify(), which is const and merely skips them.
  std::erase_if(entries_, [](const Entry& e) { return !*e.active; });
  auto active = std::make_shared<bool>(true);
  entries_.push_back({active, std::move(fn)});
  return Subscription(active);
}

void ChangeListeners::notify() const {
  // A listener may subscribe or end subscriptions while it runs.
  const auto entries = entries_;
  for (const auto& e : entries) {
    // The flag is shared with the copied entry and read just before the call, so a listener ended
    // by an earlier one in the same round is not run. One added during the round waits for the
    // next.
    if (*e.active) e.fn();
  }
}

LoginSwitch::LoginSwitch(LoginItem& item) : item_(item), on_(item.enabled()) {}

void LoginSwitch::request(bool on) {
  if (auto failure = item_.set(on)) {
    error_ = std::move(failure);
    // After a failure the old state cannot be assumed, so it is read back from the system; after a
    // success the requested value is taken without another read.
    on_ = item_.enabled();
  } else {
    error_.reset();
    on_ = on;
  }
  listeners_.notify();
}

void LoginSwitch::refresh() {
  on_ = item_.enabled();
  listeners_.notify();
}

// The references are taken from setup_, so settings and server must not be null, and setup_ has to
// stay declared before them. The login switch may be absent.
SettingsModel::SettingsModel(Setup setup)
    : setup_(std::move(setup)), settings_(*setup_.settings), server_(*setup_.server) {
  // The delivered value is ignored: a source merely signals a change, and the panes read the
  // current values themselves.
  auto poke = [this](const auto&) { changed(); };
  AppSettings& s = settings_;
  subscriptions_.push_back(s.codeRoot.subscribe(poke));
  subscriptions_.push_back(s.port.subscribe(poke));
  subscriptions_.push_back(s.indexingEnabled.subscribe(poke));
  subscriptions_.push_back(s.tokenizer.subscribe(poke));
  subscriptions_.push_back(s.extraEnvironment.subscribe(poke));
  subscriptions_.push_back(s.keepRunningInBackground.subscribe(poke));
  subscriptions_.push_back(s.showStatusItem.subscribe(poke));
  subscriptions_.push_back(server_.subscribePhase(poke));
  subscriptions_.push_back(server_.subscribeLaunchedSignature(poke));
  if (setup_.login) subscriptions_.push_back(setup_.login->onChange([this] { changed(); }));
}

void SettingsModel::changed() const { listeners_.notify(); }

bool SettingsModel::bannerShown() const { return server_.needsRestart(); }

GeneralPane SettingsModel::general() const {
  GeneralPane p;
  const std::string& root = settings_.codeRoot.get();
  p.codeRoot = setup_.paths->abbreviated(root);
  std::error_code ec;
  // The entry itself is examined without following a link, and the error_code form keeps a missing
  // path from throwing.
  p.folderMissing = !fs::exists(fs::symlink_status(root, ec));
  if (setup_.login) {
    p.launchAtLogin = setup_.login->on();
    p.loginError = setup_.login->error();
  }
  p.keepRunning = settings_.keepRunningInBackground.get();
  p.showStatusItem = settings_.showStatusItem.get();
  p.agentsNote =
      "While Quillmere runs, agents can read reviews and reply through localhost:" +
      std::to_string(settings_.port.get()) +
      " \u2014 even with no window open. When it is opened at login it starts in the background.";
  p.updates = setup_.updatesAvailable && setup_.updatesAvailable();
  p.banner = bannerShown();
  return p;
}

ServerPane SettingsModel::server() const {
  ServerPane p;
  const ServerPhase& phase = server_.phase();
  p.status = server_.summary();
  // Health details are read only in a reachable phase, so details left over in another phase are
  // not shown as current.
  if (reachable(phase) && phase.health) {
    const ServerHealth& h = *phase.health;
    if (h.pid) p.process = processText(*h.pid, h.runtime, h.version);
    // A single reason leaves this field empty. Two reasons, a and b, become a and b on separate
    // lines with no break at the end.
    if (h.degraded && h.degraded->size() >= 2) {
      std::string lines;
      for (const auto& reason : *h.degraded) {
        if (!lines.empty()) lines += '\n';
        lines += reason;
      }
      p.degraded = std::move(lines);
    }
  }
  p.port = std::to_string(settings_.port.get());
  p.indexing = settings_.indexingEnabled.get();
  const auto& choices = tokenizerChoices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].value == settings_.tokenizer.get()) p.tokenizer = static_cast<int>(i);
  }
  p.pickerSensitive = p.indexing;
  p.banner = bannerShown();
  return p;
}

AdvancedPane SettingsModel::advanced() const {
  AdvancedPane p;
  p.extraEnvironment = settings_.extraEnvironment.get();
  p.exposes = exposesServer(settings_.extraEnvironmentPairs());
  const Paths& paths = *setup_.paths;
  // reveal() takes an index into these rows, so their order is part of the contract with its
  // callers.
  for (const auto& [label, file] :
       {std::pair<const char*, fs::path>{"Reviews and comments", paths.database()},
        {"Search index (disposable)", paths.indexDatabase()},
        {"Server log", paths.serverLog()}}) {
    p.files.push_back({label, paths.abbreviated(file), file});
  }
  p.banner = bannerShown();
  return p;
}

void SettingsModel::chooseCodeRoot() {
  if (!setup_.chooser) return;
  // The callback holds this, so the model must outlive an open chooser. A cancelled choice or a
  // relative path leaves the setting as it was.
  setup_.chooser->chooseFolder(settings_.codeRoot.get(), std::string(kChooserTitle),
                               std::string(kChooserAccept), [this](std::optional<fs::path> chosen) {
                                 if (chosen && chosen->is_absolute()) {
                                   settings_.codeRoot.set(chosen->string());
                                 }
                               });
}

void SettingsModel::generalShown() {
  if (setup_.login) setup_.login->refresh();
}

void SettingsModel::requestLogin(bool on) {
  if (setup_.login) setup_.login->request(on);
}

void SettingsModel::setKeepRunning(bool on) { settings_.keepRunningInBackground.set(on); }
void SettingsModel::setShowStatusItem(bool on) { settings_.showStatusItem.set(on); }

void SettingsModel::commitPort(std::string_view text) {
  // Typing 80 stores 1024 and 70000 stores 65535, while abc stores nothing.
  if (auto port = parsePort(text)) settings_.port.set(clampPort(*port));
  // The field shows the stored value again, whatever was typed.
  changed();
}

void SettingsModel::setIndexing(bool on) { settings_.indexingEnabled.set(on); }

void SettingsModel::chooseTokenizer(int index) {
  const auto& choices = tokenizerChoices();
  // The negative test comes before the cast, which would turn -1 into a huge index. The -1 that
  // server() reports for an unknown tokenizer is thus ignored here.
  if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) return;
  settings_.tokenizer.set(std::string(choices[static_cast<std::size_t>(index)].value));
}

void SettingsModel::reveal(std::size_t fileIndex) {
  // The rows are worked out again rather than remembered; an index past the end does nothing.
  const auto files = advanced().files;
  if (fileIndex < files.size() && setup_.desktop)
    setup_.desktop->reveal_file(files[fileIndex].file);
}

void SettingsModel::restartServer() { server_.restart(); }

void SettingsModel::showLog() {
  if (setup_.runCommand) setup_.runCommand("show-server-log");
}

void SettingsModel::openDataFolder() {
  if (setup_.runCommand) setup_.runCommand("open-data-folder");
}

void SettingsModel::rebuildSearchIndex() {
  if (setup_.runCommand) setup_.runCommand("rebuild-search-index");
}

const std::vector<TokenizerChoice>& SettingsModel::tokenizerChoices() {
  static const std::vector<TokenizerChoice> choices = {
      {"Any part of a word (larger index)", "trigram"},
      {"Whole words and prefixes (smaller index)", "unicode61"}};
  return choices;
}

std::optional<std::int64_t> SettingsModel::parsePort(std::string_view text) {
  text = base::trim_unicode_whitespace(text);
  if (text.starts_with('-')) {
    auto rest = text.substr(1);
    // A lone minus or a second sign, as in -+5, is turned away before the decimal parser sees it.
    // A plain -5 is a number here and is left to clampPort().
    if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  }
  return base::parse_decimal<std::int64_t>(text);
}

std::int64_t SettingsModel::clampPort(std::int64_t port) {
  return port < 1024 ? 1024 : port > 65535 ? 65535 : port;
}

std::string SettingsModel::processText(std::int64_t pid, const std::optional<std::string>& runtime,
                                       const std::optional<std::string>& version) {
  return "pid " + std::to_string(pid) + " \u00b7 " + runtime.value_or("unknown") + " \u00b7 v" +
         version.value_or("?");
}

bool SettingsModel::exposesServer(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::optional<std::string> bind;
  for (const auto& [name, value] : pairs) {
    if (name == "VELDMARK_ALLOWED_HOSTS") return true;
    if (name == "VELDMARK_BIND") bind = value;
  }
  return bind && !loopbackHost(*bind);
}

TextBinding::TextBinding(Setting<std::string>& setting,
                         std::function<void(const std::string&)> show)
    : setting_(setting), show_(std::move(show)) {
  // Subscribing in the body means show_ and shown_ are ready for the first delivery. subscription_
  // is the last member, so it is destroyed before the things its callback uses.
  subscription_ = setting_.subscribe([this](const std::string&) { arrived(); });
}

void TextBinding::arrived() {
  // Deliveries come late: what counts is the value stored now, so the
  // person's own edits, already in the editor, are never put back over newer ones.
  const std::string& now = setting_.get();
  if (now == shown_) return;
  shown_ = now;
  // show_ may cause the editor to call edited() before it returns; the flag makes that call do
  // nothing, so a value from elsewhere is not written back.
  showing_ = true;
  show_(now);
  showing_ = false;
}

void TextBinding::edited(const std::string& text) {
  if (showing_) return;
  // Recorded before the store, so the delivery it causes finds nothing new. If A=1 and then A=12
  // are typed, a late delivery for the first reads A=12 from the setting, equal to shown_, and
  // leaves the editor alone.
  shown_ = text;
  setting_.set(text);
}

}  // namespace qm::desktop

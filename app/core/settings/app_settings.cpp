/*
 * Gives every preference its starting value and holds the process-wide main executor. Construction
 * opens the store, registers the defaults, then reads each key once into its published value; from
 * then on a set goes through the value to the store. Port and code root may start from a test
 * override instead. The user's extra environment text is kept raw and parsed each time the pairs
 * are asked for.
 */
#include "core/settings/app_settings.h"

#include <mutex>

#include "base/decimal.h"
#include "base/whitespace.h"
#include "core/platform/app_info.h"
#include "core/platform/paths.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

// Guards g_main. Callers get their own shared_ptr copy, so an executor they hold stays alive even
// if another is installed meanwhile.
std::mutex g_mainMu;
std::shared_ptr<Executor> g_main;

// The length of the line break at `i`, 0 when there is none.
std::size_t breakAt(std::string_view t, std::size_t i) {
  // Expects `i` to be inside the text. CRLF counts as one break of 2 bytes; the non-ASCII breaks
  // are matched by their UTF-8 bytes, C2 85 for NEL and E2 80 A8 or A9 for LS and PS, and a
  // sequence cut off by the end of the text is no break.
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == '\r') return (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
    const unsigned char d = static_cast<unsigned char>(t[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

void setMainExecutor(std::shared_ptr<Executor> executor) {
  std::lock_guard lock(g_mainMu);
  g_main = std::move(executor);
}

std::shared_ptr<Executor> mainExecutor() {
  std::lock_guard lock(g_mainMu);
  return g_main;
}

std::string AppSettings::storeName(bool isolated) {
  return isolated ? std::string(AppInfo::appId) + ".selftest" : "settings";
}

// The error_code overload makes a folder that cannot be examined count as absent instead of
// throwing.
std::string AppSettings::defaultCodeRoot(const Paths& paths) {
  std::error_code ec;
  const fs::path code = paths.home() / "Code";
  if (fs::is_directory(code, ec)) return code.string();
  fs::path home = paths.home();
  // Drops a trailing slash: "/home/u/" has no filename part and becomes "/home/u", while the root
  // "/" is kept.
  if (!home.has_filename() && home != home.root_path()) home = home.parent_path();
  return home.string();
}

// Returns a value only so that it can initialise registered_, which places this step in the member
// order before any setting is read.
bool AppSettings::registerDefaults(SettingsStore& store) {
  store.registerDefaults({{"port", std::int64_t{8788}},
                          {"indexingEnabled", true},
                          {"searchTokenizer", std::string("trigram")},
                          {"extraEnvironment", std::string()},
                          {"keepRunningInBackground", true},
                          {"showStatusItem", true},
                          {"pageZoom", 1.0}});
  return true;
}

// Test overrides are starting values only, never written to the store.
std::string AppSettings::initialCodeRoot(const SettingsStore& store, const TestHooks& hooks,
                                         const Paths& paths) {
  if (auto root = hooks.value("VELDMARK_APP_CODE_ROOT")) return *root;
  return store.string("codeRoot").value_or(defaultCodeRoot(paths));
}

std::int64_t AppSettings::initialPort(const SettingsStore& store, const TestHooks& hooks) {
  // An override that does not parse as a decimal number is ignored, and the stored or default port
  // is used.
  if (auto text = hooks.value("VELDMARK_APP_PORT")) {
    if (auto p = base::parse_decimal<std::int64_t>(*text)) return *p;
  }
  return store.integer("port").value_or(8788);
}

// Members are initialised in declaration order, so defaults_ and registered_ must stay declared
// ahead of the settings: each initial value is read from the store, and each Setting keeps a
// reference to it.
AppSettings::AppSettings(const Paths& paths, const TestHooks& hooks,
                         std::shared_ptr<Executor> executor)
    : defaults_(paths.preferences(), storeName(hooks.isolated())),
      registered_(registerDefaults(defaults_)),
      codeRoot(executor, defaults_, "codeRoot", initialCodeRoot(defaults_, hooks, paths)),
      port(executor, defaults_, "port", initialPort(defaults_, hooks)),
      indexingEnabled(executor, defaults_, "indexingEnabled",
                      defaults_.boolean("indexingEnabled").value_or(true)),
      tokenizer(executor, defaults_, "searchTokenizer",
                defaults_.string("searchTokenizer").value_or("trigram")),
      extraEnvironment(executor, defaults_, "extraEnvironment",
                       defaults_.string("extraEnvironment").value_or("")),
      keepRunningInBackground(executor, defaults_, "keepRunningInBackground",
                              defaults_.boolean("keepRunningInBackground").value_or(true)),
      showStatusItem(executor, defaults_, "showStatusItem",
                     defaults_.boolean("showStatusItem").value_or(true)),
      pageZoom(executor, defaults_, "pageZoom", defaults_.number("pageZoom").value_or(1.0)) {
  if (!hooks.isolated()) return;
  // A test run shows no status item and is never offered the legacy import.
  showStatusItem.set(false);
  // No Setting mirrors this key, so it is written straight to the store.
  defaults_.set("legacyImportDecided", true);
}

std::vector<std::pair<std::string, std::string>> AppSettings::extraEnvironmentPairs() const {
  return parseExtraEnvironment(extraEnvironment.get());
}

// Keeps the lines in order and does not merge repeated names. The first "=" splits, so " A = x=y "
// gives the name "A" and the value "x=y"; "A=" gives an empty value, and a line without "=" is
// skipped.
std::vector<std::pair<std::string, std::string>> parseExtraEnvironment(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto takeLine = [&](std::string_view line) {
    // Trimming comes first so that an indented "#" still marks a comment.
    line = base::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = base::trim_unicode_whitespace(line.substr(0, eq));
    const auto value = base::trim_unicode_whitespace(line.substr(eq + 1));
    if (name.empty()) return;
    if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      return;
    }
    pairs.emplace_back(std::string(name), std::string(value));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = breakAt(text, i)) {
      takeLine(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The last line has no break after it. When the text ends in a break this piece is empty and
  // takeLine drops it.
  takeLine(text.substr(start));
  return pairs;
}

}  // namespace qm::desktop

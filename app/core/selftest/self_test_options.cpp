/*
 * Turns the text values of the test hooks into the options of a self-test run, or into nothing
 * when no run is asked for. SelfTestOptions::read is the way in; it hands the page list and the
 * live edit to two parsers that share one splitting rule.
 */
#include "core/selftest/self_test_options.h"

#include <system_error>

#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace {

// The non-empty pieces of `text` split at its first "|".
std::vector<std::string> firstBarPieces(std::string_view text) {
  // Later bars stay in the second piece: "/a|b|c" gives "/a" and "b|c", while "|" gives no pieces.
  std::vector<std::string> pieces;
  const std::size_t bar = text.find('|');
  const std::string_view head = text.substr(0, bar);
  if (!head.empty()) pieces.emplace_back(head);
  if (bar != std::string_view::npos && bar + 1 < text.size())
    pieces.emplace_back(text.substr(bar + 1));
  return pieces;
}

}  // namespace

std::vector<SelfTestPage> selfTestPages(std::string_view value) {
  std::vector<SelfTestPage> pages;
  std::size_t start = 0;
  // The bound includes size(), where a trailing comma leaves start; the empty entry there is
  // skipped.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view entry = value.substr(start, comma - start);
    start = comma + 1;
    if (entry.empty()) continue;
    // The raw entry is kept because it names the failed check when no path comes out of it.
    SelfTestPage page{std::string(entry), {}, {}};
    const std::vector<std::string> pieces = firstBarPieces(entry);
    if (pieces.size() == 2) {
      page.path = pieces[0];
      page.text = pieces[1];
    } else if (pieces.size() == 1) {
      // "|/c" takes what follows as its path; "/a|" adds no text.
      page.path = pieces[0];
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

std::optional<SelfTestLiveEdit> selfTestLiveEdit(std::string_view value) {
  std::vector<std::string> pieces = firstBarPieces(value);
  // Both halves are required, the file first and then the page.
  if (pieces.size() != 2) return std::nullopt;
  return SelfTestLiveEdit{std::filesystem::path(pieces[0]), std::move(pieces[1])};
}

std::optional<SelfTestOptions> SelfTestOptions::read(const TestHooks& hooks) {
  std::optional<std::string> out = hooks.value("VELDMARK_SELF_TEST");
  if (!out || !hooks.isolated()) return std::nullopt;
  SelfTestOptions options;
  std::error_code ec;
  // Made absolute here, so a later change of working directory does not move the output.
  options.outputDir =
      out->empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(*out, ec);
  if (ec) options.outputDir = *out;
  if (auto paths = hooks.value("VELDMARK_SELF_TEST_PATHS")) options.pages = selfTestPages(*paths);
  if (auto live = hooks.value("VELDMARK_SELF_TEST_LIVE"))
    options.liveEdit = selfTestLiveEdit(*live);
  return options;
}

}  // namespace qm::desktop

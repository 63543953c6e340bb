#pragma once
// What a self-test run is told through its switches: the output folder, the
// pages to visit and the live-edit check. Read through TestHooks, so nothing
// counts unless the data folder is isolated. Pure parsing; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

class TestHooks;

// One entry of VELDMARK_SELF_TEST_PATHS: split at its first "|", empty pieces
// dropped, nothing trimmed. An entry of only "|" keeps no path.
struct SelfTestPage {
  std::string entry;                // as written
  std::optional<std::string> path;  // appended to "http://localhost:<port>"
  std::optional<std::string> text;  // must appear in the page's visible text
  bool operator==(const SelfTestPage&) const = default;
};

// VELDMARK_SELF_TEST_LIVE: a file that exists and the page showing it.
struct SelfTestLiveEdit {
  std::filesystem::path file;
  std::string page;
  bool operator==(const SelfTestLiveEdit&) const = default;
};

struct SelfTestOptions {
  std::filesystem::path outputDir;  // absolute
  std::vector<SelfTestPage> pages;
  std::optional<SelfTestLiveEdit> liveEdit;

  // Set when VELDMARK_SELF_TEST is present (an empty value too, meaning the
  // working folder) and the data folder is isolated.
  static std::optional<SelfTestOptions> read(const TestHooks& hooks);
};

// Entries separated by ","; empty entries dropped.
std::vector<SelfTestPage> selfTestPages(std::string_view value);
// File "|" page, split at the first "|"; only exactly two non-empty pieces count.
std::optional<SelfTestLiveEdit> selfTestLiveEdit(std::string_view value);

}  // namespace qm::desktop

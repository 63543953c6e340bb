// Reading the remote discovery's output: which entries become repositories.
// (The checks of a new source's body are exercised over HTTP in
// sources_api_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/sources/sources_discovery.h"

namespace qm::api::sources {
namespace {

using Paths = std::vector<std::string>;

// Builds discovery output in the shape of find's -print0: a NUL follows each entry, the last one
// included. A case that needs an unterminated tail has to append it by hand.
std::string entries(const Paths& lines) {
  std::string out;
  for (const auto& line : lines) out.append(line).push_back('\0');
  return out;
}

TEST(DiscoveryOutput, KeepsExactlyTheRepositoryFoldersFindNamed) {
  struct Case {
    const char* what;
    std::string output;
    Paths expected;
  };
  // An accepted entry loses its leading "./" and its trailing "/.git", so "./a/x/.git" becomes
  // "a/x". Order is by byte value, which puts "B" (0x42) ahead of "a" (0x61).
  const std::vector<Case> cases = {
      {"sorted by bytes, duplicates once",
       entries({"./b/.git", "./a/x/.git", "./B/.git", "./a/.git", "./b/.git"}),
       {"B", "a", "a/x", "b"}},
      {"the last entry without its NUL", entries({"./a/.git"}) + "./c/.git", {"a", "c"}},
      {"a line feed in a name forges nothing", entries({"./q\n./forged/.git"}), {}},
      {"a carriage return is part of the name", entries({"./a\r/.git"}), {}},
      {"names validation would trim or clean are dropped",
       entries({"./ a/.git", "./a /.git", "./a//b/.git", "./a/./b/.git", "./a/../b/.git"}),
       {}},
      {"a backslash is refused", entries({"./a\\b/.git"}), {}},
      {"not UTF-8 is dropped, not replaced",
       entries({"./caf\xe9/.git", "./caf\xc3\xa9/.git"}),
       {"caf\xc3\xa9"}},
      {"entries of another shape are ignored",
       entries({"./.git", "a/.git", "./a/.gitx", "./a/.git/", "./a", "", "warning: x"}),
       {}},
      {"spaces and quotes inside a name are kept", entries({"./it's here/.git"}), {"it's here"}},
      {"nothing found", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors makes order, duplicates and extra entries count as failures too.
    EXPECT_EQ(parse_discovery(c.output), c.expected);
  }
}

// Inside single quotes a shell has no escape, so the quote in it's is written by closing the word,
// adding "'" in double quotes and reopening. Depth 2 is the .git of a folder directly below the
// root, depth 5 that of a folder four levels down.
TEST(DiscoveryCommand, QuotesTheRootAsOneWordAndSeparatesWithNul) {
  EXPECT_EQ(discovery_command("/srv/it's"),
            "cd '/srv/it'\"'\"'s' && find . -mindepth 2 -maxdepth 5 -type d -name .git -print0");
}

}  // namespace
}  // namespace qm::api::sources

// The store of parsed tags behind definitions and references: it answers
// exactly what a fresh parse answers, parses a file again only when its
// content changed (on disk or in a commit), never parses a file that cannot
// hold the name, and keeps within its byte budget.
#include "index/tag_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/file_batch.h"
#include "index/tag_scan.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::index::tags {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

using testing::kBlobLimit;

std::vector<Tag> named(const std::optional<std::vector<Tag>>& tags, std::string_view name) {
  std::vector<Tag> out;
  if (!tags) return out;
  for (const Tag& t : *tags) {
    if (t.name == name) out.push_back(t);
  }
  return out;
}

TEST(TagStore, AnswersWhatAFreshParseAnswers) {
  struct Case {
    TagRow row;
    std::string content;
    std::string name;
  } cases[] = {
      {TagRow::C, "int alpha(void) { return beta(1) + beta(2); }\nint beta(int x);\n", "beta"},
      {TagRow::C, "int alpha(void) { return 0; }\n", "alpha"},
      {TagRow::C, "/* gamma is only named here */\nint alpha(void) { return 0; }\n", "gamma"},
      {TagRow::C, "int alpha(void) { return 0; }\n", "absent"},
      {TagRow::C, "int alpha(void) { return 0; }\n", ""},
      {TagRow::Python,
       "class Ünïcode:\n    def run(self):\n        return run()\n\ndef run():\n    pass\n", "run"},
      {TagRow::Python, "class Ünïcode:\n    pass\n", "Ünïcode"},
      {TagRow::Rust, "fn main() { helper(); }\nfn helper() {}\n", "helper"},
  };
  TagStore store(1 << 20);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::optional<std::vector<Tag>> got = store.tags_named(c.row, c.content, c.name);
      ASSERT_TRUE(got) << c.content;
      EXPECT_EQ(*got, named(extract_tags_for_row(c.row, c.content), c.name))
          << "round " << round << ": " << c.name << " in " << c.content;
    }
  }
  // Only contents that hold the name were parsed, each once (three cases
  // share one content).
  const TagStore::Stats stats = store.stats();
  EXPECT_EQ(stats.parses, 6u);
  EXPECT_EQ(stats.hits, 8u);
  EXPECT_EQ(stats.entries, 6u);
}

TEST(TagStore, KeepsWithinItsBudgetAndParsesWhatFellOut) {
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int f = 0; f < 20; ++f) text += fmt::format("int f(void) {{ return {}; }}\n", i * 100 + f);
    contents.push_back(text);
  }
  TagStore store(8 << 10);
  for (const std::string& c : contents) ASSERT_TRUE(store.tags_named(TagRow::C, c, "f"));
  TagStore::Stats stats = store.stats();
  EXPECT_EQ(stats.parses, 40u);
  EXPECT_LE(stats.bytes, 8u << 10);
  EXPECT_GT(stats.entries, 0u);
  EXPECT_LT(stats.entries, 40u);
  // The newest stays; the oldest was dropped and costs a parse again.
  ASSERT_TRUE(store.tags_named(TagRow::C, contents.back(), "f"));
  EXPECT_EQ(store.stats().parses, 40u);
  const auto again = store.tags_named(TagRow::C, contents.front(), "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 20u);
  EXPECT_EQ(store.stats().parses, 41u);
}

class TagStoreScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  std::uint64_t parses() const { return TagStore::shared().stats().parses; }
  ScanResult scan(const ScanSource& source) {
    const std::vector<std::string> paths = {"def.c", "use.c", "other.c", "notes.md"};
    return scan_files_parallel(paths, source, "lookup_item", kBlobLimit, 60, std::nullopt);
  }

  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

// The scan reads every file of each request, and parses only the changed one
// again; its answers follow the change and match those of a fresh parse.
TEST_F(TagStoreScan, AChangedFileIsParsedAgainAndTheAnswersFollowIt) {
  // Contents no other test of this process uses, so the shared store holds none.
  const std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  repo.write("def.c", "/* " + tag + " */\nint lookup_item(int key)\n{\n\treturn key;\n}\n");
  repo.write("use.c", "/* " + tag +
                         " */\nint lookup_item(int key);\nint main(void)\n{\n\treturn "
                         "lookup_item(2);\n}\n");
  repo.write("other.c", "/* " + tag + " */\nint unrelated(void) { return 1; }\n");
  repo.write("notes.md", "lookup_item\n");
  const std::string commit = repo.commit_all("first");
  const ScanSource disk = ScanSource::disk(repo.path());

  const std::uint64_t before = parses();
  const ScanResult first = scan(disk);
  ASSERT_EQ(first.hits.size(), 2u);
  EXPECT_EQ(first.hits[0].path, "def.c");
  EXPECT_TRUE(first.hits[0].tag.is_definition);
  EXPECT_EQ(first.hits[0].tag.start_line, 2u);
  EXPECT_EQ(first.hits[1].path, "use.c");
  EXPECT_EQ(parses(), before + 2);  // other.c cannot hold the name

  EXPECT_EQ(scan(disk).hits, first.hits);
  // The same contents in a commit are the same entries.
  EXPECT_EQ(scan(ScanSource::revision({repo.path(), std::nullopt}, commit)).hits, first.hits);
  EXPECT_EQ(parses(), before + 2);

  // Same size, new lines: the definition moves down one line.
  repo.write("def.c", "/* " + tag + " */\n\nint lookup_item(int key)\n{\nreturn key;\n}\n");
  const ScanResult changed = scan(disk);
  EXPECT_EQ(parses(), before + 3);
  ASSERT_EQ(changed.hits.size(), 2u);
  EXPECT_EQ(changed.hits[0].tag.start_line, 3u);
  EXPECT_EQ(changed.hits[1], first.hits[1]);
  TagStore fresh(1 << 20);
  const std::string now = qm::testing::read_file(repo.path() / "def.c");
  EXPECT_EQ(changed.hits[0].tag, fresh.tags_named(TagRow::C, now, "lookup_item")->front());
  EXPECT_EQ(changed.hits[0].snippet, snippet_around(now, 3));

  // The commit still holds the first content, whose entry is still there.
  EXPECT_EQ(scan(ScanSource::revision({repo.path(), std::nullopt}, commit)).hits, first.hits);
  EXPECT_EQ(parses(), before + 3);
}

}  // namespace
}  // namespace qm::index::tags

// The working-tree search on a real index file filled by real index passes
// over files on disk, under both full-text tokenizers: the file cap and
// truncation, the hints, name-only candidates (LIKE wildcards taken literally,
// files too large or binary), the path filter and the result order.
#include "index/search_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "index/index_pass.h"
#include "store/index_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::index::search {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class SearchIndex : public ::testing::TestWithParam<bool> {
 protected:
  bool word() const { return GetParam(); }

  void write(const std::string& rel, const std::string& content) {
    testing::write_file(checkout_ / rel, content);
  }
  // Index passes until the content phase has read every file.
  void index_all() {
    for (int i = 0; i < 20; ++i) {
      const IndexPassOutcome out = run_index_pass(
          index_db_, permit_, PassRepo{1, "demo", checkout_}, PassSettings{}, fswatch::FullPass{});
      ASSERT_FALSE(out.failed);
      if (!out.more_pending) return;
    }
    FAIL() << "the index never caught up";
  }
  void sql(const std::string& statement) { store::index_conn(index_db_)->exec(statement); }

  SearchResult search(SearchQuery query, std::uint64_t max_bytes = 4194304) {
    auto conn = store::index_conn(index_db_);
    return search_index(*conn, SearchRepo{1, checkout_}, word(), query, max_bytes);
  }
  SearchResult search(const std::string& q) { return search(SearchQuery{.q = q}); }
  static V paths(const SearchResult& r) {
    V out;
    for (const SearchFile& f : r.files) out.push_back(f.path);
    return out;
  }
  static const SearchFile* find(const SearchResult& r, const std::string& path) {
    for (const SearchFile& f : r.files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "repo";
  store::IndexDb index_db_{dir_ / "index.db", store::open_index_db(dir_ / "index.db", GetParam()),
                        GetParam()};
  runtime::PermitLock permit_;
};

INSTANTIATE_TEST_SUITE_P(Tokenizers, SearchIndex, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "word" : "trigram"; });

TEST_P(SearchIndex, FileCapAndTruncation) {
  for (int i = 0; i < 400; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m/f%03d.txt", i);
    write(name, "a needle here\n");
  }
  index_all();
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t files;
  } cases[] = {{0, 1}, {1, 1}, {1000, 300}, {300, 300}, {std::nullopt, 60}, {59, 59}};
  for (const auto& c : cases) {
    const SearchResult r = search(SearchQuery{.q = "needle", .limit = c.limit});
    EXPECT_EQ(r.files.size(), c.files) << c.limit.value_or(999);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.match_count, c.files);
    EXPECT_FALSE(r.hint.has_value()) << *r.hint;
  }
}

TEST_P(SearchIndex, OneCandidateBeyondTheCapTruncatesEvenWhenItWouldNotMatch) {
  for (int i = 0; i < 60; ++i) write("m/f" + std::to_string(i) + ".txt", "Needle\n");
  index_all();
  SearchResult r = search(SearchQuery{.q = "Needle", .case_sensitive = true});
  EXPECT_EQ(r.files.size(), 60u);
  EXPECT_FALSE(r.truncated);

  // A 61st candidate, ordered last (a log) and without a case-sensitive match.
  write("z/late.log", "needle\n");
  index_all();
  r = search(SearchQuery{.q = "Needle", .case_sensitive = true});
  EXPECT_EQ(r.files.size(), 60u);
  EXPECT_TRUE(r.truncated);
  r = search(SearchQuery{.q = "Needle", .case_sensitive = true, .limit = 61});
  EXPECT_EQ(r.files.size(), 60u);
  EXPECT_FALSE(r.truncated);
}

TEST_P(SearchIndex, Hints) {
  write("tabs.txt", "ab tabs\n");
  write("docs/guide.md", "about tabs\n");
  write("other.txt", "nothing\n");

  // Before the first pass: no state row.
  SearchResult r = search("tabs");
  EXPECT_EQ(r.hint, "Still indexing this repository \u2014 results will fill in.");
  EXPECT_EQ(r.index, IndexState{});

  index_all();
  r = search("tabs");
  EXPECT_FALSE(r.hint.has_value());
  EXPECT_EQ(paths(r), (V{"tabs.txt", "docs/guide.md"}));
  EXPECT_TRUE(r.index.first_scan_done);

  // Too short for the tokenizer: names only, lines holding the text as hits.
  // Two characters are enough for the word tokenizer (a prefix query).
  r = search("ab");
  if (word()) {
    EXPECT_FALSE(r.hint.has_value());
    EXPECT_EQ(paths(r), (V{"tabs.txt", "docs/guide.md"}));
  } else {
    EXPECT_EQ(r.hint, "Type at least 3 characters to search file contents.");
    ASSERT_EQ(paths(r), V{"tabs.txt"});
    EXPECT_TRUE(r.files[0].path_match);
    ASSERT_EQ(r.files[0].hits.size(), 1u);
    EXPECT_EQ(r.files[0].hits[0].text,
              (std::vector<TextPiece>{{true, "ab"}, {false, " t"}, {true, "ab"}, {false, "s"}}));
  }
  r = search("a");
  EXPECT_EQ(r.hint, std::string("Type at least ") + (word() ? "2" : "3") +
                        " characters to search file contents.");

  // Empty and blank queries answer at once.
  for (const char* q : {"", "  \u3000\t"}) {
    r = search(q);
    EXPECT_TRUE(r.files.empty());
    EXPECT_EQ(r.took_ms, 0u);
    EXPECT_FALSE(r.hint.has_value());
    EXPECT_TRUE(r.index.first_scan_done);
    EXPECT_EQ(r.query, "");
  }

  // A partial index says how much it covers; it replaces the short-query hint.
  sql("UPDATE repo_index_state SET partial = 1, files_indexed = 89000, files_total = 97000");
  EXPECT_EQ(search("ab").hint, "Search covers 89000 of 97000 files (index limit reached).");
  sql("UPDATE repo_index_state SET partial = 0");

  // A failing full-text query leaves the names.
  sql("DROP TABLE repo_file_fts");
  std::string log;
  {
    testing::LogCapture capture;
    logging::set_filter(*logging::parse_filter("veld_mark::index::search=debug"));
    r = search("tabs \"x\\y\n");
    log = capture.text();
  }
  EXPECT_NE(log.find(R"(fts match failed for "tabs \"x\\y": no such table)"), std::string::npos)
      << log;
  r = search("tabs");
  EXPECT_EQ(r.hint, "Searching file names only.");
  ASSERT_EQ(paths(r), V{"tabs.txt"});
  EXPECT_TRUE(r.files[0].path_match);
}

TEST_P(SearchIndex, NameCandidates) {
  write("a%b.txt", "has %b here\n");
  write("axb.txt", "nothing\n");
  write("a_b.txt", "has _b here\n");
  write("azb.txt", "nothing\n");
  write("parse_conf_old.txt", "no term inside\n");
  write(".mailmap", "A U Thor <author@example.com>\n");
  write("large-bi.txt", std::string(200, 'b') + " bi\n");
  write("bi.dat", std::string("bi\0", 3));
  write("bi.txt", "a bi here\n");
  index_all();

  // Wildcards in a word are literal.
  EXPECT_EQ(paths(search("%b")), V{"a%b.txt"});
  EXPECT_EQ(paths(search("_b")), V{"a_b.txt"});

  // A file whose path holds the words is listed by its name even when the
  // full-text table also matched that path (trigram) and its text lacks the
  // terms; one whose text has them is a content match, not a name match.
  for (const auto& [q, path, by_name] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"parse conf", "parse_conf_old.txt", true},
           {"mailmap", ".mailmap", true},
           {"MAILMAP", ".mailmap", true},
           {"inside", "parse_conf_old.txt", false},
       }) {
    const SearchResult found = search(q);
    ASSERT_EQ(paths(found), V{path}) << q;
    EXPECT_EQ(found.files[0].path_match, by_name) << q;
  }

  // Name-only candidates stay without hits: too large, or binary.
  const SearchResult r = search(SearchQuery{.q = "bi"}, 100);
  if (!word()) {
    EXPECT_EQ(paths(r), (V{"bi.txt", "large-bi.txt", "bi.dat"}));
    for (const SearchFile& f : r.files) EXPECT_TRUE(f.path_match) << f.path;
    EXPECT_EQ(find(r, "bi.txt")->total, 1u);
    EXPECT_EQ(find(r, "bi.dat")->total, 0u);
    EXPECT_TRUE(find(r, "large-bi.txt")->hits.empty());
    EXPECT_EQ(r.match_count, 1u);
  }

  // More than 32 distinct words: no name query (and no error).
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(search(many).files.empty());
  EXPECT_TRUE(search(std::string(60000, 'q') + " " + many).files.empty());
}

TEST_P(SearchIndex, PathFilterAndOrder) {
  write("docs/parse-conf.md", "How to parse conf.\n");
  write("src/conf.rs", "fn parse(text: &str) -> Conf {\n    let conf = Conf::default();\n}\n");
  write("data/conf.json", "{\"parse\": \"conf\"}\n");
  write("lib/src.log", "parse conf\n");
  write("école/notes.txt", "parse conf\n");
  index_all();

  SearchResult r = search("parse conf");
  EXPECT_EQ(paths(r), (V{"docs/parse-conf.md", "src/conf.rs", "école/notes.txt", "data/conf.json",
                         "lib/src.log"}));
  EXPECT_EQ(r.match_count, 2u + 4u + 2u + 2u + 2u);
  EXPECT_EQ(find(r, "src/conf.rs")->lang, "rust");
  EXPECT_EQ(find(r, "école/notes.txt")->lang, "plaintext");
  EXPECT_EQ(find(r, "data/conf.json")->lang, "json");

  r = search(SearchQuery{.q = "parse conf", .path = " SRC/ "});
  EXPECT_EQ(paths(r), V{"src/conf.rs"});
  r = search(SearchQuery{.q = "parse conf", .path = "ÉCOLE"});
  EXPECT_EQ(paths(r), V{"école/notes.txt"});
  r = search(SearchQuery{.q = "parse conf", .path = " "});
  EXPECT_EQ(r.files.size(), 5u);

  // Case and whole words narrow the content hits. Files whose paths hold the
  // words stay, found by their names (matched as the name query does, ASCII
  // case ignored), whether or not the full-text table also listed them.
  r = search(SearchQuery{.q = "Conf", .case_sensitive = true});
  EXPECT_EQ(paths(r), (V{"src/conf.rs", "docs/parse-conf.md", "data/conf.json"}));
  EXPECT_FALSE(find(r, "src/conf.rs")->path_match);
  EXPECT_EQ(find(r, "src/conf.rs")->total, 2u);
  EXPECT_TRUE(find(r, "docs/parse-conf.md")->path_match);
  EXPECT_TRUE(find(r, "docs/parse-conf.md")->hits.empty());
  r = search(SearchQuery{.q = "con", .whole_word = true});
  EXPECT_EQ(paths(r), (V{"src/conf.rs", "docs/parse-conf.md", "data/conf.json"}));
  for (const SearchFile& f : r.files) {
    EXPECT_TRUE(f.path_match) << f.path;
    EXPECT_TRUE(f.hits.empty()) << f.path;
  }
}

}  // namespace
}  // namespace qm::index::search

// Query terms and the full-text MATCH text: the splitting table, both
// tokenizers' thresholds (characters for trigrams), quoting, and the
// expressions run against a real index file, where a wrong one would fail or
// miss the file.
#include "index/search_terms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/path_search.h"
#include "sqlite/pool.h"
#include "store/index_db.h"
#include "support/temp_dir.h"

namespace qm::index::search {
namespace {

using V = std::vector<std::string>;

TEST(SplitQueryTerms, WordsPhrasesAndWhiteSpace) {
  const struct {
    std::string query;
    V terms;
  } cases[] = {
      {"foo \"bar baz\" qux", {"foo", "bar baz", "qux"}},
      {"ab\"cd", {"ab", "cd"}},
      {" \" \"  \"\" ", {}},
      {"", {}},
      {"\"  padded phrase  \"", {"padded phrase"}},
      {"\"unclosed phrase runs", {"unclosed phrase runs"}},
      {"a\tb\nc", {"a", "b", "c"}},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"x\u00A0y\u3000z\u2028w", {"x", "y", "z", "w"}},
      {"\"keep\u00A0inner\u3000space\"", {"keep\u00A0inner\u3000space"}},
      // Not white space: zero-width space and the byte order mark.
      {"a\u200Bb \uFEFFc", {"a\u200Bb", "\uFEFFc"}},
      {"é² straße", {"é²", "straße"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_query_terms(c.query), c.terms) << c.query;
}

TEST(FtsMatchExpr, TrigramAndWordTokenizers) {
  const struct {
    std::string query;
    bool word;
    std::optional<std::string> want;
  } cases[] = {
      {"parse conf", false, R"("parse" AND "conf")"},
      {"parse conf", true, R"("parse" AND "conf"*)"},
      {"foo ab \"x y z\"", false, R"("foo" AND "x y z")"},
      {"ab", false, std::nullopt},
      {"ab cd", false, std::nullopt},
      {"  abc  ", false, R"("abc")"},
      {"ab", true, R"("ab"*)"},
      {"a", true, std::nullopt},
      {" a ", true, std::nullopt},
      {"foo a", true, R"("foo" AND "a")"},
      {"a\"b", false, std::nullopt},
      {"a\"b", true, R"("a" AND "b")"},
      {"\"a\"\"b\"", false, std::nullopt},
      // Three characters of more than three bytes are enough; two are not,
      // whatever their byte length.
      {"éa", false, std::nullopt},
      {"日本", false, std::nullopt},
      {"日本語", false, R"("日本語")"},
      {"éé x", false, std::nullopt},
      // Quotes alone leave no term for either tokenizer.
      {"\"\"", true, std::nullopt},
      {"\" \"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fts_match_expr(c.query, c.word), c.want) << c.query << (c.word ? " word" : "");
  }
}

TEST(FtsMatchExpr, QuotingDoublesInnerQuotes) {
  EXPECT_EQ(quote_fts_term("a\"b"), R"("a""b")");
  EXPECT_EQ(quote_fts_term("\"\""), R"("""""")");
  EXPECT_EQ(quote_fts_term("x y"), R"("x y")");
}

class FtsMatchOnIndex : public ::testing::TestWithParam<bool> {
 protected:
  FtsMatchOnIndex() : pool_(store::open_index_db(dir_ / "index.db", GetParam())), conn_(pool_->get()) {
    const struct {
      std::int64_t id;
      const char *path, *body;
    } files[] = {
        {1, "docs/parse-conf.md", "How to parse conf."},
        {2, "src/conf.rs", "fn parse(text: &str) -> Conf {\n    let conf = Conf::default();\n}"},
        {3, "notes/café.txt", "le café crème"},
        {4, "q/quoted.txt", "she said \"hi\" to parse_it"},
    };
    for (const auto& f : files) {
      conn_->execute(
          "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns) VALUES (?1, 1, ?2, 1, 1)",
          f.id, f.path);
      conn_->execute("INSERT INTO repo_file_fts (rowid, path, body) VALUES (?1, ?2, ?3)", f.id,
                     f.path, f.body);
    }
  }
  V run(const std::string& query) {
    const std::optional<std::string> match = fts_match_expr(query, GetParam());
    if (!match) return {"<none>"};
    V paths = search_paths(*conn_, *match, 1, 10);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  testing::TempDir dir_;
  std::shared_ptr<sqlite::Pool> pool_;
  sqlite::PooledConnection conn_;
};

INSTANTIATE_TEST_SUITE_P(Tokenizers, FtsMatchOnIndex, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "word" : "trigram"; });

TEST_P(FtsMatchOnIndex, ExpressionsRunAndFindTheFiles) {
  EXPECT_EQ(run("parse conf"), (V{"docs/parse-conf.md", "src/conf.rs"}));
  EXPECT_EQ(run("café"), (V{"notes/café.txt"}));
  // Quotes, apostrophes and FTS5 operators in the query stay text.
  EXPECT_EQ(run("\"said \" hi"), (V{"q/quoted.txt"}));
  EXPECT_EQ(run("parse AND OR NOT"), V{});
  EXPECT_EQ(run("conf -> NEAR("), V{});
  if (GetParam()) {
    // Word tokenizer: the last word is a prefix.
    EXPECT_EQ(run("let con"), (V{"src/conf.rs"}));
    EXPECT_EQ(run("parse_it"), (V{"q/quoted.txt"}));
  } else {
    // Trigrams: inner substrings, and terms too short are left to the matcher.
    EXPECT_EQ(run("arse_i"), (V{"q/quoted.txt"}));
    EXPECT_EQ(run("fé crè"), (V{"notes/café.txt"}));
    EXPECT_EQ(run("let co"), (V{"src/conf.rs"}));
  }
}

}  // namespace
}  // namespace qm::index::search

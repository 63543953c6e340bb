// The two ordering keys of search results.
#include "index/search_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::index::search {
namespace {

TEST(FileRank, KindsOfFile) {
  // Only the last path component counts and ASCII case is ignored: "Cargo.LOCK" gives 3 like
  // "deps.lock", while "dir.min.x/a.rs" gives 0. "min.js" has nothing before its ".min.js" part
  // and ranks as plain source.
  const std::pair<const char*, int> cases[] = {
      {"app.min.js", 3},     {"deps.lock", 3}, {"Cargo.LOCK", 3}, {"out/run.log", 3},
      {"a.out", 3},          {"t.csv", 3},     {"go.sum", 3},     {"x.snap", 3},
      {"y.golden", 3},       {"m.pb", 3},      {"f.bin", 3},      {"d.dat", 3},
      {"s.map", 3},          {"t.tsv", 3},     {"data.JSON", 2},  {"a.xml", 2},
      {"Info.plist", 2},     {"main.rs", 0},   {"src/lib.py", 0}, {"Makefile", 0},
      {"README.md", 1},      {"notes", 1},     {"notes.txt", 1},  {"min.js", 0},
      {"dir.min.x/a.rs", 0}, {"json/a.rs", 0},
  };
  for (const auto& [path, rank] : cases) EXPECT_EQ(file_rank(path), rank) << path;
}

TEST(NameMatchKey, NameThenPathThenNeither) {
  using T = std::vector<std::string>;
  // Key 0 means that the file name holds every term, so an empty list gives 0. "parser" is found
  // only in the directory, which makes {"parser", "lex"} a 1. The term "a/b" spans a slash and
  // can't fit in the name "b".
  const struct {
    const char* path;
    T terms;
    int key;
  } cases[] = {
      {"src/Parser/lexer.rs", {"lex"}, 0},
      {"src/Parser/lexer.rs", {"parser", "lex"}, 1},
      {"src/Parser/lexer.rs", {"token"}, 2},
      {"src/Parser/lexer.rs", {}, 0},
      {"src/Parser/lexer.rs", {"LEXER.RS"}, 0},
      {"docs/ÉCOLE.md", {"école"}, 0},
      {"Σ/file", {"σ"}, 1},
      {"a/b", {"a/b"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(name_match_key(c.path, c.terms), c.key) << c.path;
}

}  // namespace
}  // namespace qm::index::search

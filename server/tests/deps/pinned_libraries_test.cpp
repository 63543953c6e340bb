// The pinned SQLite and tree-sitter builds are the ones the server relies on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tree_sitter/api.h>

#include <filesystem>
#include <string>

#include "support/build_paths.h"
#include "support/temp_dir.h"

extern "C" {
// C linkage is required here: the grammars are C libraries, so names mangled as C++ would fail to
// link.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

TEST(PinnedSqlite, VersionAndFullTextFeatures) {
  // The whole version string is compared, so moving to another SQLite build fails here until this
  // literal is updated too.
  EXPECT_STREQ(sqlite3_libversion(), "3.50.4");
  // The value 2 is SQLite's multi-thread mode: threads may use SQLite at once as long as no two of
  // them share a connection at the same time.
  EXPECT_EQ(sqlite3_threadsafe(), 2);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* err = nullptr;
  // sqlite3_exec stops at the first statement that fails, so one result code covers all four. The
  // DELETE by rowid needs contentless_delete=1, because the table stores no content. The second
  // table keeps accents and treats _ and $ as part of a token, so a name like my_var stays whole.
  int rc = sqlite3_exec(db,
                        "CREATE VIRTUAL TABLE t USING fts5(body, content='', contentless_delete=1, "
                        "tokenize=\"trigram\");"
                        "INSERT INTO t(rowid, body) VALUES (1, 'hello world');"
                        "DELETE FROM t WHERE rowid = 1;"
                        "CREATE VIRTUAL TABLE w USING fts5(body, tokenize=\"unicode61 "
                        "remove_diacritics 0 tokenchars '_$'\");",
                        nullptr, nullptr, &err);
  // err stays null on success, and a null char pointer must not be streamed.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

struct Grammar {
  const char* name;
  // Called once for the parser and again for the query.
  const TSLanguage* (*language)();
  const char* query_dir;
};

TEST(PinnedTreeSitter, EveryGrammarLoadsAndItsQueriesCompile) {
  const Grammar grammars[] = {
      {"c", tree_sitter_c, "c"},
      {"cpp", tree_sitter_cpp, "cpp"},
      {"go", tree_sitter_go, "go"},
      {"java", tree_sitter_java, "java"},
      {"javascript", tree_sitter_javascript, "javascript"},
      {"python", tree_sitter_python, "python"},
      {"ruby", tree_sitter_ruby, "ruby"},
      {"rust", tree_sitter_rust, "rust"},
      {"typescript", tree_sitter_typescript, "typescript"},
      {"tsx", tree_sitter_tsx, "tsx"},
  };
  for (const auto& g : grammars) {
    SCOPED_TRACE(g.name);
    TSParser* parser = ts_parser_new();
    // This gives false when the grammar's ABI version does not fit the linked tree-sitter runtime.
    ASSERT_TRUE(ts_parser_set_language(parser, g.language()));
    ts_parser_delete(parser);
    // Each package's queries alone, locals first and tags after them, as the
    // tag generator compiles them; the TypeScript and TSX rows do not borrow
    // the JavaScript queries.
    const auto dir = std::filesystem::path(qm::testing::queries_dir()) / g.query_dir;
    ASSERT_TRUE(std::filesystem::exists(dir / "tags.scm")) << "every grammar ships tags.scm";
    std::string source;
    if (std::filesystem::exists(dir / "locals.scm"))
      source = qm::testing::read_file(dir / "locals.scm");
    // The line feed keeps a last line of locals.scm that lacks one from running into the first
    // tags pattern. Without locals.scm the source just starts with an empty line.
    source += "\n" + qm::testing::read_file(dir / "tags.scm");
    uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    // On failure, offset counts bytes in the joined source, so an error in tags.scm is reported
    // past the length of locals.scm.
    TSQuery* q = ts_query_new(g.language(), source.data(), static_cast<uint32_t>(source.size()),
                              &offset, &error);
    EXPECT_NE(q, nullptr) << "error " << error << " at " << offset;
    if (q) ts_query_delete(q);
  }
  // Both TypeScript rows hold the TypeScript package's own queries.
  for (const char* file : {"tags.scm", "locals.scm"}) {
    const auto dir = std::filesystem::path(qm::testing::queries_dir());
    EXPECT_EQ(qm::testing::read_file(dir / "typescript" / file),
              qm::testing::read_file(dir / "tsx" / file));
  }
}

// Index passes over real git checkouts and a real index file: what the
// content phase stores for each kind of file, the metadata comparison (an
// unchanged tree writes nothing, a rename replaces the row and its text, a
// focused pass stays inside its scopes), the missing-checkout guard, the
// limits, and a full refresh that runs while a pass reads its files.
#include "index/index_pass.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "index/content_phase.h"
#include "index/file_rows.h"
#include "index/index_state.h"
#include "index/tree_walk_seams.h"
#include "sqlite/transaction.h"
#include "store/index_db.h"
#include "store/index_reads.h"
#include "support/db_fixture.h"
#include "support/git_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::index {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;

class IndexPass : public ::testing::Test {
 protected:
  IndexPass() { testing::use_fixture_git_environment(); }

  testing::TempDir dir_;
  // One connection in the pool, so the test reads the very connection the
  // pass wrote through.
  store::IndexDb index_db_{dir_ / "index.db",
                        store::open_index_db(dir_ / "index.db", false, sqlite::PoolOptions{.max_size = 1}),
                        false, sqlite::PoolOptions{.max_size = 1}};
  runtime::PermitLock permit_;
  PassSettings settings_;

  IndexPassOutcome pass(const fs::path& checkout, const IndexPassMode& mode = fswatch::FullPass{}) {
    return run_index_pass(index_db_, permit_, PassRepo{1, "demo", checkout}, settings_, mode);
  }

  struct Row {
    std::int64_t id = 0, size = 0, lines = 0, is_binary = 0, indexed = 0, body_bytes = 0;
  };
  std::optional<Row> row(const std::string& path) {
    auto conn = store::index_conn(index_db_);
    auto st = conn->prepare(
        "SELECT id, size, lines, is_binary, indexed, body_bytes FROM repo_file "
        "WHERE repo_id = 1 AND path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return Row{st.int64(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4), st.int64(5)};
  }
  std::int64_t count(const std::string& sql) {
    auto conn = store::index_conn(index_db_);
    return conn->query_int64(sql).value_or(-1);
  }
  // Row ids whose text holds `word` (a trigram query of at least 3 characters).
  std::vector<std::int64_t> text_rows(const std::string& word) {
    auto conn = store::index_conn(index_db_);
    auto st = conn->prepare("SELECT rowid FROM repo_file_fts WHERE repo_file_fts MATCH ?1");
    st.bind(1, "\"" + word + "\"");
    std::vector<std::int64_t> ids;
    while (st.step()) ids.push_back(st.int64(0));
    return ids;
  }
  IndexState state() {
    auto conn = store::index_conn(index_db_);
    return read_index_state(*conn, 1);
  }
};

TEST(CountLines, FollowsTheLineFeedRules) {
  struct Case {
    std::string text;
    std::int64_t lines;
  } cases[] = {{"", 0},   {"x", 1},    {"x\n", 1},        {"x\r\n", 1},
               {"\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2}, {"\n\n", 2}};
  for (const auto& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
}

TEST_F(IndexPass, StoresWhatEachKindOfFileHolds) {
  GitRepo repo(dir_ / "demo");
  repo.write(".gitignore", "*.log\n");
  repo.write("a.txt", "alpha\nbeta\ngamma\n");
  repo.write("B.txt", "upper\n");
  repo.write("empty.txt", "");
  repo.write("x", "x");
  repo.write("crlf.txt", "one\r\ntwo\r\n");
  std::string nul_early(9000, 'a'), nul_late(9000, 'a');
  nul_early[7999] = '\0';
  nul_late[8000] = '\0';
  repo.write("nul7999.bin", nul_early);
  repo.write("nul8000.txt", nul_late);
  repo.write("exact.txt", std::string(1048575, 'e') + "\n");
  repo.write("over.txt", std::string(1048576, 'o') + "\n");
  repo.write("bad-utf8.txt",
             "a\xff"
             "b\n");
  repo.write("node_modules/dep.js", "ignored\n");
  repo.write("debug.log", "ignored\n");
  fs::create_symlink("a.txt", repo.path() / "link.txt");

  const IndexPassOutcome out = pass(repo.path());
  EXPECT_FALSE(out.failed);
  EXPECT_TRUE(out.changed);
  EXPECT_TRUE(out.did_work);
  EXPECT_FALSE(out.more_pending);
  EXPECT_EQ(out.generation, 1);
  EXPECT_EQ(out.files_total, 12);  // .gitignore, 11 files, not the log nor node_modules
  EXPECT_EQ(out.files_indexed, 12);

  struct Want {
    std::string path;
    std::int64_t size, lines, is_binary, body_bytes;
  } want[] = {
      {"a.txt", 17, 3, 0, 17},
      {"empty.txt", 0, 0, 0, 0},
      {"x", 1, 1, 0, 1},
      {"crlf.txt", 10, 2, 0, 10},
      {"nul7999.bin", 9000, 0, 1, 0},
      {"nul8000.txt", 9000, 1, 0, 9000},
      {"exact.txt", 1048576, 1, 0, 1048576},
      {"over.txt", 1048577, 0, 0, 0},
      {"bad-utf8.txt", 4, 1, 0, 6},  // the invalid byte became U+FFFD
      {"link.txt", 5, 3, 0, 17},     // the link's own size, its target's text
  };
  for (const Want& w : want) {
    auto r = row(w.path);
    ASSERT_TRUE(r) << w.path;
    EXPECT_EQ(r->size, w.size) << w.path;
    EXPECT_EQ(r->lines, w.lines) << w.path;
    EXPECT_EQ(r->is_binary, w.is_binary) << w.path;
    EXPECT_EQ(r->indexed, 1) << w.path;
    EXPECT_EQ(r->body_bytes, w.body_bytes) << w.path;
  }
  EXPECT_FALSE(row("debug.log"));
  EXPECT_FALSE(row("node_modules/dep.js"));
  const IndexState s = state();
  EXPECT_TRUE(s.first_scan_done);
  EXPECT_FALSE(s.partial);
  EXPECT_EQ(s.bytes_indexed, count("SELECT SUM(body_bytes) FROM repo_file"));
  EXPECT_TRUE(s.last_scan_at.has_value());
  // A link's text is searchable under the link too.
  EXPECT_EQ(text_rows("gamma").size(), 2u);
}

TEST_F(IndexPass, AnUnchangedTreeWritesNothing) {
  GitRepo repo(dir_ / "demo");
  repo.write("a.txt", "alpha\n");
  repo.write("src/b.rs", "fn b() {}\n");
  ASSERT_TRUE(pass(repo.path()).did_work);
  auto total_changes = [&] {
    auto conn = store::index_conn(index_db_);
    return sqlite3_total_changes64(conn->handle());
  };
  const auto before = total_changes();
  const IndexState state_before = state();

  const IndexPassOutcome again = pass(repo.path());
  EXPECT_FALSE(again.failed);
  EXPECT_FALSE(again.did_work);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(state(), state_before);
}

TEST_F(IndexPass, ARenameReplacesTheRowAndItsText) {
  GitRepo repo(dir_ / "demo");
  repo.write("old.txt", "zebrawords\n");
  repo.write("keep.txt", "kept\n");
  ASSERT_FALSE(pass(repo.path()).failed);
  const auto old_row = row("old.txt");
  ASSERT_TRUE(old_row);
  ASSERT_EQ(text_rows("zebrawords"), std::vector<std::int64_t>{old_row->id});

  fs::rename(repo.path() / "old.txt", repo.path() / "new.txt");
  const IndexPassOutcome out = pass(repo.path(), fswatch::FocusedPass{{"new.txt", "old.txt"}, {}});
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(row("old.txt"));
  const auto new_row = row("new.txt");
  ASSERT_TRUE(new_row);
  // The id may be the old one again (SQLite reuses the largest): the old text
  // went with its row, so only the new file's text is there.
  EXPECT_EQ(text_rows("zebrawords"), std::vector<std::int64_t>{new_row->id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file"), 2);
}

TEST_F(IndexPass, AFocusedPassStaysInsideItsScopes) {
  GitRepo repo(dir_ / "demo");
  for (const char* p : {"src/a.rs", "src/deep/b.rs", "src2/a", "src.rs", "srca"}) {
    repo.write(p, std::string(p) + "\n");
  }
  ASSERT_FALSE(pass(repo.path()).failed);
  for (const char* p : {"src/deep/b.rs", "src2/a", "src.rs", "srca"}) fs::remove(repo.path() / p);
  repo.write("src/new.rs", "new\n");

  testing::LogCapture log;
  logging::set_filter(logging::Filter{{{"veld_mark::index", logging::Level::Debug}}});
  const IndexPassOutcome out = pass(repo.path(), fswatch::FocusedPass{{"src"}, {}});
  const std::string text = log.text();
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(row("src/deep/b.rs"));
  EXPECT_TRUE(row("src/new.rs"));
  EXPECT_TRUE(row("src/a.rs"));
  // Outside the scope: left for the next full pass.
  EXPECT_TRUE(row("src2/a"));
  EXPECT_TRUE(row("src.rs"));
  EXPECT_TRUE(row("srca"));
  EXPECT_NE(text.find("focused index pass"), std::string::npos) << text;
  EXPECT_NE(text.find("scopes=1 changed=1 removed=1"), std::string::npos) << text;
  // A focused pass never claims a whole walk.
  EXPECT_TRUE(state().first_scan_done);  // from the full pass before
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file"), 5);
}

TEST_F(IndexPass, AMissingCheckoutKeepsTheRowsAndAnEmptyRepositoryLosesThem) {
  GitRepo repo(dir_ / "demo");
  repo.write("a.txt", "alpha\n");
  ASSERT_FALSE(pass(repo.path()).failed);
  const IndexState filled = state();

  fs::remove_all(repo.path());
  {
    testing::LogCapture log;
    const IndexPassOutcome out = pass(repo.path());
    EXPECT_FALSE(out.failed);
    EXPECT_TRUE(out.left_alone);
    EXPECT_FALSE(out.did_work);
    EXPECT_NE(log.text().find("folder is not a git repo right now — leaving the index alone"),
              std::string::npos);
  }
  EXPECT_TRUE(row("a.txt"));
  EXPECT_EQ(state(), filled);

  // Only ignored files, but a ".git": the repository is just empty.
  GitRepo empty(dir_ / "demo");
  empty.write(".git/info/exclude", "*\n");
  const IndexPassOutcome out = pass(empty.path());
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(row("a.txt"));
  EXPECT_TRUE(text_rows("alpha").empty());
  EXPECT_EQ(state().generation, filled.generation + 1);
}

TEST_F(IndexPass, AnEmptyBudgetLeavesEveryRowUnindexed) {
  GitRepo repo(dir_ / "demo");
  repo.write("a.txt", "alpha\n");
  repo.write("b.txt", "beta\n");
  settings_.budget_bytes = 0;
  const IndexPassOutcome out = pass(repo.path());
  EXPECT_FALSE(out.failed);
  EXPECT_FALSE(out.more_pending);
  EXPECT_EQ(out.files_total, 2);
  EXPECT_EQ(out.files_indexed, 0);
  EXPECT_EQ(row("a.txt")->indexed, 0);
  EXPECT_EQ(row("b.txt")->indexed, 0);
  EXPECT_TRUE(state().partial);
}

TEST_F(IndexPass, TheFileLimitCutsTheWalkAndMarksItPartial) {
  GitRepo repo(dir_ / "demo");
  for (int i = 0; i < 30; ++i) repo.write("f" + std::to_string(100 + i) + ".txt", "x\n");
  settings_.max_files = 10;
  const IndexPassOutcome out = pass(repo.path());
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.files_total, 10);
  EXPECT_TRUE(state().partial);
  EXPECT_TRUE(row("f100.txt"));
  EXPECT_FALSE(row("f110.txt"));
  // The same cut again: nothing to do.
  const IndexPassOutcome again = pass(repo.path());
  EXPECT_FALSE(again.did_work);
  EXPECT_TRUE(again.truncated);
}

TEST_F(IndexPass, ABatchLeavesTheRestForContentPasses) {
  GitRepo repo(dir_ / "demo");
  for (std::size_t i = 0; i < 10; ++i)
    repo.write("f" + std::to_string(i) + ".txt", std::string(i + 1, 'y'));
  settings_.batch = 4;
  IndexPassOutcome out = pass(repo.path());
  EXPECT_TRUE(out.more_pending);
  EXPECT_EQ(out.files_indexed, 4);
  // Smallest first.
  EXPECT_EQ(row("f0.txt")->indexed, 1);
  EXPECT_EQ(row("f9.txt")->indexed, 0);
  out = pass(repo.path(), ContentPass{false});
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(out.did_work);
  EXPECT_EQ(out.files_indexed, 8);
  EXPECT_EQ(out.generation, 1);  // content passes leave the generation alone
  out = pass(repo.path(), ContentPass{false});
  EXPECT_EQ(out.files_indexed, 10);
  EXPECT_FALSE(out.more_pending);
}

// The log a pass writes is copied into the database and cut to nothing when
// the pass ends, also when a reader held it open during the previous pass.
TEST_F(IndexPass, TheLogIsTruncatedAfterEachPassThatWrote) {
  GitRepo repo(dir_ / "demo");
  std::string text;
  for (int line = 0; line < 20000; ++line) text += "token_" + std::to_string(line * 7919) + "\n";
  for (int i = 0; i < 8; ++i) repo.write("f" + std::to_string(i) + ".txt", text);
  const fs::path wal = dir_ / "index.db-wal";
  auto wal_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(wal, ec);
    return ec ? 0 : size;
  };
  ASSERT_TRUE(pass(repo.path()).did_work);
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(text_rows("token_79190").size(), 8u);

  // A reader on another connection keeps the next pass's log from being cut;
  // the pass after it cuts it.
  auto reader = sqlite::Connection::open(dir_ / "index.db");
  reader.exec("BEGIN");
  ASSERT_EQ(reader.query_int64("SELECT COUNT(*) FROM repo_file").value_or(0), 8);
  repo.write("f0.txt", text + "more\n");
  ASSERT_TRUE(pass(repo.path()).did_work);
  EXPECT_GT(wal_bytes(), 0u);
  reader.exec("COMMIT");
  repo.write("f1.txt", text + "more\n");
  ASSERT_TRUE(pass(repo.path()).did_work);
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(text_rows("more").size(), 2u);
}

// A file whose content changes loses its old text, whatever it held before:
// text, an empty text, or none (binary).
TEST_F(IndexPass, AChangedFileKeepsOnlyItsNewText) {
  struct Case {
    const char* path;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"text.txt", "oldwordone\n", "newwordone\n"},
      {"empty.txt", "", "newwordtwo\n"},
      {"binary.bin", std::string("oldwordthree\0", 13), "newwordthree\n"},
      {"emptied.txt", "oldwordfour\n", ""},
  };
  GitRepo repo(dir_ / "demo");
  for (const Case& c : cases) repo.write(c.path, c.before);
  ASSERT_FALSE(pass(repo.path()).failed);
  EXPECT_EQ(text_rows("oldwordone").size(), 1u);
  for (const Case& c : cases) repo.write(c.path, c.after + std::string(c.before.size() + 1, '\n'));
  ASSERT_FALSE(pass(repo.path()).failed);
  for (const char* word : {"oldwordone", "oldwordthree", "oldwordfour"}) {
    EXPECT_TRUE(text_rows(word).empty()) << word;
  }
  for (const char* word : {"newwordone", "newwordtwo", "newwordthree"}) {
    EXPECT_EQ(text_rows(word).size(), 1u) << word;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file_fts_docsize"), 4);
}

// Passes that leave work for the next (run at once) leave the log to the last
// of them, which truncates it.
TEST_F(IndexPass, ARunOfBatchesLeavesTheLogToItsLastPass) {
  GitRepo repo(dir_ / "demo");
  for (std::size_t i = 0; i < 6; ++i)
    repo.write("f" + std::to_string(i) + ".txt", std::string(1000 + i, 'z'));
  settings_.batch = 4;
  const fs::path wal = dir_ / "index.db-wal";
  auto wal_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(wal, ec);
    return ec ? 0 : size;
  };
  IndexPassOutcome out = pass(repo.path());
  ASSERT_TRUE(out.more_pending);
  EXPECT_GT(wal_bytes(), 0u);
  out = pass(repo.path(), ContentPass{false});
  EXPECT_FALSE(out.more_pending);
  EXPECT_EQ(out.files_indexed, 6);
  EXPECT_EQ(wal_bytes(), 0u);
}

// A full refresh deletes the rows while the pass reads its files (between its
// two holds of the permit); the pass must then store no text at all, or the
// text would sit under row ids that other files take later.
TEST_F(IndexPass, TextReadBeforeAFullRefreshIsNotStored) {
  GitRepo repo(dir_ / "demo");
  repo.write("a.txt", "quokkaword\n");
  std::optional<runtime::PermitLock::Guard> held = permit_.lock_blocking();
  auto running = std::async(std::launch::async, [&] { return pass(repo.path()); });
  ASSERT_TRUE(testing::eventually([&] { return permit_.waiting() == 1; }));
  // Queue for the permit behind the pass before letting go, so the pass takes
  // it first and the test gets it back as soon as the pass lets go to read the
  // files (asking only after letting go, the pass may run to its end first).
  auto next = std::async(std::launch::async, [&] { return permit_.lock_blocking(); });
  ASSERT_TRUE(testing::eventually([&] { return permit_.waiting() == 2; }));
  held.reset();
  held.emplace(next.get());
  ASSERT_TRUE(testing::eventually([&] { return permit_.waiting() == 1; }));
  {
    auto conn = store::index_conn(index_db_);
    sqlite::Transaction tx(*conn, sqlite::Transaction::Kind::Deferred);
    delete_repo_files(*conn, 1);
    tx.commit();
  }
  held.reset();
  const IndexPassOutcome out = running.get();
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.files_total, 0);
  EXPECT_TRUE(text_rows("quokkaword").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file"), 0);
}

// Two names that give one stored path (a file "dup\x.txt" beside "dup/x.txt",
// names differing only in bytes that are not UTF-8) are one row, and passes
// over the unchanged tree see no change after the first.
TEST_F(IndexPass, NamesThatBecomeOnePathStopChangingAfterTheFirstPass) {
  GitRepo repo(dir_ / "demo");
  testing::run_shell_ok("cd " + testing::shell_quote(repo.path().string()) + R"sh( && set -e
    mkdir dup; printf 'one\n' > dup/x.txt; printf 'second\n' > 'dup\x.txt'
    printf 'a\n' > "$(printf 'n\377.txt')"; printf 'bb\n' > "$(printf 'n\376.txt')"
  )sh");
  const IndexPassOutcome first = pass(repo.path());
  ASSERT_FALSE(first.failed);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.files_total, 2);
  for (int i = 0; i < 3; ++i) {
    const IndexPassOutcome again = pass(repo.path());
    EXPECT_FALSE(again.failed) << i;
    EXPECT_FALSE(again.changed) << i;
    EXPECT_FALSE(again.did_work) << i;
    EXPECT_EQ(again.generation, first.generation) << i;
  }
}

// The folder the walker's opening fails, and with which errno.
std::string g_shut_folder = "-";  // no folder fails
int g_shut_errno = 0;
int fail_shut_folder(std::string_view text_path) {
  return text_path == g_shut_folder ? g_shut_errno : 0;
}

// A folder that exists but cannot be read makes the pass partial there: its
// rows stay, whatever the reason and the kind of pass, while a vanished file
// elsewhere still goes. Root reads any folder, so the failure is injected at
// the walker's opening.
TEST_F(IndexPass, AFolderThatCannotBeReadKeepsItsRows) {
  GitRepo repo(dir_ / "demo");
  repo.write("shut/a.txt", "alpha\n");
  repo.write("shut/deep/b.txt", "beta\n");
  repo.write("open/c.txt", "gamma\n");
  repo.write("gone.txt", "delta\n");
  struct Case {
    const char* what;
    std::string folder;
    int error;
    IndexPassMode mode;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"full, permission", "shut", EACCES, fswatch::FullPass{}, {"shut/a.txt", "shut/deep/b.txt"}},
      {"full, descriptors", "shut", EMFILE, fswatch::FullPass{}, {"shut/a.txt", "shut/deep/b.txt"}},
      {"full, deeper", "shut/deep", EMFILE, fswatch::FullPass{}, {"shut/a.txt", "shut/deep/b.txt"}},
      {"full, the root", "", EMFILE, fswatch::FullPass{}, {"shut/a.txt", "shut/deep/b.txt"}},
      {"focused",
       "shut",
       EACCES,
       fswatch::FocusedPass{{"shut", "gone.txt"}, {}},
       {"shut/a.txt", "shut/deep/b.txt"}},
  };
  scan::seams::set_open_folder_hook(fail_shut_folder);
  for (const Case& c : cases) {
    repo.write("gone.txt", "delta\n");
    ASSERT_FALSE(pass(repo.path()).failed) << c.what;
    ASSERT_TRUE(row("gone.txt")) << c.what;
    fs::remove(repo.path() / "gone.txt");
    g_shut_folder = c.folder;
    g_shut_errno = c.error;
    const IndexPassOutcome out = pass(repo.path(), c.mode);
    g_shut_folder = "-";
    EXPECT_FALSE(out.failed) << c.what;
    for (const std::string& path : c.kept) EXPECT_TRUE(row(path)) << c.what << ": " << path;
    EXPECT_TRUE(row("open/c.txt")) << c.what;
    if (!c.folder.empty()) {
      EXPECT_FALSE(row("gone.txt")) << c.what;  // vanished outside the folder: deleted
      EXPECT_TRUE(out.changed) << c.what;
    } else {
      EXPECT_TRUE(row("gone.txt")) << c.what;  // nothing of the tree could be read
      EXPECT_FALSE(out.changed) << c.what;
    }
  }
  scan::seams::set_open_folder_hook(nullptr);
  // Readable again: a file really gone from the folder goes from the index.
  fs::remove(repo.path() / "shut/a.txt");
  EXPECT_TRUE(pass(repo.path()).changed);
  EXPECT_FALSE(row("shut/a.txt"));
  EXPECT_TRUE(row("shut/deep/b.txt"));
}

// Damage to the index file met at any step of a pass, the state row and the
// reads of the content phase included, rebuilds the file (the header is
// whole; only the pages of one table or index are garbage). The pass fails,
// the file is fresh, and the next full pass fills it again.
TEST(IndexPassDamage, AnyStepThatMeetsDamageRebuildsTheFile) {
  testing::use_fixture_git_environment();
  struct Case {
    const char* step;
    std::vector<std::string> damaged;
    IndexPassMode mode;
  };
  const std::vector<Case> cases = {
      {"state row", {"repo_index_state"}, fswatch::FullPass{}},
      {"snapshot", {"repo_file"}, fswatch::FullPass{}},
      {"content phase", {"repo_file"}, ContentPass{false}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path path = dir / "index.db";
    GitRepo repo(dir / "demo");
    repo.write("a.txt", "alpha\n");
    repo.write("src/b.rs", "fn b() {}\n");
    runtime::PermitLock permit;
    const PassRepo target{1, "demo", repo.path()};
    {
      store::IndexDb filled(path, store::open_index_db(path, false), false);
      ASSERT_FALSE(
          run_index_pass(filled, permit, target, PassSettings{}, fswatch::FullPass{}).failed);
    }
    testing::damage_roots(path, c.damaged);
    store::IndexDb index(path, store::open_index_db(path, false), false);

    std::string text;
    IndexPassOutcome out;
    {
      testing::LogCapture log;
      out = run_index_pass(index, permit, target, PassSettings{}, c.mode);
      text = log.text();
    }
    EXPECT_TRUE(out.failed) << c.step;
    EXPECT_NE(text.find("rebuilding corrupt index database"), std::string::npos)
        << c.step << "\n"
        << text;
    EXPECT_EQ(index.rebuilds().value(), 1u) << c.step;
    EXPECT_FALSE(store::index_damaged(index)) << c.step;

    const IndexPassOutcome again =
        run_index_pass(index, permit, target, PassSettings{}, fswatch::FullPass{});
    EXPECT_FALSE(again.failed) << c.step;
    EXPECT_EQ(again.files_total, 2) << c.step;
    auto conn = store::index_conn(index);
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok") << c.step;
  }
}

}  // namespace
}  // namespace qm::index

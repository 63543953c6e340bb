// The storage steps of start-up: the exits with statuses 4, 5 and 6 (each
// checked in a child process, as the real server would end), the classifier
// behind status 6, and the index database recreated once when corrupt.
#include "main/startup_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>

#include "base/error_chain.h"

#include "sqlite/sqlite_error.h"
#include "store/open_errors.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

// Runs open_storage in a death-test child with the log going to standard
// error, where the death test reads it.
void open_storage_logging_to_stderr(const Config& config) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  logging::init(std::nullopt);
  main::open_storage(config);
}

class StartupStorageDeath : public ::testing::Test {
 protected:
  // The child must see this test's temporary folder, so it is forked, not re-run.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(StartupStorageDeath, LockHeldByAnotherProcessExits5AndTouchesNothing) {
  TempDir dir;
  auto config = storage_config(dir);
  std::filesystem::create_directories(config.db_path.parent_path());
  auto lock_file = config.db_path.string() + ".lock";
  // A separate process holds the lock, as a running server would.
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    setpgid(0, 0);
    // Blocking, so that the probe below cannot make it give up; it holds the
    // lock until it is killed.
    execlp("flock", "flock", lock_file.c_str(), "sleep", "infinity", nullptr);
    _exit(127);
  }
  EXPECT_TRUE(eventually([&] {
    return run_shell("flock -n " + shell_quote(lock_file) + " true").exit_code != 0;
  })) << "the holder never took the lock";
  EXPECT_EXIT(open_storage_logging_to_stderr(config), ::testing::ExitedWithCode(5),
              "ERROR another Quillmere server is already using " +
                  config.db_path.parent_path().string() +
                  " \u2014 two servers on one database would each cache what the other changes");
  kill(-holder, SIGKILL);  // flock and its sleep
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(config.db_path));
  EXPECT_FALSE(std::filesystem::exists(config.index_db_path));
}

TEST_F(StartupStorageDeath, NewerSchemaExits4WithoutCopy) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 16);
  sql(config.db_path, "PRAGMA user_version = 17");
  EXPECT_EXIT(open_storage_logging_to_stderr(config), ::testing::ExitedWithCode(4),
              "ERROR the database is at schema v17, but this Quillmere only knows up to v16");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "17\n");
}

TEST_F(StartupStorageDeath, RandomBytesExit6NamingTheBackupsFolder) {
  TempDir dir;
  auto config = storage_config(dir);
  std::string noise(16384, '\0');
  std::mt19937 gen(42);
  for (auto& c : noise) c = static_cast<char>(gen());
  write_file(config.db_path, noise);
  EXPECT_EXIT(open_storage_logging_to_stderr(config), ::testing::ExitedWithCode(6),
              "ERROR the database is damaged: file is not a database\\. Nothing was changed\\. "
              "Backups are in " +
                  (dir / "data/backups").string());
  EXPECT_EQ(read_file(config.db_path), noise);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
}

TEST_F(StartupStorageDeath, DamagedPageExits6WithoutMigrationOrCopy) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 9);
  {
    // Enough rows that the file has many pages behind the header.
    auto conn = sqlite::Connection::open(config.db_path);
    store::main_conn_settings(conn);
    conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
        "SELECT i, 'slug' || i, 1, 'path/' || i, printf('%0200d', i), 't' FROM n");
  }
  ASSERT_EQ(sql(config.db_path, "PRAGMA journal_mode"), "wal\n");
  damage_pages_after_header(config.db_path);
  EXPECT_EXIT(open_storage_logging_to_stderr(config), ::testing::ExitedWithCode(6),
              "ERROR the database is damaged: .*\\. Nothing was changed\\. Backups are in " +
                  (dir / "data/backups").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "9\n");
}

TEST(StartupStorage, FolderBelowAFileEndsWithAPlainError) {
  TempDir dir;
  auto config = storage_config(dir);
  write_file(dir / "data", "not a folder");
  EXPECT_THROW(main::open_storage(config), std::runtime_error);
}

TEST(StartupStorage, OpensBothDatabasesAndHoldsTheLock) {
  TempDir dir;
  auto config = storage_config(dir);
  auto handles = main::open_storage(config);
  EXPECT_EQ(handles.main_db.conn()->query_int64("PRAGMA user_version"), 16);
  EXPECT_EQ(store::index_conn(handles.index_db)->query_int64("PRAGMA user_version"), 1);
  EXPECT_THROW(store::DatabaseLock::acquire(config.db_path), store::DatabaseInUse);
  // No child process may inherit the lock: its descriptor is close-on-exec.
  EXPECT_NE(
      run_shell("flock -n " + shell_quote(config.db_path.string() + ".lock") + " true").exit_code,
      0);
  handles.lock.release();
  EXPECT_NO_THROW(store::DatabaseLock::acquire(config.db_path));
}

// A stand-in for a process that holds the database lock: flock(1) holding it
// around a cat that reads a pipe, so the lock is let go exactly when the test
// closes the pipe's other end.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(fds[0], STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      execlp("flock", "flock", lock_file.c_str(), "cat", nullptr);
      _exit(127);
    }
    ::close(fds[0]);
    release_ = fds[1];
    held_ = eventually([&] {
      return run_shell("flock -n " + shell_quote(lock_file) + " true").exit_code != 0;
    });
  }
  ~LockHolder() {
    let_go();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  // Ends the cat, and with it flock and its lock.
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

constexpr std::string_view kWaitLine =
    "WARN the database lock is held by another process; waiting up to ";

TEST(StartupStorage, ALockLetGoWhileTheStartWaitsIsTaken) {
  TempDir dir;
  auto config = storage_config(dir);
  std::filesystem::create_directories(config.db_path.parent_path());
  LockHolder holder(config.db_path.string() + ".lock");
  ASSERT_TRUE(holder.held()) << "the stand-in never took the lock";
  LogCapture log;
  // A patience far beyond the test's own: the stand-in lets go once the wait
  // has been logged, however slow the machine is.
  auto taking = std::async(std::launch::async, [&] {
    return store::DatabaseLock::acquire(config.db_path, kPatience);
  });
  EXPECT_TRUE(eventually(
      [&] { return log.so_far().find(kWaitLine) != std::string::npos; }));
  holder.let_go();
  store::DatabaseLock lock = taking.get();
  EXPECT_EQ(lock.path(), config.db_path.string() + ".lock");
  const std::string text = log.text();
  EXPECT_NE(text.find("took the database lock after waiting for it waited_ms="),
            std::string::npos)
      << text;
}

TEST(StartupStorage, ALockThatStaysHeldEndsTheWaitWithDatabaseInUse) {
  TempDir dir;
  auto config = storage_config(dir);
  std::filesystem::create_directories(config.db_path.parent_path());
  LockHolder holder(config.db_path.string() + ".lock");
  ASSERT_TRUE(holder.held()) << "the stand-in never took the lock";
  LogCapture log;
  EXPECT_THROW(store::DatabaseLock::acquire(config.db_path, std::chrono::milliseconds(50)),
               store::DatabaseInUse);
  const std::string text = log.text();
  EXPECT_NE(text.find(kWaitLine), std::string::npos) << text;
  EXPECT_EQ(text.find("took the database lock"), std::string::npos) << text;
}

TEST(StartupStorage, EveryDescriptorOfTheDatabaseIsCloseOnExec) {
  TempDir dir;
  auto config = storage_config(dir);
  auto handles = main::open_storage(config);
  auto conn = handles.main_db.conn();
  conn->exec("CREATE TEMP TABLE t(x); SELECT count(*) FROM repo");
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().find(dir.path().string()) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    ++seen;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(seen, 3);  // the lock file, the database and its WAL at least
}

TEST(StartupStorage, ClassifierTurnsCorruptionIntoDamage) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* damaged_detail;  // null: returned unchanged
  };
  auto nested = [] {
    try {
      try {
        throw sqlite::SqliteError(SQLITE_NOTADB, "file is not a database");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("reading the version"));
      }
    } catch (...) {
      return std::current_exception();
    }
  }();
  Case cases[] = {
      {"corrupt", std::make_exception_ptr(sqlite::SqliteError(SQLITE_CORRUPT, "malformed")),
       "malformed"},
      {"extended corrupt code",
       std::make_exception_ptr(sqlite::SqliteError(SQLITE_CORRUPT_VTAB, "vtab is broken")),
       "vtab is broken"},
      {"nested not-a-database", nested, "reading the version"},
      {"pool time-out quoting SQLite",
       std::make_exception_ptr(
           sqlite::PoolError("timed out waiting for connection: file is not a database")),
       "timed out waiting for connection: file is not a database"},
      {"pool time-out for another reason",
       std::make_exception_ptr(sqlite::PoolError("timed out waiting for connection: unable to open")),
       nullptr},
      {"busy", std::make_exception_ptr(sqlite::SqliteError(SQLITE_BUSY, "database is locked")),
       nullptr},
      {"plain text mentioning malformed",
       std::make_exception_ptr(std::runtime_error("schema migration v3 failed: malformed")),
       nullptr},
  };
  for (const auto& c : cases) {
    // The index is recreated at start-up on the same marks.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(main::is_database_corruption_error(e), c.damaged_detail != nullptr) << c.name;
    }
    auto out = main::classify_database_open_error(c.error);
    try {
      std::rethrow_exception(out);
    } catch (const store::DatabaseDamaged& d) {
      ASSERT_NE(c.damaged_detail, nullptr) << c.name;
      EXPECT_EQ(d.detail(), c.damaged_detail) << c.name;
      EXPECT_EQ(std::string(d.what()), std::string("the database is damaged: ") + c.damaged_detail);
    } catch (...) {
      EXPECT_EQ(c.damaged_detail, nullptr) << c.name;
      EXPECT_EQ(out, c.error) << c.name;
    }
  }
  auto already = std::make_exception_ptr(store::DatabaseDamaged("*** in database main ***"));
  EXPECT_EQ(main::classify_database_open_error(already), already);
}

// Opens storage over a damaged index and checks that start-up said so and
// left an empty, sound index in its place, counted as no rebuild.
void expect_index_recreated(const Config& config) {
  LogCapture log;
  auto handles = main::open_storage(config);
  auto text = log.text();
  EXPECT_NE(text.find("WARN index database is corrupt; recreating cleanly path=" +
                      config.index_db_path.string()),
            std::string::npos)
      << text;
  auto conn = store::index_conn(handles.index_db);
  EXPECT_EQ(conn->query_int64("PRAGMA user_version"), 1);
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM repo_file"), 0);
  EXPECT_EQ(conn->query_text("PRAGMA quick_check"), "ok");
  EXPECT_EQ(handles.index_db.rebuilds().value(), 0u);
}

TEST(StartupStorage, CorruptIndexIsRecreatedOnce) {
  TempDir dir;
  auto config = storage_config(dir);
  {
    auto pool = store::open_index_db(config.index_db_path, false);
    auto conn = pool->get();
    conn->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO repo_file (repo_id, path, size, mtime_ns, indexed) "
        "SELECT 1, printf('%0300d', i), 1, 1, 1 FROM n");
  }
  damage_pages_after_header(config.index_db_path);
  write_file(config.index_db_path.string() + "-journal", "stale");

  expect_index_recreated(config);
  EXPECT_FALSE(std::filesystem::exists(config.index_db_path.string() + "-journal"));
}

// Damage that the pool meets while it opens connections (the first pragma of
// every connection fails) is corruption too: the index is recreated at once
// rather than the start-up waiting out the pool and failing.
TEST(StartupStorage, IndexThatIsNotADatabaseIsRecreatedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"bytes that were never a database",
       [](const auto& path) { write_file(path, std::string(8192, 'x')); }},
      {"random bytes",
       [](const auto& path) {
         std::string noise(16384, '\0');
         std::mt19937 gen(7);
         for (auto& c : noise) c = static_cast<char>(gen());
         write_file(path, noise);
       }},
      {"truncated inside its header",
       [](const auto& path) {
         store::open_index_db(path, false);
         write_file(path, read_file(path).substr(0, 50));
       }},
      {"header scribbled over",
       [](const auto& path) {
         store::open_index_db(path, false);
         auto bytes = read_file(path);
         bytes.replace(0, 32, std::string(32, '#'));
         write_file(path, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = storage_config(dir);
    std::filesystem::create_directories(config.index_db_path.parent_path());
    c.damage(config.index_db_path);

    expect_index_recreated(config);
  }
}

// Where the index cannot be written, start-up still fails (status 1), and the
// error carries SQLite's own failure instead of a pool time-out that hides it.
TEST(StartupStorage, IndexWhereNothingCanBeCreatedFailsWithSqlitesError) {
  TempDir dir;
  auto config = storage_config(dir);
  config.index_db_path = "/proc/self/qm-index.db";  // refused to root as well
  LogCapture log;
  try {
    main::open_storage(config);
    FAIL() << "start-up must fail";
  } catch (const std::exception& e) {
    const auto* cause = base::find_in_chain<sqlite::SqliteError>(e);
    ASSERT_NE(cause, nullptr) << base::join_error_chain(e);
    EXPECT_EQ(cause->primary_code(), SQLITE_CANTOPEN);
    EXPECT_FALSE(main::is_database_corruption_error(e));
  }
  EXPECT_EQ(log.text().find("recreating"), std::string::npos);
  EXPECT_NO_THROW(store::DatabaseLock::acquire(config.db_path));
}

// A damaged index in a folder the server may not write: the recreation is
// tried once, cannot delete the file, and the second open fails at once.
// Runs as an ordinary user, since root may delete the file anyway.
TEST(StartupStorage, DamagedIndexInAReadOnlyFolderFailsAfterOneRecreation) {
  TempDir dir;
  auto config = storage_config(dir);
  std::filesystem::create_directories(config.db_path.parent_path());
  std::filesystem::create_directories(config.index_db_path.parent_path());
  write_file(config.index_db_path, std::string(8192, 'x'));
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(config.db_path.parent_path(), fs::perms::all);
  fs::permissions(config.index_db_path.parent_path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  auto seen = run_unprivileged([&] {
    LogCapture log;
    std::string out;
    try {
      main::open_storage(config);
      out = "started\n";
    } catch (const std::exception& e) {
      const auto* cause = base::find_in_chain<sqlite::SqliteError>(e);
      out = "failed with " + std::to_string(cause ? cause->primary_code() : -1) + "\n";
    }
    auto text = log.text();
    const std::string line = "index database is corrupt; recreating cleanly";
    std::size_t lines = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    return out + "recreations " + std::to_string(lines) + "\n";
  });
  ASSERT_TRUE(seen.has_value()) << "the check did not run as an ordinary user";
  EXPECT_EQ(*seen, "failed with " + std::to_string(SQLITE_NOTADB) + "\nrecreations 1\n");
  EXPECT_EQ(read_file(config.index_db_path), std::string(8192, 'x'));
}

}  // namespace
}  // namespace qm::testing

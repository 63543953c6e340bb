/*
 * Checks how a Config is built from named settings, without touching the process environment.
 * Tests hand Config::from_lookup a function over a map and an optional executable path. Most rules
 * are rows of one table: the row's {T} marks are replaced by a temporary folder, the settings are
 * read, and the listed fields are compared as text. Separate tests look at typed fields, such as
 * limits and swapped intervals, and at bind addresses that must throw. The last two call the
 * address parser and the text and size helpers directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Continues after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty: an empty string is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// One field of Config as text, so a case lists only what it is about.
std::string field(const Config& c, const std::string& name) {
  // Durations become a bare count of milliseconds, so a row writes "2000" for two seconds.
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  if (name == "native") return b(c.native);
  // Paths are compared by their stored text, so a row also fixes parts that were not normalised,
  // such as "MacOS/../Resources" or "./index.db".
  if (name == "code_root") return c.code_root.native();
  if (name == "host_code_root") return c.host_code_root ? c.host_code_root->native() : "none";
  if (name == "db_path") return c.db_path.native();
  if (name == "index_db_path") return c.index_db_path.native();
  if (name == "remote_cache_root") return c.remote_cache_root.native();
  if (name == "artifacts_dir") return c.artifacts_dir.native();
  if (name == "static_dir") return c.static_dir.native();
  if (name == "fs_events") return b(c.fs_events);
  if (name == "bind") return c.bind.to_string();
  // Brackets mark where each entry starts and ends: an untrimmed space or an empty entry "[]"
  // would show, while an empty list gives "".
  if (name == "allowed_hosts") {
    std::string out;
    for (const auto& h : c.allowed_hosts) out += "[" + h + "]";
    return out;
  }
  if (name == "poll_interval") return ms(c.poll_interval);
  if (name == "diff_cache_bytes") return std::to_string(c.diff_cache_bytes);
  if (name == "index_enabled") return b(c.index_enabled);
  if (name == "index_max_file_bytes") return std::to_string(c.index_max_file_bytes);
  if (name == "index_budget_bytes") return std::to_string(c.index_budget_bytes);
  if (name == "index_max_files") return std::to_string(c.index_max_files);
  if (name == "index_min_interval") return ms(c.index_min_interval);
  if (name == "index_max_interval") return ms(c.index_max_interval);
  if (name == "index_backoff_factor") return std::to_string(c.index_backoff_factor);
  if (name == "index_reconcile_interval") return ms(c.index_reconcile_interval);
  if (name == "index_batch") return std::to_string(c.index_batch);
  if (name == "walk_threads") return std::to_string(c.walk_threads);
  if (name == "word_tokenizer") return b(c.word_tokenizer);
  if (name == "workstream_lock_ttl_ms") return std::to_string(c.workstream_lock_ttl_ms);
  if (name == "workstream_max_upload_bytes") return std::to_string(c.workstream_max_upload_bytes);
  // A misspelt field name in a row fails the test here, even if the row happens to expect empty
  // text.
  ADD_FAILURE() << "no field " << name;
  return {};
}

using Env = std::map<std::string, std::string>;
using Expect = std::vector<std::pair<std::string, std::string>>;

// One row of the table: the settings to read and only the fields it is about. Fields left out of
// `expect` are not checked.
struct Case {
  const char* what;
  Env env;
  Expect expect;
  // The default lets most rows leave the path out. It points into a folder where the fixture puts
  // no front end, so those rows see the fallback static_dir.
  std::string exe = "{T}/plain/bin/quillmere-server";  // "" = cannot be obtained
};

// Each test gets its own temporary folder, filled by SetUp before the body runs. {T} stands for
// that folder in settings, executable paths and expected values alike, because its real name is
// known only at run time.
class ConfigFromLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home folders differ only in their "Code" entry, which decides the native code_root: a
    // folder, a regular file, a link to a folder, or nothing. Only the first and third give
    // HOME/Code; the others give HOME itself.
    fs::create_directories(t("{T}/home-code/Code"));
    fs::create_directories(t("{T}/home-file"));
    testing::write_file(t("{T}/home-file/Code"), "not a folder");
    fs::create_directories(t("{T}/home-link"));
    // The row for this home expects "{T}/home-link/Code", so the link has to be followed to see
    // that it is a folder but must not be resolved in the result.
    fs::create_symlink(t("{T}/home-code/Code"), t("{T}/home-link/Code"));
    fs::create_directories(t("{T}/home-bare"));
    fs::create_directories(t("{T}/plain/bin"));
    // Front-end layouts: an app bundle, a "web" folder beside the executable,
    // a development tree, and one whose index.html is a folder (not a file).
    testing::write_file(t("{T}/B.app/Contents/Resources/web/index.html"), "<html>");
    // This second front end sits beside the bundle's executable. Without it the row "bundle
    // Resources first" would pass whatever the search order was.
    testing::write_file(t("{T}/B.app/Contents/MacOS/web/index.html"), "<html>");
    testing::write_file(t("{T}/side/bin/web/index.html"), "<html>");
    testing::write_file(t("{T}/dev/web/dist/index.html"), "<html>");
    // The executable's folder lies three levels below dev, so release/../../../web/dist leads to
    // dev/web/dist, where index.html was just written.
    fs::create_directories(t("{T}/dev/target/x/release"));
    // A mere existence test would accept this folder. The row that uses it expects "web/dist", so
    // index.html has to be a regular file.
    fs::create_directories(t("{T}/odd/bin/web/index.html"));
  }
  std::string t(const std::string& text) const {
    return replace_all(text, "{T}", tmp_.path().native());
  }

  // Builds a Config from one set of settings. An empty `exe` becomes nullopt, the case where the
  // program cannot learn its own path; other text is expanded and passed as a path.
  Config read(const Env& env, const std::string& exe) const {
    Env filled;
    for (const auto& [k, v] : env) filled[k] = t(v);
    // Captures the map by value, so the lookup owns its settings and does not depend on the local
    // `filled`.
    config::EnvLookup lookup = [filled](std::string_view name) -> std::optional<std::string> {
      auto it = filled.find(std::string(name));
      // A name not in the map gives nullopt, while a name mapped to "" gives empty text. The rows
      // cover both, and both must lead to the default.
      if (it == filled.end()) return std::nullopt;
      return it->second;
    };
    return Config::from_lookup(lookup,
                               exe.empty() ? std::nullopt : std::optional<fs::path>(t(exe)));
  }

  testing::TempDir tmp_;
};

// Number rows share one rule: the whole text must be digits with an optional plus, and anything
// else gives the default instead of an error. "+250" reads as 250, but " 250", "250 " and "-250"
// give 400. The lock ttl alone also takes a minus. A value too large for its type gives the
// default as well: 4294967296 is one past 32 bits, so the backoff factor stays 6. Only a later
// conversion, to milliseconds or bytes, saturates.
TEST_F(ConfigFromLookup, ReadingRulesAndDefaults) {
  // Shared by the two rows that expect the native database under this home. The {T} in it is
  // expanded only when the row is compared.
  const std::string native_db = "{T}/home-code/Library/Application Support/Quillmere/veld-mark.db";
  // The mode comes first, since other defaults hang on it. VELDMARK_NATIVE decides if it is not
  // blank; otherwise a container code root means container mode. The mode then picks the default
  // database, bind address, front end, fs_events, batch and thread count. The folder of db_path
  // gives remotes and artifacts, so "/d/x.db " leads to "/d/artifacts". The index database follows
  // db_path only in container mode and keeps its Caches place in native mode. Byte defaults are
  // whole MiB: 402653184 is 384 × 1048576.
  const Case cases[] = {
      {"native defaults with a Code folder",
       {{"HOME", "{T}/home-code"}},
       {{"native", "true"},
        {"code_root", "{T}/home-code/Code"},
        {"host_code_root", "none"},
        {"db_path", native_db},
        {"index_db_path", "{T}/home-code/Library/Caches/Quillmere/index.db"},
        {"remote_cache_root", "{T}/home-code/Library/Application Support/Quillmere/remotes"},
        {"artifacts_dir", "{T}/home-code/Library/Application Support/Quillmere/artifacts"},
        {"static_dir", "web/dist"},
        {"fs_events", "true"},
        {"bind", "127.0.0.1:8788"},
        {"allowed_hosts", ""},
        {"poll_interval", "400"},
        {"diff_cache_bytes", "402653184"},
        {"index_enabled", "true"},
        {"index_max_file_bytes", "1048576"},
        {"index_budget_bytes", "536870912"},
        {"index_max_files", "200000"},
        {"index_min_interval", "2000"},
        {"index_max_interval", "60000"},
        {"index_backoff_factor", "6"},
        {"index_reconcile_interval", "900000"},
        {"index_batch", "1024"},
        {"walk_threads", "6"},
        {"word_tokenizer", "false"},
        {"workstream_lock_ttl_ms", "900000"},
        {"workstream_max_upload_bytes", "26214400"}}},
      {"Code is a regular file: the home folder",
       {{"HOME", "{T}/home-file"}},
       {{"code_root", "{T}/home-file"}}},
      {"Code is a link to a folder",
       {{"HOME", "{T}/home-link"}},
       {{"code_root", "{T}/home-link/Code"}}},
      {"no Code folder", {{"HOME", "{T}/home-bare"}}, {{"code_root", "{T}/home-bare"}}},
      {"HOME unset: the home folder is /",
       {},
       {{"db_path", "/Library/Application Support/Quillmere/veld-mark.db"},
        {"index_db_path", "/Library/Caches/Quillmere/index.db"}}},
      {"HOME blank counts as unset",
       {{"HOME", " \t"}},
       {{"index_db_path", "/Library/Caches/Quillmere/index.db"}}},
      {"container mode from VELDMARK_CODE_ROOT_CONTAINER",
       {{"HOME", "{T}/home-code"}, {"VELDMARK_CODE_ROOT_CONTAINER", "/src"}},
       {{"native", "false"},
        {"code_root", "/src"},
        {"db_path", "/data/veld-mark.db"},
        {"index_db_path", "/data/index.db"},
        {"remote_cache_root", "/data/remotes"},
        {"artifacts_dir", "/data/artifacts"},
        {"bind", "0.0.0.0:8788"},
        {"static_dir", "/app/web"},
        {"fs_events", "false"},
        {"index_batch", "256"},
        {"walk_threads", "2"}}},
      {"container mode ignores VELDMARK_CODE_ROOT, reads the host code root",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"},
        {"VELDMARK_CODE_ROOT", "/other"},
        {"VELDMARK_HOST_CODE_ROOT", "/Users/me/Code"}},
       {{"code_root", "/src"}, {"host_code_root", "/Users/me/Code"}}},
      {"container mode by VELDMARK_NATIVE=0 defaults the code root to /code",
       {{"VELDMARK_NATIVE", "0"}},
       {{"native", "false"}, {"code_root", "/code"}, {"static_dir", "/app/web"}}},
      {"native forced with a container root: that root",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"},
        {"VELDMARK_NATIVE", "1"},
        {"HOME", "{T}/home-code"},
        {"VELDMARK_HOST_CODE_ROOT", "/Users/me/Code"}},
       {{"native", "true"},
        {"code_root", "/src"},
        {"host_code_root", "none"},
        {"db_path", native_db},
        {"bind", "127.0.0.1:8788"}}},
      {"native: VELDMARK_CODE_ROOT wins over the container root",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"},
        {"VELDMARK_NATIVE", "yes"},
        {"VELDMARK_CODE_ROOT", "/mine"}},
       {{"code_root", "/mine"}}},
      {"values are not trimmed",
       {{"VELDMARK_CODE_ROOT", " /spaced "}, {"VELDMARK_DB_PATH", "/d/x.db "}},
       {{"code_root", " /spaced "}, {"db_path", "/d/x.db "}, {"artifacts_dir", "/d/artifacts"}}},
      {"a value that is not UTF-8 counts as unset",
       {{"HOME", "{T}/home-bare"},
        {"VELDMARK_CODE_ROOT", "/x\xFF"},
        {"VELDMARK_POLL_INTERVAL_MS", "\xFF"}},
       {{"code_root", "{T}/home-bare"}, {"poll_interval", "400"}}},
      {"a bare database file name derives relative paths (native keeps its index default)",
       {{"HOME", "/h"}, {"VELDMARK_DB_PATH", "veld.db"}},
       {{"db_path", "veld.db"},
        {"remote_cache_root", "remotes"},
        {"artifacts_dir", "artifacts"},
        {"index_db_path", "/h/Library/Caches/Quillmere/index.db"}}},
      {"a bare database file name in container mode",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"}, {"VELDMARK_DB_PATH", "veld.db"}},
       {{"index_db_path", "index.db"},
        {"remote_cache_root", "remotes"},
        {"artifacts_dir", "artifacts"}}},
      {"a database path without a parent uses \".\"",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"}, {"VELDMARK_DB_PATH", "/"}},
       {{"index_db_path", "./index.db"}, {"remote_cache_root", "./remotes"}}},
      {"explicit derived paths",
       {{"VELDMARK_DB_PATH", "/db/v.db"},
        {"VELDMARK_INDEX_DB_PATH", "/i/i.db"},
        {"VELDMARK_REMOTE_CACHE_ROOT", "/r"},
        {"VELDMARK_ARTIFACTS_DIR", "/a"},
        {"VELDMARK_STATIC_DIR", "/s"}},
       {{"index_db_path", "/i/i.db"},
        {"remote_cache_root", "/r"},
        {"artifacts_dir", "/a"},
        {"static_dir", "/s"}}},
      {"numbers: blank gives the default",
       {{"VELDMARK_POLL_INTERVAL_MS", "   "}},
       {{"poll_interval", "400"}}},
      {"numbers: empty gives the default",
       {{"VELDMARK_POLL_INTERVAL_MS", ""}},
       {{"poll_interval", "400"}}},
      {"numbers: a leading plus",
       {{"VELDMARK_POLL_INTERVAL_MS", "+250"}},
       {{"poll_interval", "250"}}},
      {"numbers: a leading space",
       {{"VELDMARK_POLL_INTERVAL_MS", " 250"}},
       {{"poll_interval", "400"}}},
      {"numbers: a trailing space",
       {{"VELDMARK_POLL_INTERVAL_MS", "250 "}},
       {{"poll_interval", "400"}}},
      {"numbers: a minus sign",
       {{"VELDMARK_POLL_INTERVAL_MS", "-250"}},
       {{"poll_interval", "400"}}},
      {"numbers: a lone plus", {{"VELDMARK_INDEX_BATCH", "+"}}, {{"index_batch", "1024"}}},
      {"numbers: other characters",
       {{"VELDMARK_INDEX_BATCH", "12k"}, {"VELDMARK_WALK_THREADS", "0x4"}},
       {{"index_batch", "1024"}, {"walk_threads", "6"}}},
      {"numbers: 64-bit overflow gives the default",
       {{"VELDMARK_INDEX_MAX_FILES", "18446744073709551616"},
        {"VELDMARK_DIFF_CACHE_MIB", "99999999999999999999"}},
       {{"index_max_files", "200000"}, {"diff_cache_bytes", "402653184"}}},
      {"numbers: the largest 64-bit value is read",
       {{"VELDMARK_INDEX_MAX_FILES", "18446744073709551615"}},
       {{"index_max_files", "18446744073709551615"}}},
      {"milliseconds beyond a duration saturate",
       {{"VELDMARK_POLL_INTERVAL_MS", "18446744073709551615"}},
       {{"poll_interval", "9223372036854775807"}}},
      {"backoff factor is 32-bit",
       {{"VELDMARK_INDEX_BACKOFF_FACTOR", "4294967296"}},
       {{"index_backoff_factor", "6"}}},
      {"backoff factor 0 and 32-bit max",
       {{"VELDMARK_INDEX_BACKOFF_FACTOR", "0"}},
       {{"index_backoff_factor", "0"}}},
      {"backoff factor max",
       {{"VELDMARK_INDEX_BACKOFF_FACTOR", "4294967295"}},
       {{"index_backoff_factor", "4294967295"}}},
      {"MiB values are multiplied",
       {{"VELDMARK_DIFF_CACHE_MIB", "0"},
        {"VELDMARK_INDEX_MAX_FILE_MIB", "+3"},
        {"VELDMARK_INDEX_BUDGET_MIB", "1"},
        {"VELDMARK_WORKSTREAM_MAX_UPLOAD_MIB", "2"}},
       {{"diff_cache_bytes", "0"},
        {"index_max_file_bytes", "3145728"},
        {"index_budget_bytes", "1048576"},
        {"workstream_max_upload_bytes", "2097152"}}},
      {"a MiB count whose bytes overflow saturates",
       {{"VELDMARK_DIFF_CACHE_MIB", "17592186044416"},
        {"VELDMARK_INDEX_BUDGET_MIB", "17592186044415"}},
       {{"diff_cache_bytes", "18446744073709551615"},
        {"index_budget_bytes", "18446744073708503040"}}},
      {"signed lock ttl",
       {{"VELDMARK_WORKSTREAM_LOCK_TTL_MS", "-1000"}},
       {{"workstream_lock_ttl_ms", "-1000"}}},
      {"signed lock ttl with plus",
       {{"VELDMARK_WORKSTREAM_LOCK_TTL_MS", "+5"}},
       {{"workstream_lock_ttl_ms", "5"}}},
      {"signed lock ttl: lone sign",
       {{"VELDMARK_WORKSTREAM_LOCK_TTL_MS", "-"}},
       {{"workstream_lock_ttl_ms", "900000"}}},
      {"signed lock ttl: overflow",
       {{"VELDMARK_WORKSTREAM_LOCK_TTL_MS", "9223372036854775808"}},
       {{"workstream_lock_ttl_ms", "900000"}}},
      {"signed lock ttl: minimum",
       {{"VELDMARK_WORKSTREAM_LOCK_TTL_MS", "-9223372036854775808"}},
       {{"workstream_lock_ttl_ms", "-9223372036854775808"}}},
      {"walk threads 0 stays 0", {{"VELDMARK_WALK_THREADS", "0"}}, {{"walk_threads", "0"}}},
      {"booleans: the true set in any case",
       {{"VELDMARK_NATIVE", "YES"},
        {"VELDMARK_FS_EVENTS", "On"},
        {"VELDMARK_INDEX_ENABLED", "True"}},
       {{"native", "true"}, {"fs_events", "true"}, {"index_enabled", "true"}}},
      {"booleans: 1 is true", {{"VELDMARK_FS_EVENTS", "1"}}, {{"fs_events", "true"}}},
      {"booleans: anything else is false",
       {{"VELDMARK_NATIVE", "2"}, {"VELDMARK_FS_EVENTS", "y"}, {"VELDMARK_INDEX_ENABLED", "yes "}},
       {{"native", "false"}, {"fs_events", "false"}, {"index_enabled", "false"}}},
      {"booleans: no is false", {{"VELDMARK_INDEX_ENABLED", "no"}}, {{"index_enabled", "false"}}},
      {"booleans: blank gives the default",
       {{"VELDMARK_NATIVE", "  "}, {"VELDMARK_INDEX_ENABLED", ""}},
       {{"native", "true"}, {"index_enabled", "true"}}},
      {"fs_events follows the mode",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/src"}, {"VELDMARK_FS_EVENTS", "true"}},
       {{"fs_events", "true"}}},
      {"tokenizer: Unicode61 in any case",
       {{"VELDMARK_SEARCH_TOKENIZER", "Unicode61"}},
       {{"word_tokenizer", "true"}}},
      {"tokenizer: prefix",
       {{"VELDMARK_SEARCH_TOKENIZER", "PREFIX"}},
       {{"word_tokenizer", "true"}}},
      {"tokenizer: token", {{"VELDMARK_SEARCH_TOKENIZER", "token"}}, {{"word_tokenizer", "true"}}},
      {"tokenizer: a leading space is trigram",
       {{"VELDMARK_SEARCH_TOKENIZER", " unicode61"}},
       {{"word_tokenizer", "false"}}},
      {"tokenizer: trigram",
       {{"VELDMARK_SEARCH_TOKENIZER", "trigram"}},
       {{"word_tokenizer", "false"}}},
      {"allowed hosts: trimmed, lower-cased, empties dropped, order and duplicates kept",
       {{"VELDMARK_ALLOWED_HOSTS",
         " My.Host ,,other.local,\xC2\xA0"
         "MY.host\t,"}},
       {{"allowed_hosts", "[my.host][other.local][my.host]"}}},
      {"allowed hosts: only commas", {{"VELDMARK_ALLOWED_HOSTS", ",, ,"}}, {{"allowed_hosts", ""}}},
      {"bind: IPv6 loopback", {{"VELDMARK_BIND", "[::1]:9000"}}, {{"bind", "[::1]:9000"}}},
      {"bind: port 0", {{"VELDMARK_BIND", "127.0.0.1:0"}}, {{"bind", "127.0.0.1:0"}}},
      {"bind: only spaces is unset", {{"VELDMARK_BIND", "   "}}, {{"bind", "127.0.0.1:8788"}}},
      {"bind: container default",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/c"}, {"VELDMARK_BIND", ""}},
       {{"bind", "0.0.0.0:8788"}}},
      // Front-end search order (native mode, no VELDMARK_STATIC_DIR).
      {"front-end: bundle Resources first",
       {},
       {{"static_dir", "{T}/B.app/Contents/MacOS/../Resources/web"}},
       "{T}/B.app/Contents/MacOS/quillmere-server"},
      {"front-end: web beside the executable",
       {},
       {{"static_dir", "{T}/side/bin/web"}},
       "{T}/side/bin/quillmere-server"},
      {"front-end: development tree",
       {},
       {{"static_dir", "{T}/dev/target/x/release/../../../web/dist"}},
       "{T}/dev/target/x/release/quillmere-server"},
      {"front-end: an index.html folder does not count",
       {},
       {{"static_dir", "web/dist"}},
       "{T}/odd/bin/quillmere-server"},
      {"front-end: no executable path", {}, {{"static_dir", "web/dist"}}, ""},
      {"front-end: executable without a folder", {}, {{"static_dir", "web/dist"}}, "/"},
      {"front-end: container mode ignores the executable",
       {{"VELDMARK_CODE_ROOT_CONTAINER", "/c"}},
       {{"static_dir", "/app/web"}},
       "{T}/side/bin/quillmere-server"},
      {"front-end: VELDMARK_STATIC_DIR wins",
       {{"VELDMARK_STATIC_DIR", "my web"}},
       {{"static_dir", "my web"}},
       "{T}/side/bin/quillmere-server"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure message; without it the many rows would look alike.
    SCOPED_TRACE(c.what);
    const Config config = read(c.env, c.exe);
    // Expected text is expanded like the settings, so {T} stands for the same folder on both
    // sides. EXPECT goes on after a mismatch, so one run reports every wrong field.
    for (const auto& [name, want] : c.expect) EXPECT_EQ(field(config, name), t(want)) << name;
  }
}

// These limits are expected at constant values even though another setting is given. Commit diffs
// get five times the files and rows of worktree diffs (2000 against 400 files) and twice the time.
TEST_F(ConfigFromLookup, FixedLimits) {
  const Config c = read({{"VELDMARK_DIFF_CACHE_MIB", "1"}}, "");
  EXPECT_EQ(c.worktree_diff_limits.max_files, 400u);
  EXPECT_EQ(c.worktree_diff_limits.max_rows, 60000u);
  EXPECT_EQ(c.worktree_diff_limits.max_file_rows, 6000u);
  EXPECT_EQ(c.worktree_diff_limits.timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.commit_diff_limits.max_files, 2000u);
  EXPECT_EQ(c.commit_diff_limits.max_rows, 300000u);
  EXPECT_EQ(c.commit_diff_limits.max_file_rows, 30000u);
  EXPECT_EQ(c.commit_diff_limits.timeout, std::chrono::seconds(120));
  // 4 MiB, 4 × 1048576.
  EXPECT_EQ(c.max_file_bytes, 4194304u);
}

// A minimum above the maximum is repaired rather than refused: 9000 and 3000 come out as 3000 and
// 9000, and index_intervals_swapped records it. Equal values and the defaults, 2000 and 60000, are
// in order and must leave that flag false.
TEST_F(ConfigFromLookup, IndexIntervalsInTheWrongOrderAreSwapped) {
  const Config swapped = read(
      {{"VELDMARK_INDEX_MIN_INTERVAL_MS", "9000"}, {"VELDMARK_INDEX_MAX_INTERVAL_MS", "3000"}}, "");
  EXPECT_EQ(swapped.index_min_interval, std::chrono::milliseconds(3000));
  EXPECT_EQ(swapped.index_max_interval, std::chrono::milliseconds(9000));
  EXPECT_TRUE(swapped.index_intervals_swapped);
  const Config equal = read(
      {{"VELDMARK_INDEX_MIN_INTERVAL_MS", "3000"}, {"VELDMARK_INDEX_MAX_INTERVAL_MS", "3000"}}, "");
  EXPECT_FALSE(equal.index_intervals_swapped);
  EXPECT_FALSE(read({}, "").index_intervals_swapped);
}

// A bad bind address throws, unlike a bad number, which falls back to its default. Only blank text
// counts as unset here, as the table's bind rows show.
TEST_F(ConfigFromLookup, MalformedBindThrows) {
  for (const char* bind :
       {"localhost:8788", "8788", ":8788", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
        "127.0.0.1:+80", "127.0.0.1:80 ", " 127.0.0.1:80", "::1:8788", "[::1]", "[::1]8788",
        "[localhost]:80", "1.2.3:80", "01.2.3.4:80", "[127.0.0.1]:80"}) {
    EXPECT_THROW(read({{"VELDMARK_BIND", bind}}, ""), Config::BindError) << bind;
  }
  // Checks the message only. If nothing were thrown this block would pass, but the list above
  // holds the same address and would already have failed.
  try {
    read({{"VELDMARK_BIND", "localhost:8788"}}, "");
  } catch (const Config::BindError& e) {
    EXPECT_STREQ(e.what(), "invalid socket address syntax");
  }
}

// Parsing also normalises: to_string() writes the parsed address and port, not the text that was
// given.
TEST(BindAddress, ParsesLiteralAddresses) {
  auto v4 = BindAddress::parse("0.0.0.0:08788");
  // The ASSERT stops the test before an empty result is read. The port's leading zero is accepted
  // as decimal, so "08788" gives 8788 and is printed without the zero.
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->port, 8788);
  EXPECT_EQ(v4->to_string(), "0.0.0.0:8788");
  // The long form of the loopback address comes back as "::1", and 65535 is the highest port
  // allowed. `ip` holds no brackets; to_string() adds them.
  auto v6 = BindAddress::parse("[0:0:0:0:0:0:0:1]:65535");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->ip, "::1");
  EXPECT_EQ(v6->to_string(), "[::1]:65535");
}

TEST(EnvText, BlankIsUnsetAndValuesAreNotTrimmed) {
  // B is made only of whitespace: a space, a tab and the ideographic space U+3000. D is not valid
  // UTF-8, because the byte C3 must be followed by a continuation byte and "(" is not one. E
  // starts with a no-break space but also has a letter, so it is not blank.
  const std::map<std::string, std::string> env{
      {"A", " x "}, {"B", " \t\xE3\x80\x80"}, {"C", ""}, {"D", "\xC3("}, {"E", "\xC2\xA0y"}};
  config::EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    // The second arm is written as an optional because nullopt and a plain string have no common
    // type for the conditional.
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(config::env_text(lookup, "A"), " x ");
  EXPECT_EQ(config::env_text(lookup, "B"), std::nullopt);
  EXPECT_EQ(config::env_text(lookup, "C"), std::nullopt);
  EXPECT_EQ(config::env_text(lookup, "D"), std::nullopt);
  // The no-break space is still there: whitespace decides whether a value is blank but is not cut
  // from a value that is kept.
  EXPECT_EQ(config::env_text(lookup, "E"), "\xC2\xA0y");
  EXPECT_EQ(config::env_text(lookup, "MISSING"), std::nullopt);
  EXPECT_EQ(config::mib_to_bytes(0), 0u);
  // The largest count whose bytes fit in 64 bits: (2^44 - 1) × 2^20 is 2^64 - 2^20. One more MiB
  // would be exactly 2^64, which would wrap to 0, so the next line expects the highest value
  // instead.
  EXPECT_EQ(config::mib_to_bytes(17592186044415ull), 18446744073708503040ull);
  EXPECT_EQ(config::mib_to_bytes(17592186044416ull), UINT64_MAX);
}

}  // namespace
}  // namespace qm

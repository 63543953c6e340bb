// The code index of the real server binary, from outside: a repository added
// over HTTP is indexed unasked and announced on /ws, its files are listed as
// the index stored them, an edit, a rename and a refresh reach the index and
// the full-text table (read with the SQL shell), with and without file events.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/test_server.h"
#include "support/build_paths.h"
#include "support/db_fixture.h"
#include "support/git_fixture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

// The fixture: one of each kind of file the content phase tells apart.
void write_fixture(testing::GitRepo& repo) {
  // Thirteen paths are written, counting the link made below, but the tests expect 11 indexed
  // files: debug.log matches this ignore pattern, and node_modules/dep.js is left out although no
  // pattern here names it. Adding a file changes the expected totals in every test that calls
  // start().
  repo.write(".gitignore", "*.log\n");
  repo.write("a.txt", "alpha\nbeta\n");
  repo.write("B.txt", "Bravoword\n");
  repo.write("empty.txt", "");
  repo.write("x", "x");
  repo.write("crlf.txt", "one\r\ntwo\r\n");
  std::string early(9000, 'n'), late(9000, 'n');
  // The two files straddle a boundary of 8000 bytes. A NUL at offset 7999 is the last byte within
  // it and makes the file binary with 0 lines; at offset 8000 it falls just outside, and the file
  // is listed as text with one line.
  early[7999] = '\0';
  late[8000] = '\0';
  repo.write("nul7999.dat", early);
  repo.write("nul8000.dat", late);
  // With its newline this file is exactly 1048576 bytes and its line is counted. The next one is a
  // byte larger and is listed with 0 lines, though still as indexed and not binary.
  repo.write("mib.txt", std::string(1048575, 'm') + "\n");
  repo.write("over.txt", std::string(1048576, 'o') + "\n");
  repo.write("node_modules/dep.js", "module.exports = 1;\n");
  repo.write("debug.log", "noise\n");
  // The link's own size is the 5 bytes of its target "a.txt", while its line count, 2, is that of
  // the file it points to. The listing is expected to show both.
  fs::create_symlink("a.txt", repo.path() / "link.txt");
  repo.commit_all("fixture");
}

// Gives each test its own server process, a fixture repository under that server's code root and a
// WebSocket client. The three are empty until start() has run, so a test must call it before using
// any helper. Members are destroyed in reverse order, which closes the socket before the server
// goes away.
class IndexServer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    testing::use_fixture_git_environment();
    // Index messages are raised to debug level because tests search the server log for the lines
    // about passes and kicks.
    env.push_back("VELDMARK_LOG=veld_mark=info,veld_mark::index=debug");
    server_.emplace(env);
    ASSERT_NE(server_->port(), 0) << server_->log();
    repo_.emplace(server_->code_root() / "demo");
    write_fixture(*repo_);
    // The socket is connected before the repository is added. Otherwise the first pass could
    // finish, and its "indexed" frame be sent, before anyone was listening.
    page_.emplace(server_->port());
    ASSERT_TRUE(page_->connected());
    const auto added = call("POST", "/api/repos", R"({"rel_path":"demo"})");
    ASSERT_EQ(added.status, 200) << added.body;
  }

  testing::HttpReply call(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> headers;
    if (body) headers.push_back("content-type: application/json");
    return testing::exchange(server_->port(), testing::request_text(method, target, headers, body));
  }
  nlohmann::json get_json(const std::string& target) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    // With exceptions turned off, a malformed body becomes a discarded value, so the test fails at
    // its own checks instead of by a throw.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // The next "indexed" frame on the page's socket, as sent.
  std::string next_indexed() {
    // Frames of other types are dropped on the way. When next() yields nothing the result is an
    // empty string, which matches no expected frame and so fails the caller's comparison.
    for (;;) {
      auto m = page_->next();
      if (!m) return "";
      if (m->payload.find(R"("type":"indexed")") != std::string::npos) return m->payload;
    }
  }
  // Assembled as text rather than as JSON, so the comparison also fixes the order of the keys.
  static std::string indexed_frame(int generation, int total, int indexed, bool changed) {
    return R"({"type":"indexed","slug":"demo","generation":)" + std::to_string(generation) +
           R"(,"files_total":)" + std::to_string(total) + R"(,"files_indexed":)" +
           std::to_string(indexed) + R"(,"files_changed":)" + (changed ? "true" : "false") + "}";
  }

  fs::path index_db() const { return server_->code_root().parent_path() / "data/index.db"; }
  // Reads the file from a separate shell process, independently of the server's own code. Each
  // output row ends in a newline, which is why expected values look like "0\n".
  std::string sql(const std::string& query) const {
    return testing::run_shell_ok(std::string(qm::testing::sqlite_shell()) + " " +
                                 testing::shell_quote(index_db().string()) + " " +
                                 testing::shell_quote(query));
  }

  std::optional<testing::ServerProcess> server_;
  std::optional<testing::GitRepo> repo_;
  std::optional<testing::WsClient> page_;
};

TEST_F(IndexServer, AFreshRepositoryIsIndexedAnnouncedAndListed) {
  start();
  EXPECT_EQ(next_indexed(), indexed_frame(1, 11, 11, true));

  const std::string files = call("GET", "/api/r/demo/files").body;
  auto entry = [](const std::string& path, int lines, int size, bool binary) {
    return R"({"path":")" + path + R"(","lines":)" + std::to_string(lines) + R"(,"size":)" +
           std::to_string(size) + R"(,"binary":)" + (binary ? "true" : "false") +
           R"(,"indexed":true})";
  };
  // The order is by byte value, not alphabetical without regard to case: "." comes first, then
  // "B.txt" ahead of "a.txt".
  const std::string want_files =
      "[" + entry(".gitignore", 1, 6, false) + "," + entry("B.txt", 1, 10, false) + "," +
      entry("a.txt", 2, 11, false) + "," + entry("crlf.txt", 2, 10, false) + "," +
      entry("empty.txt", 0, 0, false) + "," + entry("link.txt", 2, 5, false) + "," +
      entry("mib.txt", 1, 1048576, false) + "," + entry("nul7999.dat", 0, 9000, true) + "," +
      entry("nul8000.dat", 1, 9000, false) + "," + entry("over.txt", 0, 1048577, false) + "," +
      entry("x", 1, 1, false) + "]";
  // The 9 is the length of the opening {"files": text. Only this prefix is compared literally; the
  // fields after the array are checked from the parsed reply.
  EXPECT_EQ(files.substr(0, want_files.size() + 9), R"({"files":)" + want_files);
  const auto listing = nlohmann::json::parse(files);
  EXPECT_EQ(listing["truncated"], false);
  EXPECT_EQ(listing["index"]["files_total"], 11);
  EXPECT_EQ(listing["index"]["first_scan_done"], true);

  // The limit cuts the same ordering short and sets "truncated". A negative limit is refused
  // rather than taken as "no limit".
  const auto two = get_json("/api/r/demo/files?limit=2");
  EXPECT_EQ(two["files"].size(), 2u);
  EXPECT_EQ(two["files"][0]["path"], ".gitignore");
  EXPECT_EQ(two["truncated"], true);
  EXPECT_EQ(call("GET", "/api/r/demo/files?limit=-1").status, 400);
}

TEST_F(IndexServer, EditsAndRenamesReachTheFullTextTableThroughFocusedPasses) {
  start();
  ASSERT_EQ(next_indexed(), indexed_frame(1, 11, 11, true));

  // The edit adds no file, so both totals stay at 11 and only the generation moves, from 1 to 2.
  repo_->write("a.txt", "alpha\nbeta\nappendedword\n");
  EXPECT_EQ(next_indexed(), indexed_frame(2, 11, 11, true));
  // One scope with one change shows that the pass looked at the edited place and not at the whole
  // tree. The [^\n]* keeps the match within a single log line.
  const std::regex focused("focused index pass[^\n]*scopes=1 changed=1 removed=0");
  // The log is written in batches: wait for the line.
  EXPECT_TRUE(testing::eventually([&] { return std::regex_search(server_->log(), focused); }))
      << server_->log();
  // A full-text row has the id of its repo_file row as its rowid, so the join turns a text match
  // back into a path.
  EXPECT_EQ(sql("SELECT f.path FROM repo_file_fts JOIN repo_file f ON f.id = repo_file_fts.rowid "
                "WHERE repo_file_fts MATCH '\"appendedword\"'"),
            "a.txt\n");

  const std::string old_id = sql("SELECT id FROM repo_file WHERE path = 'B.txt'");
  // One pass has to take in both halves of the rename: B.txt goes and D.txt comes, so the total is
  // still 11 and the generation rises by just one.
  fs::rename(repo_->path() / "B.txt", repo_->path() / "D.txt");
  EXPECT_EQ(next_indexed(), indexed_frame(3, 11, 11, true));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM repo_file WHERE path = 'B.txt'"), "0\n");
  // The join drops any full-text row whose file row is gone, so leftover text from B.txt would not
  // show here. The count that follows leaves the join out for that reason.
  EXPECT_EQ(sql("SELECT f.path FROM repo_file_fts JOIN repo_file f ON f.id = repo_file_fts.rowid "
                "WHERE repo_file_fts MATCH '\"Bravoword\"'"),
            "D.txt\n");
  // No text is left without a row, whatever id the new row took.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM repo_file_fts WHERE repo_file_fts MATCH '\"Bravoword\"'"),
            "1\n");
  // Shows that B.txt did have a row before the rename, without which its later count of 0 would
  // prove nothing.
  EXPECT_FALSE(old_id.empty());
}

TEST_F(IndexServer, RefreshRepliesAndStatisticsKeys) {
  start();
  ASSERT_EQ(next_indexed(), indexed_frame(1, 11, 11, true));

  const auto plain = call("POST", "/api/r/demo/index/refresh");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"full":false,"ok":true})");
  // "1" is not accepted as a boolean. The reply is a 400 whose body lacks the "detail" key that
  // the busy reply in the damage test carries.
  const auto one = call("POST", "/api/r/demo/index/refresh?full=1");
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body.find("\"detail\""), std::string::npos) << one.body;
  EXPECT_EQ(call("POST", "/api/r/nope/index/refresh").status, 404);

  const auto stats = call("GET", "/api/r/demo/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Parsed as ordered_json because the order of the keys is part of what is checked.
  const auto parsed = nlohmann::ordered_json::parse(stats.body);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"slug", "index", "diff_cache", "commit_cache", "blob_cache",
                                      "tree_cache", "branches_cached", "generation"}));
  EXPECT_EQ(parsed["slug"], "demo");
  EXPECT_EQ(parsed["generation"], parsed["index"]["generation"]);
  std::vector<std::string> cache_keys;
  for (auto it = parsed["diff_cache"].begin(); it != parsed["diff_cache"].end(); ++it) {
    cache_keys.push_back(it.key());
  }
  EXPECT_EQ(cache_keys, (std::vector<std::string>{"entries", "bytes", "budget", "hits", "misses"}));

  const auto index = call("GET", "/api/r/demo/index");
  ASSERT_EQ(index.status, 200);
  // Matched against the raw text, so key order counts; only the byte count, the duration and the
  // time may vary. The generation is still 1 because the plain refresh above had no edit to pick
  // up.
  EXPECT_TRUE(std::regex_match(
      index.body,
      std::regex(R"(\{"generation":1,"files_total":11,"files_indexed":11,"bytes_indexed":\d+,)"
                 R"("last_scan_ms":\d+,"last_scan_at":"[0-9T:.Z-]+","partial":false,)"
                 R"("first_scan_done":true\})")))
      << index.body;
}

TEST_F(IndexServer, WithoutFileEventsARefreshKicksAFullPassAtOnce) {
  // Polling waits of a minute: only the kick can bring the next pass soon.
  start({"VELDMARK_FS_EVENTS=0", "VELDMARK_INDEX_MIN_INTERVAL_MS=60000",
         "VELDMARK_INDEX_MAX_INTERVAL_MS=60000"});
  ASSERT_EQ(next_indexed(), indexed_frame(1, 11, 11, true));

  // Written before the refresh is requested, so that the pass it kicks finds the change.
  repo_->write("a.txt", "alpha\nbeta\npolledword\n");
  const auto reply = call("POST", "/api/r/demo/index/refresh");
  EXPECT_EQ(reply.body, R"({"full":false,"ok":true})");
  EXPECT_EQ(next_indexed(), indexed_frame(2, 11, 11, true));
  const std::regex kick("index kick[^\n]*slug=demo");
  EXPECT_TRUE(testing::eventually([&] { return std::regex_search(server_->log(), kick); }))
      << server_->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM repo_file_fts WHERE repo_file_fts MATCH '\"polledword\"'"),
            "1\n");
}

// A server started over an index file whose pages behind a valid header are
// damaged (the file opens; the tables named are garbage). Whatever meets the
// damage first rebuilds the file: a read route answers a 503 to retry, the
// opening of the repository (which reads the state row) goes on. The same
// request then succeeds, health lists nothing, and with indexing on the
// indexer fills the fresh file again, so the search finds contents.
TEST(IndexDamage, AReadThatMeetsDamageRebuildsTheIndexAndItHeals) {
  testing::use_fixture_git_environment();
  struct Case {
    const char* route;
    std::vector<std::string> damaged;
    bool indexing;
    bool met_by_route;  // else by the repository's opening
  };
  // The damaged repo_file and repo_index_state cases run with indexing off. An indexer pass reads
  // the same tables and could meet the damage before the step under test does.
  const std::vector<Case> cases = {
      // An unchanged tree: the indexer's passes never touch the full-text pages.
      {"/api/r/demo/search?q=alphaword", {"repo_file_fts_data", "repo_file_fts_idx"}, true, true},
      {"/api/r/demo/files", {"repo_file"}, false, true},
      {"/api/r/demo/search?q=alphaword", {"repo_file"}, false, true},
      {"/api/r/demo/index", {"repo_index_state"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " over " + c.damaged.front());
    testing::TempDir dir;
    // Both servers of a case use these paths, so the second one opens the files that the first one
    // left behind.
    const std::vector<std::string> env = {
        "VELDMARK_CODE_ROOT=" + (dir / "code").string(),
        "VELDMARK_DB_PATH=" + (dir / "data/veld-mark.db").string(),
        "VELDMARK_INDEX_DB_PATH=" + (dir / "data/index.db").string(),
        "VELDMARK_LOG=veld_mark=info"};
    testing::GitRepo repo(dir / "code/demo");
    repo.write("a.txt", "alphaword here\n");
    repo.write("b.txt", "beta\n");
    repo.commit_all("first");
    auto call = [](const testing::ServerProcess& server, const std::string& target) {
      return testing::exchange(server.port(), testing::request_text("GET", target, {}, {}));
    };
    // Polls until both files are indexed. The reply may not be the state object yet, and value()
    // throws on anything but an object, hence the tolerant parse and the is_object() test ahead of
    // it.
    auto indexed = [&](const testing::ServerProcess& server) {
      return testing::eventually([&] {
        const auto r = call(server, "/api/r/demo/index");
        const auto s = nlohmann::json::parse(r.body, nullptr, false);
        return r.status == 200 && s.is_object() && s.value("first_scan_done", false) &&
               s["files_indexed"] == 2;
      });
    };
    {
      // The enclosing block stops this server before its index file is damaged. The repository
      // stays registered, so the second server finds it without another POST.
      testing::ServerProcess first(env);
      ASSERT_NE(first.port(), 0) << first.log();
      const auto added = testing::exchange(
          first.port(),
          testing::request_text("POST", "/api/repos", {"content-type: application/json"},
                                std::string(R"({"rel_path":"demo"})")));
      ASSERT_EQ(added.status, 200) << added.body;
      ASSERT_TRUE(indexed(first)) << first.log();
    }
    testing::damage_roots(dir / "data/index.db", c.damaged);

    std::vector<std::string> second_env = env;
    if (!c.indexing) second_env.push_back("VELDMARK_INDEX_ENABLED=false");
    testing::ServerProcess second(second_env);
    ASSERT_NE(second.port(), 0) << second.log();
    // In the last case the damage is met while the repository opens. Waiting for "ready" puts that
    // rebuild behind us, so the first request to the route has a definite expected status.
    ASSERT_TRUE(testing::eventually([&] {
      return call(second, "/api/repos").body.find(R"("availability":{"state":"ready"})") !=
             std::string::npos;
    })) << second.log();
    const auto damaged = call(second, c.route);
    if (c.met_by_route) {
      EXPECT_EQ(damaged.status, 503) << damaged.body;
      EXPECT_EQ(damaged.body,
                R"({"detail":"repo busy: the code index was damaged and is being rebuilt",)"
                R"("kind":"busy"})");
    } else {
      EXPECT_EQ(damaged.status, 200) << damaged.body;
    }
    EXPECT_NE(second.log().find("rebuilding corrupt index database"), std::string::npos)
        << second.log();
    // The reason must already be gone by the time the failed request has been answered and health
    // is asked.
    const auto health = nlohmann::json::parse(call(second, "/api/health").body);
    EXPECT_EQ(health["degraded"], nlohmann::json::array()) << health.dump();
    // Succeeds even with indexing off, where nothing refills the fresh file: an empty index is a
    // valid answer, a damaged one is not.
    const auto again = call(second, c.route);
    EXPECT_EQ(again.status, 200) << again.body;
    if (c.indexing) {
      // A 200 alone could come from the empty index, so wait for the refill and then expect the
      // single "alphaword" in a.txt to be found.
      ASSERT_TRUE(indexed(second)) << second.log();
      const auto found = nlohmann::json::parse(call(second, c.route).body);
      ASSERT_EQ(found["files"].size(), 1u) << found.dump();
      EXPECT_EQ(found["files"][0]["path"], "a.txt");
      EXPECT_EQ(found["files"][0]["total"], 1);
      EXPECT_FALSE(found.contains("hint")) << found.dump();
    }
  }
}

}  // namespace
}  // namespace qm::api

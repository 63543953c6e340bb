// Branch deletion over real HTTP on real checkouts with local bare repositories
// as remotes: what is pushed (exactly the named local branch, to the chosen
// remote), what is refused before any git work, what the server forgets, that a
// client that leaves stops neither push nor deletion, and pushes over a real
// sshd on loopback (a new host key accepted, no prompt ever waited for).
#include "api/branches/branch_delete.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "repos/paths.h"
#include "support/child_gate.h"
#include "support/sshd_harness.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;
using Json = nlohmann::json;
using Reply = testing::HttpReply;

// Sets an environment variable until destroyed (for the children the server starts).
class ScopedEnv {
 public:
  // The name is kept as a pointer and must outlive the object, as the string literals used here
  // do. The environment belongs to the whole process, so the value also holds for the server
  // running in it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left as an empty string. Several of
  // these in one scope are undone in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kPushedToOrigin = R"({"ok":true,"pushed":true,"remote":"origin"})";

// Each test starts with feature one commit ahead of main and other at main's tip. Tests then
// compare three places after a request: the local branches, the refs in the bare remotes, and the
// server's database rows.
class BranchDelete : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    GitRepo demo(code() / "demo");
    demo.write("a.txt", "one\n");
    demo.commit_all("first");
    demo.git("checkout -q -b feature");
    demo.write("f.txt", "feature\n");
    // The tip is remembered because, after a successful deletion, the local branch can no longer
    // be asked for it.
    feature_tip_ = demo.commit_all("feature work");
    demo.git("checkout -q main");
    demo.git("branch other");
    repo_.emplace(demo);
    origin_ = bare("origin.git");
    demo.git("remote add origin " + shell_quote(origin_.string()));
    // Only main is pushed. Finding feature in the remote later therefore proves that the server
    // pushed it.
    demo.git("push -q origin main");
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
    // Reading the events also empties the list, so tests see only what their own requests send.
    sent_events();
  }

  GitRepo& demo() { return *repo_; }
  // A bare repository outside the code folder.
  std::filesystem::path bare(const std::string& name) {
    const auto path = s_.dir().path() / "remotes" / name;
    testing::run_shell_ok("git init -q --bare " + shell_quote(path.string()));
    return path;
  }
  // One line per ref, the object id before the full name, so a test can search for a tip together
  // with its branch or compare whole snapshots. A repository without refs gives an empty string.
  static std::string refs_of(const std::filesystem::path& git_dir) {
    return testing::run_shell_ok("git --git-dir=" + shell_quote(git_dir.string()) +
                                 " for-each-ref --format='%(objectname) %(refname)'");
  }
  // The names are read into a string before the first removal, so removing remotes does not
  // disturb the loop.
  void remove_remotes() {
    std::istringstream names(demo().git("remote"));
    for (std::string name; std::getline(names, name);)
      if (!name.empty()) demo().git("remote remove " + name);
  }
  // The full ref name keeps a tag or a remote-tracking branch of the same name from counting. The
  // exit code is the answer, so the variant that tolerates a failing git is used.
  bool has_branch(const std::string& branch) {
    return demo().try_git("show-ref --verify --quiet refs/heads/" + branch).exit_code == 0;
  }
  Reply remove(Json body) { return call("POST", "/api/r/demo/branch/delete", body.dump()); }
  // Leaves "push" out of the body, which the server treats as a request to push.
  Reply remove_branch(const std::string& branch) { return remove(Json{{"branch", branch}}); }
  // This JSON type sorts its keys, so detail comes before kind and the text can be compared with
  // the reply byte for byte.
  static std::string error_body(const std::string& detail, const std::string& kind) {
    return Json{{"detail", detail}, {"kind", kind}}.dump();
  }
  // A counter on the repository's row; the tests expect it to rise when a deletion removes a
  // section membership.
  std::string revision() {
    return sql_value("SELECT section_revision FROM repo WHERE slug = 'demo'");
  }
  // The section goes into the SQL as written: pass 'archive' with its quotes for a name, or a bare
  // NULL for a branch moved out of its section.
  void organise(const std::string& branch, const char* section) {
    sql("INSERT INTO branch_section_member SELECT id, '" + branch + "', " + section +
        " FROM repo WHERE slug = 'demo'");
  }
  void touch(const std::string& branch) {
    sql("INSERT INTO branch_activity SELECT id, '" + branch + "', 5 FROM repo WHERE slug = 'demo'");
  }
  // Gives activity rows, a slash, then section rows: "1/0" is a branch with recorded activity and
  // no section membership.
  std::string rows_of(const std::string& branch) {
    return sql_value("SELECT (SELECT count(*) FROM branch_activity WHERE branch = '" + branch +
                     "') || '/' || (SELECT count(*) FROM branch_section_member WHERE branch = '" +
                     branch + "')");
  }

  std::optional<GitRepo> repo_;
  std::filesystem::path origin_;
  std::string feature_tip_;
};

TEST_F(BranchDelete, PushesExactlyTheBranchThenDeletesItAndForgetsItsRows) {
  organise("feature", "'archive'");
  touch("feature");
  touch("other");
  const Reply reply = remove_branch("feature");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, kPushedToOrigin);
  // The pushed branch must be at the very commit feature had. The shell helper keeps the output's
  // final newline, hence the one appended.
  EXPECT_EQ(testing::run_shell_ok("git --git-dir=" + shell_quote(origin_.string()) +
                                  " rev-parse refs/heads/feature"),
            feature_tip_ + "\n");
  EXPECT_FALSE(has_branch("feature"));
  EXPECT_EQ(rows_of("feature"), "0/0");
  // The activity of a branch that was not named stays.
  EXPECT_EQ(rows_of("other"), "1/0");
  EXPECT_EQ(revision(), "1");
  EXPECT_EQ(sent_events(), std::vector<std::string>{});

  // A recorded move out (a NULL section) counts as a membership; no row, no change.
  organise("other", "NULL");
  // With push turned off the reply names no remote, though origin is configured.
  EXPECT_EQ(remove(Json{{"branch", "other"}, {"push", false}}).body,
            R"({"ok":true,"pushed":false,"remote":null})");
  EXPECT_EQ(revision(), "2");
  demo().git("branch third");
  // This branch has no section row, so deleting it leaves the revision at 2.
  EXPECT_EQ(remove(Json{{"branch", "third"}, {"push", false}}).status, 200);
  EXPECT_EQ(revision(), "2");
  // Neither branch deleted without a push may appear in origin.
  EXPECT_EQ(refs_of(origin_).find("other"), std::string::npos);
  EXPECT_EQ(refs_of(origin_).find("third"), std::string::npos);
}

// In the first case origin is added second and still wins. In the second, a comes first both in
// the order of adding and by name.
TEST_F(BranchDelete, TheRemoteIsOriginAmongSeveralElseTheFirst) {
  struct Case {
    std::vector<std::string> remotes;
    std::string chosen;
  } cases[] = {{{"upstream", "origin"}, "origin"}, {{"a", "b"}, "a"}, {{"fork"}, "fork"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    remove_remotes();
    std::map<std::string, std::filesystem::path> dirs;
    for (const auto& name : c.remotes) {
      dirs[name] = bare(name + std::to_string(n) + ".git");
      demo().git("remote add " + name + " " + shell_quote(dirs[name].string()));
    }
    // The number goes up here, after the remotes of this round have used it: round one has
    // upstream0.git, origin0.git and branch x0. Fresh names keep one round's bare repositories
    // from answering for the next.
    const std::string branch = "x" + std::to_string(n++);
    demo().git("branch " + branch);
    const Reply reply = remove_branch(branch);
    EXPECT_EQ(reply.body, Json({{"ok", true}, {"pushed", true}, {"remote", c.chosen}}).dump());
    // Checked both ways: the chosen remote must have the branch and each of the others must not.
    for (const auto& [name, dir] : dirs)
      EXPECT_EQ(refs_of(dir).find(branch) != std::string::npos, name == c.chosen) << name;
  }

  remove_remotes();
  const Reply none = remove_branch("feature");
  // The default request asks for a push, so without a remote it fails and the local branch stays.
  EXPECT_EQ(none.body, error_body("no remotes configured", "git"));
  EXPECT_TRUE(has_branch("feature"));
}

TEST_F(BranchDelete, RefusalsComeBeforeAnyGitWork) {
  // Taken before the requests and compared after them, so a push of any ref to origin would show,
  // even one to an unexpected name.
  const std::string before = refs_of(origin_);
  organise("feature", "'archive'");
  struct Case {
    Json body;
    std::string detail;
  } cases[] = {
      {Json{{"branch", "main"}}, "refusing to delete the default branch"},
      // The refspecs a bare name would be: delete, force, write elsewhere, other things.
      {Json{{"branch", ":main"}}, "no such branch ':main'"},
      {Json{{"branch", "+feature"}}, "no such branch '+feature'"},
      {Json{{"branch", "feature:main"}}, "no such branch 'feature:main'"},
      {Json{{"branch", "HEAD"}}, "no such branch 'HEAD'"},
      {Json{{"branch", "v1"}}, "no such branch 'v1'"},
      {Json{{"branch", "--all"}}, "no such branch '--all'"},
      {Json{{"branch", "gone"}, {"push", false}}, "no such branch 'gone'"},
  };
  // The tag exists by the time the requests run, so refusing v1 shows that a name must be a local
  // branch and not just something git can resolve.
  demo().git("tag v1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply reply = remove(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(c.detail, "bad_request"));
  }
  EXPECT_EQ(refs_of(origin_), before);

  // The checkout moved after the poller's last sample: HEAD is read afresh.
  demo().git("checkout -q feature");
  EXPECT_EQ(remove_branch("feature").body,
            error_body("refusing to delete the currently checked-out branch", "bad_request"));
  // feature is now both checked out and the default. The message changes, so the default-branch
  // check comes before the checked-out one.
  repo_of("demo")->set_default_branch("feature");
  EXPECT_EQ(remove_branch("feature").body,
            error_body("refusing to delete the default branch", "bad_request"));
  EXPECT_EQ(refs_of(origin_), before);
  EXPECT_TRUE(has_branch("feature"));
  // The section membership survives the refusals, and the revision has not moved.
  EXPECT_EQ(rows_of("feature"), "0/1");
  EXPECT_EQ(revision(), "0");

  // A missing branch or a push that is not a boolean is a malformed body and gives 422, apart from
  // the 400 for a well-formed request that is refused.
  EXPECT_EQ(call("POST", "/api/r/demo/branch/delete", R"({"push":true})").status, 422);
  EXPECT_EQ(call("POST", "/api/r/demo/branch/delete", R"({"branch":"x","push":"yes"})").status,
            422);
  EXPECT_EQ(call("POST", "/api/r/nope/branch/delete", R"({"branch":"x"})").body,
            error_body("no such repo 'nope'", "not_found"));
}

TEST_F(BranchDelete, ARepositoryCopiedFromAnSshSourceIsRefused) {
  // A real repository is built at the path the server computes for source 2. It has a feature
  // branch, so the refusal cannot be mistaken for a missing one.
  const auto path = qm::repos::local_path(*state()->config, 2, "mirror");
  GitRepo mirror(path);
  mirror.write("m.txt", "m\n");
  mirror.commit_all("m");
  mirror.git("branch feature");
  // The state is put together by hand and placed straight in the server's map, so no copy over SSH
  // is needed.
  state::RepoState::Init init;
  init.slug = "mirror";
  init.name = "mirror";
  init.rel_path = "mirror";
  init.path = path;
  init.id = 99;
  init.source_id = 2;
  auto repo = std::make_shared<state::RepoState>(std::move(init));
  // Published as ready before the insert, so the refusal is not about an unavailable repository.
  repo->publish_status(state::RepoAvailability::ready());
  state()->repos.insert("mirror", repo);
  const Reply reply = call("POST", "/api/r/mirror/branch/delete", R"({"branch":"feature"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("branch deletion is unavailable for cached SSH repositories",
                                   "bad_request"));
  EXPECT_TRUE(mirror.try_git("show-ref --verify --quiet refs/heads/feature").exit_code == 0);
}

// The main checkout's HEAD is on main, so the early check lets feature pass. The push then
// succeeds, and git itself refuses to delete a branch that another worktree has checked out.
TEST_F(BranchDelete, ABranchCheckedOutInALinkedWorktreeIsPushedThenGitRefuses) {
  organise("feature", "'archive'");
  demo().git("worktree add -q " + shell_quote((code() / "demo-wt").string()) + " feature");
  const Reply reply = remove_branch("feature");
  EXPECT_EQ(reply.status, 400);
  const std::string detail = Json::parse(reply.body)["detail"];
  // The wording is git's own, so the test looks for the branch name only, and for the absence of
  // the push prefix.
  EXPECT_NE(detail.find("feature"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("push failed"), std::string::npos) << detail;
  EXPECT_NE(refs_of(origin_).find(feature_tip_ + " refs/heads/feature"), std::string::npos);
  EXPECT_TRUE(has_branch("feature"));
  // The rows are forgotten only after git has deleted the branch, so they are still here.
  EXPECT_EQ(rows_of("feature"), "0/1");
}

TEST_F(BranchDelete, AFailedPushDeletesNothing) {
  // The remote refuses: its copy of feature moved on.
  GitRepo elsewhere(s_.dir().path() / "elsewhere");
  elsewhere.git("remote add origin " + shell_quote(origin_.string()));
  elsewhere.git("fetch -q origin");
  elsewhere.git("checkout -q -b feature origin/main");
  elsewhere.write("x.txt", "other history\n");
  elsewhere.commit_all("other");
  elsewhere.git("push -q origin feature");
  organise("feature", "'archive'");
  const Reply reply = remove_branch("feature");
  EXPECT_EQ(reply.status, 400);
  const std::string detail = Json::parse(reply.body)["detail"];
  // rfind from position 0 finds only a match at the start, so this is a prefix test.
  EXPECT_EQ(detail.rfind("push failed, branch not deleted: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("rejected"), std::string::npos) << detail;
  EXPECT_TRUE(has_branch("feature"));
  EXPECT_EQ(rows_of("feature"), "0/1");
}

TEST_F(BranchDelete, AClientThatLeavesStopsNeitherThePushNorTheDeletion) {
  // The push is held in its hook until the client has gone and the server
  // has answered a later request: the client's leaving is behind it then.
  const auto started = s_.dir().path() / "hook-started";
  // The gate keeps the hook waiting until the test opens it, and git sends nothing to the remote
  // until its pre-push hook has returned.
  testing::ChildGate gate;
  testing::write_file(
      demo().path() / ".git/hooks/pre-push",
      "#!/bin/sh\ntouch " + shell_quote(started.string()) + "\n" + gate.wait_command() + "\n");
  // git skips a hook that is not executable; the push would then run without waiting.
  testing::run_shell_ok("chmod +x " +
                        shell_quote((demo().path() / ".git/hooks/pre-push").string()));
  {
    testing::HttpConnection client(s_.port());
    const std::string body = R"({"branch":"feature"})";
    client.send(testing::request_text("POST", "/api/r/demo/branch/delete",
                                      {"content-type: application/json"}, body));
    // The client closes only once the hook has left its file, so the push is known to be under
    // way. Closing earlier could drop the request before any work began.
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));
    client.close();
  }
  EXPECT_EQ(testing::exchange(s_.port(), testing::request_text("GET", "/api/health")).status, 200);
  EXPECT_TRUE(has_branch("feature")) << "deleted before its push ended";
  gate.open();
  // Nobody is left to receive the reply, so the end is seen by polling. The remote can be read
  // straight after, because the branch is deleted only once the push has ended.
  EXPECT_TRUE(testing::eventually([&] { return !has_branch("feature"); }));
  EXPECT_NE(refs_of(origin_).find(feature_tip_ + " refs/heads/feature"), std::string::npos)
      << refs_of(origin_);
}

// Adds an sshd and an empty bare repository behind it to the same demo checkout.
class BranchDeleteOverSsh : public BranchDelete {
 protected:
  void SetUp() override {
    BranchDelete::SetUp();
    // Without an installed sshd harness_ stays null, so a test must run QM_REQUIRE_SSHD() before
    // it touches harness_ or remote_.
    if (!testing::sshd_installed()) return;
    harness_ = std::make_unique<testing::SshdHarness>();
    remote_ = harness_->scratch() / "pushed.git";
    testing::run_shell_ok("git init -q --bare " + shell_quote(remote_.string()));
  }
  // The host is an alias from the harness's ssh configuration. It replaces the local origin of the
  // base fixture, so a push can only go over ssh.
  void use_remote(const std::string& host) {
    remove_remotes();
    demo().git("remote add origin " + shell_quote(host + ":" + remote_.string()));
  }
  std::unique_ptr<testing::SshdHarness> harness_;
  std::filesystem::path remote_;
};

TEST_F(BranchDeleteOverSsh, AnUnknownHostKeyIsAcceptedAndRecorded) {
  QM_REQUIRE_SSHD();
  const auto known = harness_->folder() / "known_hosts_new";
  // The file must start empty, or the entry found after the push would prove nothing.
  ASSERT_EQ(testing::read_file(known), "");
  use_remote("qm-newkey");
  const Reply reply = remove_branch("feature");
  EXPECT_EQ(reply.body, kPushedToOrigin);
  EXPECT_NE(refs_of(remote_).find(feature_tip_ + " refs/heads/feature"), std::string::npos);
  EXPECT_NE(testing::read_file(known).find("qm-sshd"), std::string::npos);
  EXPECT_FALSE(has_branch("feature"));
}

TEST_F(BranchDeleteOverSsh, AKeyThatWantsItsPassphraseFailsWithoutAsking) {
  QM_REQUIRE_SSHD();
  const auto dir = harness_->folder();
  testing::run_shell_ok("ssh-keygen -q -t ed25519 -N secret-phrase -C phrase -f " +
                        shell_quote((dir / "phrase_key").string()));
  // The server side accepts this key, so the passphrase is the only thing between the push and
  // success.
  testing::run_shell_ok("cat " + shell_quote((dir / "phrase_key.pub").string()) + " >> " +
                        shell_quote((dir / "authorized_keys").string()));
  // The qm-ok alias with the passphrase key.
  const std::string config = testing::read_file(dir / "ssh_config");
  // Cuts out the alias's block, from its header to the next one. The search starts one character
  // on so as not to find the same header. If the block is the last, find returns npos and substr
  // takes the rest of the file.
  const auto start = config.find("Host qm-ok\n");
  const auto end = config.find("Host ", start + 1);
  std::string alias = config.substr(start, end - start);
  alias.replace(0, std::string("Host qm-ok").size(), "Host qm-phrase");
  // Only the key path differs from the working alias, so a failure points to the passphrase and
  // not to the host or port.
  alias.replace(alias.find((dir / "client_key").string()), (dir / "client_key").string().size(),
                (dir / "phrase_key").string());
  testing::write_file(dir / "ssh_config", config + alias);
  // Anything that asks for the passphrase gets it, and leaves a mark.
  const auto asked = dir / "asked";
  testing::write_file(dir / "askpass",
                      "#!/bin/sh\ntouch " + shell_quote(asked.string()) + "\necho secret-phrase\n");
  testing::run_shell_ok("chmod +x " + shell_quote((dir / "askpass").string()));
  // "force" makes ssh use the helper even when there is a terminal, and DISPLAY serves versions
  // that look for it first. The guards also restore all three variables when an assertion ends the
  // test early.
  ScopedEnv askpass("SSH_ASKPASS", (dir / "askpass").string());
  ScopedEnv require("SSH_ASKPASS_REQUIRE", "force");
  ScopedEnv display("DISPLAY", ":0");

  use_remote("qm-phrase");
  const Reply reply = remove_branch("feature");
  EXPECT_EQ(reply.status, 400);
  const std::string detail = Json::parse(reply.body)["detail"];
  EXPECT_EQ(detail.rfind("push failed, branch not deleted: ", 0), 0u) << detail;
  // The helper would have supplied the right passphrase and let the push through. No mark and an
  // empty remote show that it never ran.
  EXPECT_FALSE(std::filesystem::exists(asked));
  EXPECT_TRUE(has_branch("feature"));
  EXPECT_EQ(refs_of(remote_), "");
}

}  // namespace
}  // namespace qm::api

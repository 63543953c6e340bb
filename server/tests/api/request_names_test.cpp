// Names that reach git, over real HTTP on one real checkout: a NUL byte (or a
// line break where git reads names line by line) in a branch, path, revision,
// view key or worktree is refused with the route's own words before anything is
// written or any git runs with a cut name; an absolute worktree value is an
// unknown worktree, even when it names one inside the code folder; and every
// route of the table that takes such a name is probed, so a new route cannot
// take one unchecked.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "api/routes.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using Json = nlohmann::json;
using Reply = testing::HttpReply;

// Query text for any bytes: everything but unreserved characters percent-encoded.
std::string encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

// One request and the refusal it must get.
struct Probe {
  std::string method;
  std::string target;  // below /api/r/n unless it begins with "/api"
  std::optional<Json> body;
  int status;
  std::string detail;
};

class RequestNames : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "one\n");
    repo_.write("f.c", "int x;\n");
    repo_.write("src/a.txt", "alpha\nbeta\n");
    repo_.write("odd\nname.txt", "odd\n");
    main_ = repo_.commit_all("first");
    repo_.git("branch feature");
    repo_.git("worktree add -q ../n-wt -b side");
    // Neither main nor feature is checked out, so git itself would delete either.
    repo_.git("checkout -q -b work");
    ASSERT_EQ(add("n"), "n");
    ASSERT_TRUE(becomes_ready("n"));
  }

  Reply send(const Probe& p) {
    const std::string target = p.target.starts_with("/api") ? p.target : "/api/r/n" + p.target;
    return call(p.method, target, p.body ? std::optional(p.body->dump()) : std::nullopt);
  }

  // The probe is answered with its refusal as a handler error body.
  void expect_refused(const Probe& p) {
    const Reply reply = send(p);
    const std::string what = p.method + " " + encoded(p.target) +
                             (p.body ? " " + encoded(p.body->dump()) : std::string());
    ASSERT_EQ(reply.status, p.status) << what << ": " << reply.body;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body.at("detail").get<std::string>(), p.detail) << what;
    EXPECT_EQ(body.at("kind").get<std::string>(), p.status == 404 ? "not_found" : "bad_request")
        << what;
  }

  bool has_branch(const std::string& name) {
    return repo_.try_git("rev-parse -q --verify refs/heads/" + name).exit_code == 0;
  }

  GitRepo repo_{code() / "n"};
  std::string main_;
};

std::string no_such_branch(const std::string& name) { return "no such branch '" + name + "'"; }
constexpr const char* kBadPath = "path must be a relative repository file path";

TEST_F(RequestNames, NulInANameIsRefusedBeforeAnyWrite) {
  const std::string main_x = with_nul("main", "x");
  const std::string feature_x = with_nul("feature", "anything");
  const std::string default_x = with_nul("feature", "x");
  const std::string comment_file = with_nul("src/a.txt", "zzz");
  const Probe probes[] = {
      // Git would have read "main" and "feature": the default branch, refused
      // by name, and another branch.
      {"POST", "/branch/delete", Json{{"branch", main_x}, {"push", false}}, 400,
       no_such_branch(main_x)},
      {"POST", "/branch/delete", Json{{"branch", feature_x}, {"push", false}}, 400,
       no_such_branch(feature_x)},
      {"PUT", "/api/repos/n/default-branch", Json{{"branch", default_x}}, 400,
       no_such_branch(default_x)},
      // Views of the cut name.
      {"GET",
       "/diff?kind=branch&key=" + encoded(default_x),
       {},
       400,
       "unknown view key '" + default_x + "'"},
      {"GET",
       "/diff?kind=tree&key=" + encoded("branch:" + default_x),
       {},
       400,
       "unknown view key 'branch:" + default_x + "'"},
      {"GET",
       "/diff?kind=commit&key=" + main_ + "&branch=" + encoded(default_x),
       {},
       400,
       no_such_branch(default_x)},
      {"GET",
       "/comments?kind=branch&key=" + encoded(default_x),
       {},
       400,
       "unknown view key '" + default_x + "'"},
      {"POST", "/comments",
       Json{{"view", {{"kind", "branch"}, {"key", default_x}}},
            {"file", "a.txt"},
            {"side", "new"},
            {"line", 1},
            {"body", "why"}},
       400, "unknown view key '" + default_x + "'"},
      // Files of the cut name.
      {"GET", "/blob?path=" + encoded(with_nul("a.txt", "x")), {}, 400, kBadPath},
      {"GET", "/tags?path=" + encoded(with_nul("f.c", ".py")), {}, 400, kBadPath},
      {"POST", "/comments",
       Json{{"view", {{"kind", "branch"}, {"key", "main"}}},
            {"file", comment_file},
            {"side", "new"},
            {"line", 1},
            {"body", "why"}},
       400, "file must be a relative repository file path"},
      {"POST", "/reviews/submit",
       Json{{"view", {{"kind", "branch"}, {"key", "main"}}},
            {"author", "agent"},
            {"comments", Json::array({{{"file", comment_file}, {"line", 1}, {"body", "why"}}})}},
       400, "file must be a relative repository file path"},
  };
  for (const Probe& p : probes) expect_refused(p);

  EXPECT_TRUE(has_branch("main"));
  EXPECT_TRUE(has_branch("feature"));
  EXPECT_EQ(sql_value("SELECT default_branch_override FROM repo WHERE slug = 'n'"), "NULL");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM comment"), "0");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM review"), "0");

  // The same requests without the NUL do what they say: the refusals above were
  // the byte's, not the fixture's.
  EXPECT_EQ(call("GET", "/api/r/n/blob?path=a.txt").status, 200);
  EXPECT_EQ(call("POST", "/api/r/n/branch/delete", R"({"branch":"feature","push":false})").body,
            R"({"ok":true,"pushed":false,"remote":null})");
  EXPECT_FALSE(has_branch("feature"));
  EXPECT_EQ(call("POST", "/api/r/n/branch/delete", R"({"branch":"main","push":false})").body,
            R"({"detail":"refusing to delete the default branch","kind":"bad_request"})");
}

TEST_F(RequestNames, LineBreaksAreRefusedInRefNamesButNotInFilePaths) {
  const Probe probes[] = {
      {"GET",
       "/commits?branch=" + encoded("main\nfeature"),
       {},
       400,
       no_such_branch("main\nfeature")},
      {"GET", "/branch-base?branch=" + encoded("main\r"), {}, 400, no_such_branch("main\r")},
      {"GET", "/diff?kind=branch&key=" + encoded("main\n"), {}, 400, "unknown view key 'main\n'"},
      {"GET",
       "/working/stat?worktree=" + encoded("n-wt\n"),
       {},
       404,
       "no worktree 'n-wt\n' in this repo"},
  };
  for (const Probe& p : probes) expect_refused(p);
  // A line feed is a file name byte that git takes as an argument.
  const Reply blob =
      call("GET", "/api/r/n/blob?ref=" + main_ + "&path=" + encoded("odd\nname.txt"));
  EXPECT_EQ(blob.status, 200) << blob.body;
  EXPECT_EQ(Json::parse(blob.body).at("content"), "odd\n");
}

TEST_F(RequestNames, AbsoluteWorktreeValuesAreUnknownWorktrees) {
  const std::string relative = "n-wt";
  const std::string absolute = (code() / "n-wt").string();
  repo_.write("../n-wt/a.txt", "changed in the worktree\n");
  // The relative key names the worktree on every route.
  for (const std::string& target :
       {"/working/stat?worktree=" + relative, "/diff?kind=working&key=" + relative,
        "/blob?path=a.txt&worktree=" + relative}) {
    const Reply reply = call("GET", "/api/r/n" + target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  }
  // The absolute one, though it names the same folder inside the code folder,
  // never replaces the source root.
  for (const std::string& key : {absolute, absolute + "/", (code() / "n").string()}) {
    const std::string detail = "no worktree '" + key + "' in this repo";
    const Probe probes[] = {
        {"GET", "/working/stat?worktree=" + encoded(key), {}, 404, detail},
        {"GET", "/diff?kind=working&key=" + encoded(key), {}, 404, detail},
        {"GET", "/blob?path=a.txt&worktree=" + encoded(key), {}, 404, detail},
        {"GET", "/file/last-commit?path=a.txt&worktree=" + encoded(key), {}, 404, detail},
    };
    for (const Probe& p : probes) expect_refused(p);
  }
}

// Every route of the table, by method and pattern, with the probes of each name
// it takes. A route added without an entry here fails the test until its names
// (or that it has none) are stated.
TEST_F(RequestNames, EveryRouteThatTakesANameRefusesNul) {
  const std::string b = with_nul("main", "x");
  const std::string p = with_nul("a.txt", "x");
  const std::string id = with_nul("0123456789abcdef", "");
  const std::string wt = with_nul("n-wt", "");
  const std::string qb = encoded(b);
  const std::string qp = encoded(p);
  const std::string qid = encoded(id);
  const std::string key = "unknown view key '" + b + "'";
  const std::string rev = "rev must be a resolved object id";
  const std::string ref = "ref must be a resolved object id";
  const std::string commit = "commit must be a hexadecimal object ID";
  const std::string pinned = "head and base must be resolved object ids";
  const std::string no_wt = "no worktree '" + wt + "' in this repo";
  const Json view_b{{"kind", "branch"}, {"key", b}};
  const Json view_branch{{"kind", "commit"}, {"key", main_}, {"branch", b}};
  const Json file_comment{{"file", p}, {"line", 1}, {"body", "why"}};
  const std::string view_q = "kind=branch&key=" + qb;
  const std::string branch_q = "kind=commit&key=" + main_ + "&branch=" + qb;

  const std::map<std::string, std::vector<Probe>> named = {
      {"PUT /api/repos/{slug}/default-branch",
       {{"PUT", "/api/repos/n/default-branch", Json{{"branch", b}}, 400, no_such_branch(b)}}},
      // The registry's own rule for a folder relative to a source root.
      {"POST /api/repos",
       {{"POST", "/api/repos", Json{{"rel_path", with_nul("n", "")}}, 400,
         "rel_path must be a safe relative path without '.' or '..'"}}},
      // The source's own rules for an SSH host alias and a remote root.
      {"POST /api/sources",
       {{"POST", "/api/sources", Json{{"label", "l"}, {"ssh_host", b}, {"root", "/r"}}, 400,
         "ssh_host must be a native SSH host alias using only letters, digits, '.', '_' or '-'"},
        {"POST", "/api/sources", Json{{"label", "l"}, {"ssh_host", "h"}, {"root", "/" + b}}, 400,
         "root contains an invalid control character"}}},
      {"GET /api/r/{slug}/file/last-commit",
       {{"GET", "/file/last-commit?path=" + qp, {}, 400, kBadPath},
        {"GET", "/file/last-commit?path=a.txt&rev=" + qid, {}, 400, rev},
        {"GET", "/file/last-commit?path=a.txt&worktree=" + encoded(wt), {}, 404, no_wt}}},
      {"GET /api/r/{slug}/commits", {{"GET", "/commits?branch=" + qb, {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/commit", {{"GET", "/commit?sha=" + qid, {}, 400, commit}}},
      {"GET /api/r/{slug}/branch-base",
       {{"GET", "/branch-base?branch=" + qb, {}, 400, no_such_branch(b)}}},
      {"PUT /api/r/{slug}/branch-base",
       {{"PUT", "/branch-base", Json{{"branch", b}}, 400, no_such_branch(b)},
        {"PUT", "/branch-base", Json{{"branch", "feature"}, {"base", b}}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/branch-description",
       {{"GET", "/branch-description?branch=" + qb, {}, 400, no_such_branch(b)}}},
      {"PUT /api/r/{slug}/branch-description",
       {{"PUT", "/branch-description", Json{{"branch", b}, {"body", "x"}}, 400,
         no_such_branch(b)}}},
      {"POST /api/r/{slug}/branch/delete",
       {{"POST", "/branch/delete", Json{{"branch", b}, {"push", false}}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/working/stat",
       {{"GET", "/working/stat?worktree=" + encoded(wt), {}, 404, no_wt}}},
      {"POST /api/r/{slug}/branch-sections",
       {{"POST", "/branch-sections",
         Json{{"revision", 0}, {"op", "move"}, {"branches", Json::array({b})}, {"name", "s"}}, 400,
         no_such_branch(b)},
        {"POST", "/branch-sections",
         Json{{"revision", 0}, {"op", "restore"}, {"memberships", Json::object({{b, nullptr}})}},
         400, no_such_branch(b)}}},
      {"POST /api/r/{slug}/branch-sections/import",
       {{"POST", "/branch-sections/import",
         Json{{"client_id", "c"}, {"branches", Json::array({b})}}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/diff",
       {{"GET", "/diff?" + view_q, {}, 400, key},
        {"GET", "/diff?" + branch_q, {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/commit/preview",
       {{"GET", "/commit/preview?sha=" + qid, {}, 400, commit}}},
      {"GET /api/r/{slug}/preview",
       {{"GET",
         "/preview?kind=commit&key=" + main_ + "&path=" + qp + "&from=1&to=1",
         {},
         400,
         kBadPath},
        {"GET", "/preview?" + view_q + "&path=a.txt&from=1&to=1", {}, 400, key},
        {"GET", "/preview?" + branch_q + "&path=a.txt&from=1&to=1", {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/rows",
       {{"GET", "/rows?kind=commit&key=" + main_ + "&path=" + qp, {}, 400, kBadPath},
        {"GET", "/rows?path=a.txt&" + view_q, {}, 400, key},
        {"GET", "/rows?path=a.txt&kind=commit&key=" + main_ + "&head=" + qid, {}, 400, pinned},
        {"GET", "/rows?path=a.txt&kind=commit&key=" + main_ + "&base=" + qid, {}, 400, pinned}}},
      {"GET /api/r/{slug}/rows/full",
       {{"GET", "/rows/full?kind=commit&key=" + main_ + "&path=" + qp, {}, 400, kBadPath},
        {"GET", "/rows/full?path=a.txt&" + view_q, {}, 400, key}}},
      {"GET /api/r/{slug}/blob",
       {{"GET", "/blob?path=" + qp, {}, 400, kBadPath},
        {"GET", "/blob?path=a.txt&ref=" + qid, {}, 400, ref},
        {"GET", "/blob?path=a.txt&worktree=" + encoded(wt), {}, 404, no_wt}}},
      {"GET /api/r/{slug}/search",
       {{"GET", "/search?q=x&path=" + qp, {}, 400, kBadPath},
        {"GET", "/search?q=x&" + view_q, {}, 400, key},
        {"GET", "/search?q=x&" + branch_q, {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/tags",
       {{"GET", "/tags?path=" + qp, {}, 400, kBadPath},
        {"GET", "/tags?path=a.txt&" + view_q, {}, 400, key},
        {"GET", "/tags?path=a.txt&" + branch_q, {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/definition",
       {{"GET",
         "/definition?name=x&origin_path=" + qp,
         {},
         400,
         "origin_path must be a relative repository file path"},
        {"GET", "/definition?name=x&" + view_q, {}, 400, key},
        {"GET", "/definition?name=x&" + branch_q, {}, 400, no_such_branch(b)}}},
      {"GET /api/r/{slug}/references",
       {{"GET",
         "/references?name=x&origin_path=" + qp,
         {},
         400,
         "origin_path must be a relative repository file path"},
        {"GET", "/references?name=x&" + view_q, {}, 400, key}}},
      {"GET /api/r/{slug}/comments", {{"GET", "/comments?" + view_q, {}, 400, key}}},
      {"POST /api/r/{slug}/comments",
       {{"POST", "/comments",
         Json{{"view", view_b}, {"file", "a.txt"}, {"side", "new"}, {"body", "why"}}, 400, key},
        {"POST", "/comments",
         Json{{"view", view_branch}, {"file", "a.txt"}, {"side", "new"}, {"body", "why"}}, 400,
         no_such_branch(b)},
        {"POST", "/comments",
         Json{{"view", {{"kind", "branch"}, {"key", "main"}}},
              {"file", p},
              {"side", "new"},
              {"body", "why"}},
         400, "file must be a relative repository file path"}}},
      {"POST /api/r/{slug}/reviews", {{"POST", "/reviews", view_b, 400, key}}},
      {"POST /api/r/{slug}/reviews/submit",
       {{"POST", "/reviews/submit", Json{{"view", view_b}, {"author", "agent"}}, 400, key},
        {"POST", "/reviews/submit",
         Json{{"view", {{"kind", "branch"}, {"key", "main"}}},
              {"author", "agent"},
              {"comments", Json::array({file_comment})}},
         400, "file must be a relative repository file path"}}},
      {"POST /api/r/{slug}/reviews/{id}/comments",
       {{"POST", "/reviews/r1/comments",
         Json{{"author", "agent"}, {"comments", Json::array({file_comment})}}, 400,
         "file must be a relative repository file path"}}},
      {"POST /api/r/{slug}/reviews/from-comments",
       {{"POST", "/reviews/from-comments",
         Json{{"comment_ids", Json::array({"c1"})}, {"kind", "branch"}, {"key", b}}, 400, key}}},
      {"GET /api/r/{slug}/active-review",
       {{"GET", "/active-review?" + view_q, {}, 400, key},
        {"GET", "/active-review?" + branch_q, {}, 400, no_such_branch(b)}}},
      {"POST /api/r/{slug}/active-review", {{"POST", "/active-review", view_b, 400, key}}},
      {"POST /api/r/{slug}/active-review/set",
       {{"POST", "/active-review/set", Json{{"review_id", "r1"}, {"kind", "branch"}, {"key", b}},
         400, key}}},
      {"POST /api/r/{slug}/active-review/stop",
       {{"POST", "/active-review/stop", view_branch, 400, no_such_branch(b)}}},
  };
  // Routes whose path parameters, query and body hold no ref, branch, path,
  // worktree or remote name (slugs and row ids are looked up, never handed on).
  const std::set<std::string> nameless = {
      "GET /api/health",
      "GET /api/repos",
      "GET /api/repos/browse",
      "DELETE /api/repos/{slug}",
      "PATCH /api/repos/{slug}",
      "GET /api/sources/status",
      "DELETE /api/sources/{id}",
      "POST /api/sources/{id}/reconnect",
      "GET /api/sources/{id}/browse",
      "GET /api/docs/agents",
      "GET /api/docs/guide",
      "GET /api/workstreams/projects",
      "POST /api/workstreams/projects",
      "PATCH /api/workstreams/projects/{id}",
      "DELETE /api/workstreams/projects/{id}",
      "GET /api/workstreams/tickets",
      "POST /api/workstreams/tickets",
      "GET /api/workstreams/tickets/{id}",
      "PATCH /api/workstreams/tickets/{id}",
      "DELETE /api/workstreams/tickets/{id}",
      "POST /api/workstreams/tickets/{id}/entries",
      "POST /api/workstreams/tickets/{id}/status",
      "POST /api/workstreams/tickets/{id}/claim",
      "POST /api/workstreams/tickets/{id}/heartbeat",
      "POST /api/workstreams/tickets/{id}/release",
      "GET /api/workstreams/next",
      "POST /api/workstreams/artifacts",
      "GET /api/r/{slug}",
      "GET /api/r/{slug}/worktrees",
      "GET /api/r/{slug}/branches",
      "GET /api/r/{slug}/branch-sections",
      "GET /api/r/{slug}/files",
      "GET /api/r/{slug}/index",
      "GET /api/r/{slug}/stats",
      "POST /api/r/{slug}/index/refresh",
      "PATCH /api/r/{slug}/comments/{id}",
      "DELETE /api/r/{slug}/comments/{id}",
      "GET /api/r/{slug}/reviews",
      "POST /api/r/{slug}/reviews/merge",
      "GET /api/r/{slug}/reviews/{id}",
      "PATCH /api/r/{slug}/reviews/{id}",
      "POST /api/r/{slug}/reviews/{id}/messages",
      "POST /api/r/{slug}/reviews/{id}/respond",
      "GET /ws",
  };

  std::set<std::string> routes;
  const http::Router table = router(state());
  for (const auto& route : table.routes()) {
    routes.insert(std::string(boost::beast::http::to_string(route.method)) + " " + route.pattern);
  }
  for (const std::string& route : routes) {
    EXPECT_NE(named.contains(route), nameless.contains(route))
        << route << " must be listed exactly once, with its names or as nameless";
  }
  for (const auto& [route, probes] : named) {
    EXPECT_TRUE(routes.contains(route)) << route << " is not a route";
    EXPECT_FALSE(probes.empty()) << route;
    for (const Probe& probe : probes) expect_refused(probe);
  }
  for (const std::string& route : nameless) {
    EXPECT_TRUE(routes.contains(route)) << route << " is not a route";
  }
  // Nothing above changed the repository or wrote a row.
  EXPECT_TRUE(has_branch("main"));
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM comment"), "0");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM review"), "0");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM source"), "1");
}

}  // namespace
}  // namespace qm::api

// GET /api/r/{slug}/tags over real HTTP against a real repository: one small
// file per tag configuration with its exact reply, the replies that are empty
// rather than errors, and the failures of views (a path missing at a commit, a
// working view during a real rebase, a missing path parameter).
#include "api/tree/tree_tags.h"

#include <gtest/gtest.h>

#include <string>

#include "api/repo_writes_fixture.h"

namespace qm::api {
namespace {

using testing::GitRepo;

// Pins the tags endpoint's replies by sending HTTP queries to a repository built from a table of
// small source files. The fixture writes every row of the table plus a README, commits them,
// registers the repository and waits until it is ready; the commit id it keeps lets tests ask for
// the same file at that commit. Tests then edit the checkout freely, since a query without a kind,
// with kind=disk or with kind=working sees uncommitted content. Bodies are mostly compared whole,
// so key order, tag order and positions are all part of what is checked.
struct Golden {
  // Serves both as the file's location in the repository and as the query's path value, inserted
  // without escaping, so a new row needs a path that is valid in a URL as it stands. The
  // extension's case does not matter for the language: web/View.TSX is answered as typescript.
  const char* path;
  const char* source;
  // The complete body. Lines count from 1, columns from 0, and end_col is one past the name: in
  // "struct point" the name starts at column 7 and ends at 12. Since the match is exact, tags that
  // must not appear are checked too, such as one for the add(1, 2) call in src/main.c.
  const char* reply;
};

// One file per row of the configuration table, with the reply it must give.
const Golden kGolden[] = {
    {"src/main.c",
     "struct point { int x; };\n"
     "typedef int count_t;\n"
     "static int add(int a, int b) { return a + b; }\n"
     "int main(void) { return add(1, 2); }\n",
     R"({"tags":[{"name":"point","kind":"class","is_definition":true,"start_line":1,"end_line":1,"start_col":7,"end_col":12},)"
     R"({"name":"count_t","kind":"type","is_definition":true,"start_line":2,"end_line":2,"start_col":12,"end_col":19},)"
     R"({"name":"add","kind":"function","is_definition":true,"start_line":3,"end_line":3,"start_col":11,"end_col":14},)"
     R"({"name":"main","kind":"function","is_definition":true,"start_line":4,"end_line":4,"start_col":4,"end_col":8}],"lang":"c"})"},
    {"src/shape.cpp",
     "namespace geo {\n"
     "class Shape { public: double area() const; };\n"
     "double Shape::area() const { return 0; }\n"
     "}\n",
     R"({"tags":[{"name":"Shape","kind":"class","is_definition":true,"start_line":2,"end_line":2,"start_col":6,"end_col":11},)"
     R"({"name":"area","kind":"function","is_definition":true,"start_line":2,"end_line":2,"start_col":29,"end_col":33},)"
     R"({"name":"area","kind":"method","is_definition":true,"start_line":3,"end_line":3,"start_col":14,"end_col":18}],"lang":"cpp"})"},
    {"cmd/main.go",
     "package main\n\n"
     "type Server struct{ port int }\n\n"
     "func (s *Server) Start() error { return listen(s.port) }\n\n"
     "func main() { s := Server{}; s.Start() }\n",
     R"({"tags":[{"name":"Server","kind":"type","is_definition":true,"start_line":3,"end_line":3,"start_col":5,"end_col":11},)"
     R"({"name":"int","kind":"type","is_definition":false,"start_line":3,"end_line":3,"start_col":25,"end_col":28},)"
     R"({"name":"Server","kind":"type","is_definition":false,"start_line":5,"end_line":5,"start_col":9,"end_col":15},)"
     R"({"name":"Start","kind":"method","is_definition":true,"start_line":5,"end_line":5,"start_col":17,"end_col":22},)"
     R"({"name":"error","kind":"type","is_definition":false,"start_line":5,"end_line":5,"start_col":25,"end_col":30},)"
     R"({"name":"listen","kind":"call","is_definition":false,"start_line":5,"end_line":5,"start_col":40,"end_col":46},)"
     R"({"name":"main","kind":"function","is_definition":true,"start_line":7,"end_line":7,"start_col":5,"end_col":9},)"
     R"({"name":"Server","kind":"type","is_definition":false,"start_line":7,"end_line":7,"start_col":19,"end_col":25},)"
     R"({"name":"Start","kind":"call","is_definition":false,"start_line":7,"end_line":7,"start_col":31,"end_col":36}],"lang":"go"})"},
    {"src/App.java",
     "class App extends Base implements Runnable {\n"
     "  public void run() { helper.call(new Task()); }\n"
     "}\n"
     "interface Task {}\n",
     R"({"tags":[{"name":"App","kind":"class","is_definition":true,"start_line":1,"end_line":1,"start_col":6,"end_col":9},)"
     R"({"name":"Base","kind":"class","is_definition":false,"start_line":1,"end_line":1,"start_col":18,"end_col":22},)"
     R"({"name":"Runnable","kind":"implementation","is_definition":false,"start_line":1,"end_line":1,"start_col":34,"end_col":42},)"
     R"({"name":"run","kind":"method","is_definition":true,"start_line":2,"end_line":2,"start_col":14,"end_col":17},)"
     R"({"name":"call","kind":"call","is_definition":false,"start_line":2,"end_line":2,"start_col":29,"end_col":33},)"
     R"({"name":"Task","kind":"class","is_definition":false,"start_line":2,"end_line":2,"start_col":38,"end_col":42},)"
     R"({"name":"Task","kind":"interface","is_definition":true,"start_line":4,"end_line":4,"start_col":10,"end_col":14}],"lang":"java"})"},
    {"web/store.js",
     "const fs = require(\"fs\");\n"
     "class Store {\n"
     "  constructor() {}\n"
     "  load() { return fs.readFileSync(\"a\"); }\n"
     "}\n"
     "const s = new Store();\n"
     "s.load();\n",
     R"({"tags":[{"name":"Store","kind":"class","is_definition":true,"start_line":2,"end_line":2,"start_col":6,"end_col":11},)"
     R"({"name":"load","kind":"method","is_definition":true,"start_line":4,"end_line":4,"start_col":2,"end_col":6},)"
     R"({"name":"readFileSync","kind":"call","is_definition":false,"start_line":4,"end_line":4,"start_col":21,"end_col":33},)"
     R"({"name":"Store","kind":"class","is_definition":false,"start_line":6,"end_line":6,"start_col":14,"end_col":19},)"
     R"({"name":"load","kind":"call","is_definition":false,"start_line":7,"end_line":7,"start_col":2,"end_col":6}],"lang":"javascript"})"},
    {"tool/run.py",
     "import os\n\n"
     "class Runner:\n"
     "    def start(self):\n"
     "        os.path.join(\"a\", \"b\")\n\n"
     "LIMIT = 3\n"
     "Runner().start()\n",
     R"({"tags":[{"name":"Runner","kind":"class","is_definition":true,"start_line":3,"end_line":3,"start_col":6,"end_col":12},)"
     R"({"name":"start","kind":"function","is_definition":true,"start_line":4,"end_line":4,"start_col":8,"end_col":13},)"
     R"({"name":"join","kind":"call","is_definition":false,"start_line":5,"end_line":5,"start_col":16,"end_col":20},)"
     R"({"name":"LIMIT","kind":"constant","is_definition":true,"start_line":7,"end_line":7,"start_col":0,"end_col":5},)"
     R"({"name":"Runner","kind":"call","is_definition":false,"start_line":8,"end_line":8,"start_col":0,"end_col":6},)"
     R"({"name":"start","kind":"call","is_definition":false,"start_line":8,"end_line":8,"start_col":9,"end_col":14}],"lang":"python"})"},
    {"lib/greeter.rb",
     "module Greeting\n"
     "  class Greeter\n"
     "    def hello(name)\n"
     "      puts name\n"
     "    end\n"
     "  end\n"
     "end\n",
     R"({"tags":[{"name":"Greeting","kind":"module","is_definition":true,"start_line":1,"end_line":1,"start_col":7,"end_col":15},)"
     R"({"name":"Greeter","kind":"class","is_definition":true,"start_line":2,"end_line":2,"start_col":8,"end_col":15},)"
     R"({"name":"hello","kind":"method","is_definition":true,"start_line":3,"end_line":3,"start_col":8,"end_col":13},)"
     R"({"name":"puts","kind":"call","is_definition":false,"start_line":4,"end_line":4,"start_col":6,"end_col":10}],"lang":"ruby"})"},
    {"src/lib.rs",
     "pub struct Config;\n"
     "impl Config {\n"
     "    pub fn load() -> Self { Config }\n"
     "}\n"
     "pub fn run() { Config::load(); println!(\"x\"); }\n",
     R"({"tags":[{"name":"Config","kind":"class","is_definition":true,"start_line":1,"end_line":1,"start_col":11,"end_col":17},)"
     R"({"name":"Config","kind":"implementation","is_definition":false,"start_line":2,"end_line":2,"start_col":5,"end_col":11},)"
     R"({"name":"load","kind":"method","is_definition":true,"start_line":3,"end_line":3,"start_col":11,"end_col":15},)"
     R"({"name":"run","kind":"function","is_definition":true,"start_line":5,"end_line":5,"start_col":7,"end_col":10},)"
     R"({"name":"println","kind":"call","is_definition":false,"start_line":5,"end_line":5,"start_col":31,"end_col":38}],"lang":"rust"})"},
    {"web/api.ts",
     "function plain() {}\n"
     "interface Point { x: number; move(dx: number): void; }\n"
     "const p: Point = make();\n",
     R"({"tags":[{"name":"Point","kind":"interface","is_definition":true,"start_line":2,"end_line":2,"start_col":10,"end_col":15},)"
     R"({"name":"move","kind":"method","is_definition":true,"start_line":2,"end_line":2,"start_col":29,"end_col":33},)"
     R"({"name":"Point","kind":"type","is_definition":false,"start_line":3,"end_line":3,"start_col":9,"end_col":14}],"lang":"typescript"})"},
    {"web/View.TSX",
     "interface Props { title: string }\n"
     "const View = (p: Props) => <div className=\"v\">{p.title}</div>;\n",
     R"({"tags":[{"name":"Props","kind":"interface","is_definition":true,"start_line":1,"end_line":1,"start_col":10,"end_col":15},)"
     R"({"name":"Props","kind":"type","is_definition":false,"start_line":2,"end_line":2,"start_col":17,"end_col":22}],"lang":"typescript"})"},
};

// GoogleTest builds a new fixture object for each test, so the repository and commit id set up
// here are not handed from one test to the next.
class TagsApi : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    // The rows have to be written before the commit below, because the golden test reads each of
    // them a second time at that commit.
    for (const Golden& g : kGolden) repo_.write(g.path, g.source);
    repo_.write("README.md", "# Notes\n");
    first_ = repo_.commit_all("first");
    // The slug equals the folder name under code(). A fatal failure here or in the next check
    // makes GoogleTest skip the test body, so no query runs against a repository that was not
    // added or is not ready.
    ASSERT_EQ(add("api"), "api");
    ASSERT_TRUE(becomes_ready("api"));
  }

  testing::HttpReply get(const std::string& query) {
    // The second "api" in the route is this repository's slug, not part of the prefix. The query
    // is appended as given, so a caller does its own percent-encoding.
    return call("GET", "/api/r/api/tags?" + query);
  }

  // Initialized before SetUp runs, in the constructor, which works because the base class that
  // provides code() is constructed first.
  GitRepo repo_{code() / "api"};
  // Empty until SetUp has committed; tests append it as the key of a commit view.
  std::string first_;
};

TEST_F(TagsApi, EveryConfigurationGivesItsGoldenReply) {
  // SCOPED_TRACE names the row in a failure message, and the EXPECT checks let the remaining rows
  // run after one fails.
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.path);
    const auto reply = get(std::string("path=") + g.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, g.reply);
    // The same file read at the commit gives the same tags.
    const auto at_commit = get(std::string("path=") + g.path + "&kind=commit&key=" + first_);
    EXPECT_EQ(at_commit.body, g.reply);
  }
}

// The language comes from the path alone: missing.rs is still "rust" though no such file exists,
// while the directory src and the path ../x give null.
TEST_F(TagsApi, FilesWithoutTagsAnswerAnEmptyList) {
  // No status field is needed, because every case, even an absent file or a directory, must answer
  // 200.
  struct Case {
    std::string query;
    std::string body;
  };
  // These two files sit on either side of the size limit. The source line is 13 bytes, so big.c
  // holds 4194317 bytes and yields no tags, while exact.c holds exactly 4194304 and is still
  // scanned. There the name follows 4194291 spaces and "int ", which puts it at column 4194295.
  repo_.write("big.c", std::string(4194304, ' ') + "int f(void);\n");
  repo_.write("exact.c", std::string(4194304 - 13, ' ') + "int f(void);\n");
  // The explicit length of 14 keeps the NUL after the 13 text bytes; without it the string would
  // end before the NUL, and the file would be plain C with a tag for f.
  repo_.write("bin.c", std::string("int f(void);\n\0", 14));
  // The last two rows show that kind=disk answers like no kind at all, that spaces around the kind
  // are ignored once decoded, and that an unknown parameter does no harm.
  const Case cases[] = {
      {"path=README.md", R"({"tags":[],"lang":"markdown"})"},
      {"path=../x", R"({"tags":[],"lang":null})"},
      {"path=missing.rs", R"({"tags":[],"lang":"rust"})"},
      {"path=src", R"({"tags":[],"lang":null})"},
      {"path=big.c", R"({"tags":[],"lang":"c"})"},
      {"path=bin.c", R"({"tags":[],"lang":"c"})"},
      {"path=exact.c",
       R"({"tags":[{"name":"f","kind":"function","is_definition":true,"start_line":1,"end_line":1,"start_col":4194295,"end_col":4194296}],"lang":"c"})"},
      {"path=README.md&kind=disk", R"({"tags":[],"lang":"markdown"})"},
      {"path=README.md&kind=%20disk%20&other=1", R"({"tags":[],"lang":"markdown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = get(c.query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(TagsApi, ViewFailuresAreTheReply) {
  // Unlike a file missing on disk, which gives an empty list, a path missing at a commit is an
  // error.
  const auto missing = get("path=src/none.rs&kind=commit&key=" + first_);
  EXPECT_EQ(missing.status, 404);
  const auto body = nlohmann::json::parse(missing.body);
  EXPECT_EQ(body.at("kind"), "git");
  // Only the path is looked for in the detail, so the wording around it may change without failing
  // the test.
  EXPECT_NE(body.at("detail").get<std::string>().find("src/none.rs"), std::string::npos)
      << missing.body;

  const auto unknown_kind = get("path=src/lib.rs&kind=Branch");
  EXPECT_EQ(unknown_kind.status, 400);
  EXPECT_EQ(unknown_kind.body, R"({"detail":"unknown view kind 'Branch'","kind":"bad_request"})");

  // For a working view the key names a worktree; an unknown one is refused rather than falling
  // back to the main checkout.
  const auto no_worktree = get("path=src/lib.rs&kind=working&key=nowhere");
  EXPECT_EQ(no_worktree.status, 404);
  EXPECT_EQ(no_worktree.body,
            R"({"detail":"no worktree 'nowhere' in this repo","kind":"not_found"})");

  const auto no_path = get("kind=disk");
  EXPECT_EQ(no_path.status, 400);
  // This refusal is plain text, not the JSON object of the other failures, so the body is searched
  // instead of parsed. value_or turns a missing header into an ordinary mismatch.
  EXPECT_EQ(no_path.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_NE(no_path.body.find("path"), std::string::npos) << no_path.body;
}

TEST_F(TagsApi, WorkingViewReadsTheCheckoutAndRefusesDuringARebase) {
  // Left uncommitted, so the expected on_disk tag can only come from the checkout; the committed
  // file would give Config, load and run.
  repo_.write("src/lib.rs", "fn on_disk() {}\n");
  EXPECT_EQ(
      get("path=src/lib.rs&kind=working&key=").body,
      R"({"tags":[{"name":"on_disk","kind":"function","is_definition":true,"start_line":1,"end_line":1,"start_col":3,"end_col":10}],"lang":"rust"})");

  // A rebase stopped by a conflict.
  repo_.git("checkout -q -b side");
  // Both branches replace the whole of src/lib.rs, each starting from the first commit, so
  // replaying side onto main must conflict. Each edit is committed before the next checkout, which
  // leaves git a clean tree to switch from.
  repo_.write("src/lib.rs", "fn side() {}\n");
  repo_.commit_all("side");
  repo_.git("checkout -q main");
  repo_.write("src/lib.rs", "fn main_change() {}\n");
  repo_.commit_all("main change");
  repo_.git("checkout -q side");
  // The non-zero exit is the precondition for the rest: a rebase that succeeded would leave
  // nothing in progress, and the query below would not be refused.
  EXPECT_NE(repo_.try_git("rebase main").exit_code, 0);

  // The same query that succeeded at the start of the test now gets a 503, so the repository's
  // state alone causes the refusal. The retry-after header is compared as text.
  const auto busy = get("path=src/lib.rs&kind=working&key=");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"repo busy: Rebase in progress","kind":"busy"})");
  EXPECT_EQ(busy.header("retry-after").value_or(""), "5");
}

}  // namespace
}  // namespace qm::api

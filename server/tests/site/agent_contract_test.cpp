// The agent instructions as an agent that follows them literally: every curl
// command of their shell blocks runs, in order, with curl against the real
// server binary (127.0.0.1, port 0) watching a small repository built by
// script, and each reply is held to the "# → <status> <shape>" line the
// document prints under the command. The table of calls is the document
// itself, so a changed example is tested as it changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_fixture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "web/docs.h"

namespace qm::api {
namespace {

using nlohmann::json;

// ---- The promised shape of a reply -----------------------------------------
//
// A sketch is JSON with names standing for members whose value is not shown:
// {"id", "view": {"kind"}, "rows": [{"id", ...}], "status": "active"}. A member
// with a shown value must hold that value when it is a string, number, boolean
// or null; an object sketch must be matched member by member; an array sketch
// with an element must match a non-empty array whose every element matches,
// and [] only an empty array.
struct Sketch {
  // Declared apart: a pair holding the type being defined cannot be
  // instantiated inside it (clang 14 with GCC 12's standard library).
  struct Member;
  enum class Kind { any, object, array, value } kind = Kind::any;
  std::vector<Member> members;  // object
  std::vector<Sketch> element;  // array: zero or one
  bool empty = false;           // array: written as []
  json value;                   // value
};

struct Sketch::Member {
  std::string name;
  Sketch sketch;
};

class SketchParser {
 public:
  explicit SketchParser(std::string_view text) : text_(text) {}

  Sketch parse() {
    Sketch s = value();
    skip();
    if (pos_ != text_.size()) fail("text after the sketch");
    return s;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at " + std::to_string(pos_) + " in " + std::string(text_));
  }
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool eat(std::string_view token) {
    skip();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  std::string string() {
    skip();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("a name expected");
    const std::size_t end = text_.find('"', pos_ + 1);
    if (end == std::string_view::npos) fail("unclosed name");
    std::string out(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return out;
  }
  Sketch value() {
    skip();
    Sketch s;
    if (eat("...")) return s;
    if (eat("{")) {
      s.kind = Sketch::Kind::object;
      if (eat("}")) return s;
      do {
        if (eat("...")) continue;
        std::string name = string();
        Sketch member;
        if (eat(":")) member = value();
        s.members.push_back({std::move(name), std::move(member)});
      } while (eat(","));
      if (!eat("}")) fail("'}' expected");
      return s;
    }
    if (eat("[")) {
      s.kind = Sketch::Kind::array;
      if (eat("]")) {
        s.empty = true;
        return s;
      }
      do {
        Sketch e = value();
        if (e.kind != Sketch::Kind::any && s.element.empty()) s.element.push_back(std::move(e));
      } while (eat(","));
      if (!eat("]")) fail("']' expected");
      return s;
    }
    s.kind = Sketch::Kind::value;
    if (text_[pos_] == '"') {
      s.value = string();
      return s;
    }
    const std::size_t end = text_.find_first_of(",}] ", pos_);
    s.value = json::parse(text_.substr(pos_, end - pos_));
    pos_ = end == std::string_view::npos ? text_.size() : end;
    return s;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Every way `reply` falls short of `sketch`, one line each, named by its path.
void compare(const Sketch& sketch, const json& reply, const std::string& at,
             std::vector<std::string>& faults) {
  switch (sketch.kind) {
    case Sketch::Kind::any:
      return;
    case Sketch::Kind::value:
      if (reply != sketch.value)
        faults.push_back(at + " is " + reply.dump() + ", not " + sketch.value.dump());
      return;
    case Sketch::Kind::object:
      if (!reply.is_object()) {
        faults.push_back(at + " is not an object");
        return;
      }
      for (const auto& [name, member] : sketch.members) {
        if (!reply.contains(name)) {
          faults.push_back(at + " has no \"" + name + "\"");
        } else {
          compare(member, reply.at(name), at + "." + name, faults);
        }
      }
      return;
    case Sketch::Kind::array:
      if (!reply.is_array()) {
        faults.push_back(at + " is not an array");
        return;
      }
      if (sketch.empty && !reply.empty()) faults.push_back(at + " is not empty");
      if (sketch.element.empty()) return;
      if (reply.empty()) faults.push_back(at + " is empty");
      for (std::size_t i = 0; i < reply.size(); ++i) {
        compare(sketch.element.front(), reply[i], at + "[" + std::to_string(i) + "]", faults);
      }
      return;
  }
}

// ---- The calls of the document ---------------------------------------------

struct Call {
  std::string command;  // the shell text, continuation lines joined
  int status = 0;
  bool plain_text = false;  // "text": a plain-text refusal, not JSON
  std::string sketch;
  int line = 0;  // where the command starts in the document
};

// The curl commands of the document's shell blocks, in order, each with the
// promise printed under it. A command without one is a fault of the document.
std::vector<Call> document_calls(std::string_view text, std::vector<std::string>& faults) {
  std::vector<Call> calls;
  std::istringstream in{std::string(text)};
  std::string line;
  bool in_shell = false;
  int number = 0;
  std::optional<Call> open;  // a command still waiting for its promise
  auto close_unpromised = [&] {
    if (open)
      faults.push_back("line " + std::to_string(open->line) + ": no promise under " +
                       open->command);
    open.reset();
  };
  static const std::regex promise(R"(^# → (\d{3}) (.*)$)");
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      close_unpromised();
      in_shell = !in_shell && line == "```sh";
      continue;
    }
    if (!in_shell) continue;
    std::smatch m;
    if (std::regex_match(line, m, promise)) {
      if (!open) {
        faults.push_back("line " + std::to_string(number) + ": a promise under no command");
        continue;
      }
      open->status = std::stoi(m[1]);
      open->plain_text = m[2] == "text";
      open->sketch = m[2];
      calls.push_back(std::move(*open));
      open.reset();
      continue;
    }
    if (line.rfind("curl ", 0) == 0) {
      close_unpromised();
      open = Call{line, 0, false, {}, number};
    } else if (open && !open->command.empty() && open->command.back() == '\\') {
      open->command.pop_back();
      open->command += line;
    }
  }
  close_unpromised();
  return calls;
}

// ---- The fixture -----------------------------------------------------------

// Numbered lines "// line N" with the given replacements, for files whose
// line numbers the document's examples name.
std::string numbered(int count, const std::map<int, std::string>& lines) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    const auto it = lines.find(i);
    out += (it != lines.end() ? it->second : "// line " + std::to_string(i)) + "\n";
  }
  return out;
}

// The line the instructions' search example finds, twice.
const std::string kSendLine = "fn send(req: Request) { retryUpload(req).or_else(retryUpload) }";

// A one-pixel PNG, for the artifact upload.
const unsigned char kPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

class AgentContract : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_fixture_git_environment();
    server_.emplace();
    ASSERT_NE(server_->port(), 0) << server_->log();
    testing::GitRepo repo(server_->code_root() / "demo");
    repo.write("src/upload.rs", numbered(60, {{30, kSendLine}}));
    repo.write("src/old.rs", numbered(20, {{17, "    legacy_upload(req);"}}));
    repo.write("docs/upload.md", "# Uploads\n\nA failed upload is retried.\n");
    repo.commit_all("first");
    repo.git("checkout -q -b agent/my-feature");
    repo.write("src/upload.rs", numbered(60, {{14, "    let tries = 3;"},
                                              {30, kSendLine}}));
    repo.commit_all("retry three times");
    repo.git("checkout -q -b agent/other-feature main");
    repo.write("src/upload.rs", numbered(60, {{42, "    loop { retryUpload(req) }"}}));
    std::string without_legacy = numbered(20, {{17, "    legacy_upload(req);"}});
    without_legacy.erase(without_legacy.find("    legacy_upload"),
                         std::string("    legacy_upload(req);\n").size());
    repo.write("src/old.rs", without_legacy);
    repo.commit_all("drop the legacy call");
    repo.git("checkout -q main");
    testing::write_file(work_ / "screenshot.png", kPng);
  }

  // The server starts watching nothing: the instructions add the repository,
  // and so do the tests of their prose.
  void add_demo() {
    ASSERT_EQ(call("POST", "/api/repos", R"({"rel_path":"demo"})").status, 200);
    repository_added();
  }

  // Once the repository is added: its first scan, then the reviewer's side,
  // two comments on the agent's branch that start the review the agent is to
  // find.
  void repository_added() {
    ASSERT_TRUE(testing::eventually([&] {
      const Reply r = call("GET", "/api/r/demo/index");
      const json s = json::parse(r.body, nullptr, false);
      return r.status == 200 && s.is_object() && s.value("first_scan_done", false);
    })) << server_->log();
    for (const auto& [line, body] : {std::pair{14, "Why three?"}, std::pair{30, "Name this."}}) {
      const json comment = {
          {"view",
           {{"kind", "branch"}, {"key", "agent/my-feature"}, {"branch", "agent/my-feature"}}},
          {"file", "src/upload.rs"},
          {"side", "new"},
          {"line", line},
          {"body", body}};
      ASSERT_EQ(call("POST", "/api/r/demo/comments", comment.dump()).status, 200);
    }
  }

  struct Reply {
    int status = 0;
    std::string body;
  };

  // One call with curl, as the document's commands make it.
  Reply curl(const std::string& command) {
    const testing::CommandResult r =
        testing::run_shell("cd " + testing::shell_quote(work_.path().string()) + " && " + command +
                           " --max-time 60 -w '\\n%{http_code}'");
    Reply reply;
    const std::size_t cut = r.out.rfind('\n');
    if (r.exit_code != 0 || cut == std::string::npos) {
      reply.body = r.out;
      return reply;
    }
    reply.status = std::atoi(r.out.c_str() + cut + 1);
    reply.body = r.out.substr(0, cut);
    return reply;
  }
  Reply call(const std::string& method, const std::string& target,
             const std::optional<std::string>& body = std::nullopt) {
    std::string command =
        "curl -s -X " + method + " " +
        testing::shell_quote("localhost:" + std::to_string(server_->port()) + target);
    if (body) {
      command += " -H 'content-type: application/json' -d " + testing::shell_quote(*body);
    }
    return curl(command);
  }
  json get(const std::string& target) {
    const Reply r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The reviewer's review: the one no agent wrote.
  json human_review() {
    const json list = get("/api/r/demo/reviews");
    for (const json& r : list["reviews"]) {
      if (r["author"].is_null()) return get("/api/r/demo/reviews/" + r["id"].get<std::string>());
    }
    ADD_FAILURE() << "no review of the reviewer in " << list;
    return json::object();
  }
  // The latest reply of a call whose command holds `marker`.
  json reply_of(const std::string& marker) {
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
      if (it->first.find(marker) != std::string::npos) return it->second;
    }
    ADD_FAILURE() << "no earlier call to " << marker;
    return json::object();
  }

  // What the document's placeholders stand for at the moment they are used:
  // read from the server, or from the reply of the call that made them.
  std::string placeholder(const std::string& name) {
    static const std::map<std::string, std::function<std::string(AgentContract&)>> table = {
        {"slug", [](AgentContract&) { return std::string("demo"); }},
        {"folder", [](AgentContract&) { return std::string("demo"); }},
        {"agent-id", [](AgentContract&) { return std::string("agent-7"); }},
        {"review_id", [](AgentContract& t) { return t.human_review()["id"].get<std::string>(); }},
        {"review id", [](AgentContract& t) { return t.human_review()["id"].get<std::string>(); }},
        {"comment id",
         [](AgentContract& t) { return t.human_review()["rows"][0]["id"].get<std::string>(); }},
        {"id 1",
         [](AgentContract& t) { return t.human_review()["rows"][0]["id"].get<std::string>(); }},
        {"id 2",
         [](AgentContract& t) { return t.human_review()["rows"][1]["id"].get<std::string>(); }},
        {"your review id",
         [](AgentContract& t) { return t.reply_of("/reviews/submit")["id"].get<std::string>(); }},
        {"other review id",
         [](AgentContract& t) { return t.reply_of("/reviews/submit")["id"].get<std::string>(); }},
        {"project id",
         [](AgentContract& t) {
           return t.get("/api/workstreams/projects")["projects"][0]["id"].get<std::string>();
         }},
        {"id",
         [](AgentContract& t) {
           return t.reply_of("/api/workstreams/tickets ")["ticket"]["id"].get<std::string>();
         }},
        {"descriptor from the upload",
         [](AgentContract& t) { return t.reply_of("/artifacts")["artifacts"][0].dump(); }},
    };
    const auto it = table.find(name);
    if (it == table.end()) {
      ADD_FAILURE() << "the document uses a placeholder this test does not know: <" << name << ">";
      return "<" + name + ">";
    }
    return it->second(*this);
  }

  std::string filled(std::string command) {
    const std::string host = "localhost:8788";
    for (std::size_t at = command.find(host); at != std::string::npos;
         at = command.find(host, at + 1)) {
      command.replace(at, host.size(), "localhost:" + std::to_string(server_->port()));
    }
    static const std::regex name(R"(<([a-z][a-z0-9_ -]*)>)");
    std::string out;
    std::smatch m;
    std::string rest = command;
    while (std::regex_search(rest, m, name)) {
      out += m.prefix().str() + placeholder(m[1]);
      rest = m.suffix().str();
    }
    return out + rest;
  }

  std::optional<testing::ServerProcess> server_;
  testing::TempDir work_;
  std::vector<std::pair<std::string, json>> replies_;
};

TEST_F(AgentContract, EveryCallOfTheInstructionsAnswersAsTheyPromise) {
  std::vector<std::string> faults;
  const std::vector<Call> calls = document_calls(web::docs::agents_text(), faults);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_GE(calls.size(), 20u);
  for (const Call& c : calls) {
    SCOPED_TRACE("agents.md line " + std::to_string(c.line) + ": " + c.command);
    const Reply reply = curl(filled(c.command));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json body = json::parse(reply.body, nullptr, false);
    if (c.plain_text) {
      EXPECT_TRUE(body.is_discarded() || !body.is_object()) << reply.body;
      continue;
    }
    std::vector<std::string> shortfalls;
    compare(SketchParser(c.sketch).parse(), body, "reply", shortfalls);
    EXPECT_TRUE(shortfalls.empty()) << ::testing::PrintToString(shortfalls) << "\n" << reply.body;
    replies_.emplace_back(c.command, body);
    const bool adds_repository = c.command.find("-X POST") != std::string::npos &&
                                 c.command.find("/api/repos") != std::string::npos;
    if (adds_repository && reply.status == 200) {
      ASSERT_NO_FATAL_FAILURE(repository_added());
    }
  }
}

// The facts the instructions state in prose about a submission, held to the
// server: the author limit in characters, which comments are read from the
// file, and a disk-view submission during a merge.
TEST_F(AgentContract, SubmissionFactsOfTheInstructionsHold) {
  ASSERT_NO_FATAL_FAILURE(add_demo());
  const std::string text(web::docs::agents_text());
  ASSERT_NE(text.find("1 to 64 characters (counted as characters"), std::string::npos);
  std::string name64, name65;
  for (int i = 0; i < 64; ++i) name64 += "é";
  name65 = name64 + "é";
  auto submit = [&](const json& body) {
    return call("POST", "/api/r/demo/reviews/submit", body.dump());
  };
  const json branch = {{"kind", "branch"}, {"key", "agent/other-feature"}};
  EXPECT_EQ(submit({{"view", branch}, {"author", name64}}).status, 200);
  EXPECT_EQ(submit({{"view", branch}, {"author", name65}}).status, 400);

  // Only new-side line comments are checked against the file.
  ASSERT_NE(text.find("Only a comment with a `line` on the `new` (or `ctx`) side is checked"),
            std::string::npos);
  struct Case {
    json comment;
    int status;
  };
  const Case cases[] = {
      {{{"file", "no/such.rs"}, {"line", 1}, {"body", "b"}}, 404},
      {{{"file", "src/upload.rs"}, {"line", 61}, {"body", "b"}}, 400},
      {{{"file", "no/such.rs"}, {"body", "b"}}, 200},
      {{{"file", "no/such.rs"}, {"side", "old"}, {"line", 3}, {"anchor_text", "x"}, {"body", "b"}},
       200},
  };
  for (const Case& c : cases) {
    const Reply r = submit(
        {{"view", branch}, {"author", "review-bot"}, {"comments", json::array({c.comment})}});
    EXPECT_EQ(r.status / 100, c.status / 100) << c.comment << ": " << r.body;
  }

  // A disk-view submission waits for a merge; a branch-view one does not.
  ASSERT_NE(text.find("a submission on the `disk` view (the files on disk) answers 503"),
            std::string::npos);
  const std::filesystem::path git_dir = server_->code_root() / "demo/.git";
  testing::write_file(
      git_dir / "MERGE_HEAD",
      testing::GitRepo(server_->code_root() / "demo", false).git("rev-parse HEAD") + "\n");
  const Reply disk = submit({{"view", {{"kind", "disk"}}}, {"author", "review-bot"}});
  EXPECT_EQ(disk.status, 503) << disk.body;
  EXPECT_EQ(json::parse(disk.body, nullptr, false).value("kind", ""), "busy") << disk.body;
  EXPECT_EQ(submit({{"view", branch}, {"author", "review-bot"}}).status, 200);
  std::filesystem::remove(git_dir / "MERGE_HEAD");
}


// Who a reply is stored as, route by route, as the instructions tell an agent
// what to send.
TEST_F(AgentContract, EachReplyRouteStoresTheAuthorTheInstructionsSay) {
  ASSERT_NO_FATAL_FAILURE(add_demo());
  const std::string text(web::docs::agents_text());
  ASSERT_NE(text.find("without it your reply is stored as the reviewer's (`\"human\"`)"),
            std::string::npos);
  ASSERT_NE(text.find("`/respond` takes no `author` and stores every reply as `\"agent\"`"),
            std::string::npos);
  ASSERT_NE(text.find("The server stores `commit_sha` as sent, without looking it up in git"),
            std::string::npos);
  const json review = human_review();
  const std::string id = review["id"], comment = review["rows"][0]["id"];
  const std::string messages = "/api/r/demo/reviews/" + id + "/messages";
  struct Case {
    json body;
    int status;
    std::string stored_as;  // the reply's author, or the refusal's detail
  };
  const Case cases[] = {
      {{{"comment_id", comment}, {"body", "Fixed."}}, 200, "human"},
      {{{"comment_id", comment}, {"body", "Fixed."}, {"author", "agent"}}, 200, "agent"},
      {{{"comment_id", comment}, {"body", "Fixed."}, {"author", "review-bot"}},
       400,
       "author must be 'human' or 'agent'"},
  };
  for (const Case& c : cases) {
    const Reply r = call("POST", messages, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(reply.value(c.status == 200 ? "author" : "detail", ""), c.stored_as) << r.body;
  }

  const json respond = {{"responses",
                         {{{"comment_id", comment}, {"body", "Done."}, {"author", "review-bot"}}}}};
  const Reply r = call("POST", "/api/r/demo/reviews/" + id + "/respond", respond.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json thread = json::parse(r.body)["rows"][0]["thread"];
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(thread.back()["author"], "agent");

  const json unchecked = {{"comment_id", comment}, {"body", "x"}, {"author", "agent"},
                          {"commit_sha", "not-a-commit"}};
  const Reply sha = call("POST", messages, unchecked.dump());
  EXPECT_EQ(sha.status, 200) << sha.body;
  EXPECT_EQ(json::parse(sha.body, nullptr, false).value("commit_sha", ""), "not-a-commit");
}

// What a resend after a lost reply does, write by write.
TEST_F(AgentContract, ResendsDoWhatTheInstructionsSay) {
  ASSERT_NO_FATAL_FAILURE(add_demo());
  const std::string text(web::docs::agents_text());
  ASSERT_NE(text.find("- Stored again on every send: replies (`/messages`, `/respond`)"),
            std::string::npos);
  ASSERT_NE(text.find("an entry without one is stored again on every send"), std::string::npos);
  auto twice = [&](const std::string& target, const json& body) {
    const Reply first = call("POST", target, body.dump());
    const Reply second = call("POST", target, body.dump());
    EXPECT_EQ(first.status, 200) << target << ": " << first.body;
    EXPECT_EQ(second.status, 200) << target << ": " << second.body;
    return std::pair{json::parse(first.body, nullptr, false),
                     json::parse(second.body, nullptr, false)};
  };

  // A reply sent twice is two replies.
  const json review = human_review();
  const std::string review_id = review["id"], comment = review["rows"][0]["id"];
  twice("/api/r/demo/reviews/" + review_id + "/messages",
        {{"comment_id", comment}, {"body", "a1b2c3d: fixed."}, {"author", "agent"}});
  EXPECT_EQ(human_review()["rows"][0]["thread"].size(), 2u);

  // An entry is returned as stored only when it carries an uploaded file.
  const Reply created = call("POST", "/api/workstreams/tickets", R"({"title":"Resend"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ticket = json::parse(created.body)["ticket"]["id"];
  const std::string entries = "/api/workstreams/tickets/" + ticket + "/entries";
  const json progress = {{"author", "agent"}, {"kind", "progress"}, {"body", "Half-way."}};
  const auto [plain1, plain2] = twice(entries, progress);
  EXPECT_NE(plain1["entry"]["id"], plain2["entry"]["id"]);
  const Reply upload = curl("curl -s -X POST " +
                            testing::shell_quote("localhost:" + std::to_string(server_->port()) +
                                                 "/api/workstreams/artifacts") +
                            " -F 'files=@screenshot.png'");
  ASSERT_EQ(upload.status, 201) << upload.body;
  json report = progress;
  report["kind"] = "report";
  report["artifacts"] = json::parse(upload.body)["artifacts"];
  const auto [filed1, filed2] = twice(entries, report);
  EXPECT_EQ(filed1["entry"]["id"], filed2["entry"]["id"]);
  EXPECT_EQ(filed2["ticket"]["entries"].size(), plain2["ticket"]["entries"].size() + 1) << filed2;

  // A comment's client id: the same one again in its repository is the stored
  // comment; in another repository it is refused and nothing is stored.
  ASSERT_NE(text.find("it must be unique across every repository of the server"),
            std::string::npos);
  const json note = {
      {"view", {{"kind", "branch"}, {"key", "main"}}}, {"file", "docs/upload.md"}, {"side", "file"},
      {"body", "A note."},                              {"client_id", "c0ffee00-note-1"}};
  const auto [note1, note2] = twice("/api/r/demo/comments", note);
  EXPECT_EQ(note1["id"], "c0ffee00-note-1");
  EXPECT_EQ(note2["id"], "c0ffee00-note-1");
  testing::GitRepo tools(server_->code_root() / "tools");
  tools.write("README.md", "# Tools\n");
  tools.commit_all("first");
  ASSERT_EQ(call("POST", "/api/repos", R"({"rel_path":"tools"})").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return call("GET", "/api/r/tools/comments").status == 200; }))
      << server_->log();
  const Reply elsewhere = call("POST", "/api/r/tools/comments", note.dump());
  EXPECT_EQ(elsewhere.status, 409) << elsewhere.body;
  EXPECT_EQ(json::parse(elsewhere.body).value("kind", ""), "conflict") << elsewhere.body;
  EXPECT_NE(elsewhere.body.find("c0ffee00-note-1"), std::string::npos) << elsewhere.body;
  EXPECT_EQ(get("/api/r/tools/comments")["comments"].size(), 0u);
  EXPECT_EQ(get("/api/r/demo/comments?kind=branch&key=main")["comments"].size(), 1u);

  // A merge sent again is refused, naming the review merged away.
  ASSERT_NE(text.find("A merge sent again answers 409"), std::string::npos);
  const json submission = {{"view", {{"kind", "branch"}, {"key", "agent/other-feature"}}},
                           {"author", "review-bot"}};
  const auto [a, b] = twice("/api/r/demo/reviews/submit", submission);
  const json pair = {{"a", a["id"]}, {"b", b["id"]}};
  const Reply merged = call("POST", "/api/r/demo/reviews/merge", pair.dump());
  ASSERT_EQ(merged.status, 200) << merged.body;
  const Reply again = call("POST", "/api/r/demo/reviews/merge", pair.dump());
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(json::parse(again.body, nullptr, false).value("detail", ""),
            "review '" + a["id"].get<std::string>() + "' was already merged away");
  EXPECT_EQ(get("/api/r/demo/reviews/" + a["id"].get<std::string>())["merged_into"],
            json::parse(merged.body)["id"]);
}

// A ticket whose claim ran out: never offered by next, taken by its id.
TEST_F(AgentContract, AClaimThatRanOutIsTakenOverByItsId) {
  const std::string text(web::docs::agents_text());
  ASSERT_NE(text.find("A claim that runs out is not cleared"), std::string::npos);
  auto open_ticket = [&] {
    const Reply r = call("POST", "/api/workstreams/tickets", R"({"title":"Left behind"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["ticket"].value("id", "");
  };
  auto claim = [&](const std::string& id, const std::string& agent) {
    return call("POST", "/api/workstreams/tickets/" + id + "/claim",
                json{{"agent_id", agent}}.dump());
  };

  // While the first agent's claim is live, another agent's claim is refused.
  const std::string held = open_ticket();
  ASSERT_EQ(get("/api/workstreams/next?claim=agent-a")["ticket"]["id"], held);
  const Reply refused = claim(held, "agent-b");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("detail", ""),
            "ticket is already claimed by another agent");

  // With claims that run out at once.
  server_.emplace(std::vector<std::string>{"VELDMARK_WORKSTREAM_LOCK_TTL_MS=0"});
  ASSERT_NE(server_->port(), 0) << server_->log();
  const std::string left = open_ticket();
  ASSERT_EQ(get("/api/workstreams/next?claim=agent-a")["ticket"]["id"], left);
  EXPECT_TRUE(get("/api/workstreams/next?claim=agent-b")["ticket"].is_null());
  const json in_progress = get("/api/workstreams/tickets?status=in_progress")["tickets"];
  ASSERT_EQ(in_progress.size(), 1u) << in_progress;
  EXPECT_EQ(in_progress[0]["id"], left);
  EXPECT_EQ(in_progress[0]["lock"]["agent_id"], "agent-a");
  const Reply taken = claim(left, "agent-b");
  ASSERT_EQ(taken.status, 200) << taken.body;
  const json ticket = json::parse(taken.body)["ticket"];
  EXPECT_EQ(ticket["status"], "in_progress");
  EXPECT_EQ(ticket["lock"]["agent_id"], "agent-b");
}

// Which entries move a ticket, and what a new ticket's project is checked for.
TEST_F(AgentContract, TicketFactsOfTheInstructionsHold) {
  const std::string text(web::docs::agents_text());
  ASSERT_NE(text.find("but your `report` moves any ticket, `backlog` and `done` included, to "
                      "`waiting_user`"),
            std::string::npos);
  ASSERT_NE(text.find("an id that names no project files the ticket in the Inbox without an error"),
            std::string::npos);
  const Reply unfiled = call("POST", "/api/workstreams/tickets", R"({"title":"Anywhere"})");
  ASSERT_EQ(unfiled.status, 200) << unfiled.body;
  const json inbox = json::parse(unfiled.body)["ticket"]["project_id"];
  const Reply filed = call("POST", "/api/workstreams/tickets",
                           R"({"title":"Somewhere","project_id":"no-such-project"})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  const json ticket = json::parse(filed.body)["ticket"];
  EXPECT_EQ(ticket["project_id"], inbox);
  const std::string base = "/api/workstreams/tickets/" + ticket["id"].get<std::string>();

  struct Case {
    std::string from, author, kind, to;
  };
  const Case cases[] = {
      {"backlog", "user", "feedback", "backlog"},
      {"backlog", "agent", "report", "waiting_user"},
      {"done", "user", "feedback", "done"},
      {"done", "agent", "report", "waiting_user"},
      {"waiting_user", "user", "feedback", "open"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call("POST", base + "/status", json{{"status", c.from}}.dump()).status, 200);
    const json entry = {{"author", c.author}, {"kind", c.kind}, {"body", "b"}};
    const Reply r = call("POST", base + "/entries", entry.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["ticket"]["status"], c.to)
        << c.author << " " << c.kind << " on " << c.from;
  }
}

// The JSON example of a text that follows `marker`, parsed.
json json_example_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return json();
  const std::size_t open = text.find("```json\n", at);
  if (open == std::string_view::npos) return json();
  const std::size_t start = open + 8;
  return json::parse(text.substr(start, text.find("```", start) - start), nullptr, false);
}

// What an agent reads: a search hit, a span's ends, a diff's cut.
TEST_F(AgentContract, ReplyFormsOfTheInstructionsHold) {
  ASSERT_NO_FATAL_FAILURE(add_demo());
  const std::string text(web::docs::agents_text());

  // The hit the instructions print is the server's, and the counts are of
  // matches, not of lines.
  const json shown = json_example_after(text, "One real hit:");
  ASSERT_TRUE(shown.is_object()) << "no hit example in the instructions";
  const json found = get("/api/r/demo/search?q=retryUpload");
  ASSERT_EQ(found["files"].size(), 1u) << found;
  const json& file = found["files"][0];
  EXPECT_EQ(file["path"], "src/upload.rs");
  ASSERT_EQ(file["hits"].size(), 1u) << file;
  EXPECT_EQ(file["hits"][0], shown);
  ASSERT_NE(text.find("count matches, not lines: this line alone counts 2"), std::string::npos);
  EXPECT_EQ(file["total"], 2);
  EXPECT_EQ(found["match_count"], 2);

  // A span leaves out its first end. The commits are made in a worktree beside
  // the checkout, so the checkout the search reads stays as it is.
  ASSERT_NE(text.find("A span leaves out its first end"), std::string::npos);
  testing::GitRepo(server_->code_root() / "demo", false)
      .git("worktree add -q -b agent/span ../span main");
  testing::GitRepo span(server_->code_root() / "span", false);
  std::vector<std::string> shas;
  for (const char* step : {"one", "two", "three"}) {
    span.write(std::string("steps/") + step + ".txt", step);
    shas.push_back(span.commit_all(step));
  }
  const json range = get("/api/r/demo/diff?kind=range&key=" + shas[0] + ".." + shas[2] +
                         "&branch=agent/span");
  std::vector<std::string> listed;
  for (const json& c : range["commits"]) listed.push_back(c["sha"]);
  EXPECT_EQ(listed, (std::vector<std::string>{shas[1], shas[2]})) << range;

  // A diff past its limits says it was cut; a complete one does not.
  ASSERT_NE(text.find("A complete diff has no `\"truncated\"`"), std::string::npos);
  EXPECT_FALSE(get("/api/r/demo/diff?kind=branch&key=agent/my-feature").contains("truncated"));
  std::string long_file;
  for (int i = 1; i <= 30001; ++i) long_file += std::to_string(i) + "\n";
  span.write("steps/long.txt", long_file);
  span.commit_all("a long file");
  EXPECT_EQ(get("/api/r/demo/diff?kind=branch&key=agent/span").value("truncated", ""), "rows");

  // Eighty lines is the longest preview (the instructions show 81 refused).
  ASSERT_NE(text.find("One preview covers at most 80 lines"), std::string::npos);
  const json preview = get(
      "/api/r/demo/preview?kind=branch&key=agent/span&branch=agent/span&path=steps/long.txt"
      "&from=1&to=80");
  const json& lines = preview["lines"];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const json& l) { return l.value("highlighted", false); }),
            80)
      << preview;

  // The file limits: 2,000 files for a committed view, 400 for the uncommitted
  // one (here the worktree's, named by its folder under the code folder).
  ASSERT_NE(text.find("`\"files\"` past 2,000 files"), std::string::npos);
  ASSERT_NE(text.find("for the uncommitted view: 400 files"), std::string::npos);
  span.git("checkout -q -b agent/wide main");
  auto write_files = [&](const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) span.write(folder + "/" + std::to_string(i) + ".txt", "x\n");
  };
  write_files("wide", 2001);
  span.commit_all("many files");
  const json wide = get("/api/r/demo/diff?kind=branch&key=agent/wide");
  EXPECT_EQ(wide.value("truncated", ""), "files");
  EXPECT_EQ(wide["files"].size(), 2000u);
  write_files("loose", 401);
  const json loose = get("/api/r/demo/diff?kind=working&key=span");
  EXPECT_EQ(loose.value("truncated", ""), "files") << loose.dump().substr(0, 400);
  EXPECT_EQ(loose["files"].size(), 400u);

  // An untracked file past the row limit of the uncommitted view is cut with a
  // last row of its own, and the reply does not say so.
  ASSERT_NE(text.find("a new, untracked file is cut at 6,000 lines without it"), std::string::npos);
  std::filesystem::remove_all(span.path() / "loose");
  std::string untracked;
  for (int i = 1; i <= 6001; ++i) untracked += std::to_string(i) + "\n";
  span.write("untracked.txt", untracked);
  const json cut = get("/api/r/demo/diff?kind=working&key=span");
  EXPECT_FALSE(cut.contains("truncated")) << cut.dump().substr(0, 400);
  const json& rows = cut["rows"]["untracked.txt"];
  ASSERT_EQ(rows.size(), 6001u);
  EXPECT_EQ(rows.back()["t"], "… file truncated");
}

}  // namespace
}  // namespace qm::api

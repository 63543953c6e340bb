// The agent instructions as an agent that follows them literally: every curl
// command of their shell blocks runs, in order, with curl against the real
// server binary (127.0.0.1, port 0) watching a small repository built by
// script, and each reply is held to the "# → <status> <shape>" line the
// document prints under the command. The table of calls is the document
// itself, so a changed example is tested as it changes.
#include <gtest/gtest.h>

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
// with an element must match a non-empty array whose every element matches.
struct Sketch {
  // Declared apart: a pair holding the type being defined cannot be
  // instantiated inside it (clang 14 with GCC 12's standard library).
  struct Member;
  enum class Kind { any, object, array, value } kind = Kind::any;
  std::vector<Member> members;  // object
  std::vector<Sketch> element;  // array: zero or one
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
      if (eat("]")) return s;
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
    repo.write("src/upload.rs", numbered(60, {{30, "fn send(req: Request) { retryUpload(req) }"}}));
    repo.write("src/old.rs", numbered(20, {{17, "    legacy_upload(req);"}}));
    repo.write("docs/upload.md", "# Uploads\n\nA failed upload is retried.\n");
    repo.commit_all("first");
    repo.git("checkout -q -b agent/my-feature");
    repo.write("src/upload.rs", numbered(60, {{14, "    let tries = 3;"},
                                              {30, "fn send(req: Request) { retryUpload(req) }"}}));
    repo.commit_all("retry three times");
    repo.git("checkout -q -b agent/other-feature main");
    repo.write("src/upload.rs", numbered(60, {{42, "    loop { retryUpload(req) }"}}));
    std::string without_legacy = numbered(20, {{17, "    legacy_upload(req);"}});
    without_legacy.erase(without_legacy.find("    legacy_upload"),
                         std::string("    legacy_upload(req);\n").size());
    repo.write("src/old.rs", without_legacy);
    repo.commit_all("drop the legacy call");
    repo.git("checkout -q main");

    ASSERT_EQ(call("POST", "/api/repos", R"({"rel_path":"demo"})").status, 200);
    ASSERT_TRUE(testing::eventually([&] {
      const Reply r = call("GET", "/api/r/demo/index");
      const json s = json::parse(r.body, nullptr, false);
      return r.status == 200 && s.is_object() && s.value("first_scan_done", false);
    })) << server_->log();

    // The reviewer's side: two comments on the agent's branch, which start the
    // review the agent is to find.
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
    testing::write_file(work_ / "screenshot.png", kPng);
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
  }
}

// The facts the instructions state in prose about a submission, held to the
// server: the author limit in characters, which comments are read from the
// file, and a disk-view submission during a merge.
TEST_F(AgentContract, SubmissionFactsOfTheInstructionsHold) {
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

}  // namespace
}  // namespace qm::api

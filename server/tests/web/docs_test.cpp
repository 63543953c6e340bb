#include "web/docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace qm::web::docs {
using http::HttpRequest;
using http::HttpResponse;
namespace {

namespace beast_http = boost::beast::http;

struct Heading {
  std::size_t level;
  std::string text;
  bool operator==(const Heading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Heading& h) {
  return os << std::string(h.level, '#') << ' ' << h.text;
}

// The ATX headings of a Markdown text, skipping fenced code blocks (where "#"
// starts a shell comment, not a heading).
std::vector<Heading> headings(std::string_view text) {
  std::vector<Heading> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.empty() || line[0] != '#') continue;
    std::size_t level = line.find_first_not_of('#');
    if (level == std::string::npos || line[level] != ' ') continue;
    out.push_back({level, line.substr(level + 1)});
  }
  return out;
}

// The anchor a Markdown renderer gives a heading: lower case, punctuation other
// than "-" dropped, spaces made "-".
std::string anchor(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (c == ' ' || c == '-') {
      out.push_back('-');
    } else if (c >= 0x80) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

TEST(Docs, AgentInstructionsFollowTheirOutline) {
  const std::vector<Heading> expected = {
      {1, "Quillmere — instructions for agents"},
      {2, "1. Reporting finished work"},
      {3, "Register the branch's intent"},
      {2, "2. A \"view\" is one value"},
      {3, "Links to lines"},
      {2, "3. Reading review comments"},
      {2, "4. Managed reviews"},
      {3, "Fetch"},
      {3, "Where to commit the fix"},
      {3, "Reply to one row"},
      {3, "Cite specific code in a reply"},
      {3, "Reply to every row at once"},
      {3, "Post a review of another agent's work"},
      {4, "Add comments to a review you created"},
      {3, "Merge two reviews"},
      {2, "5. Searching the code base"},
      {2, "6. Workstreams: a ticket board, independent of any repo"},
      {3, "Creating a ticket"},
      {3, "Linking to results"},
      {3, "The loop"},
      {3, "Reporting progress and results"},
      {2, "7. General notes"},
      {3, "When a call fails"},
  };
  EXPECT_EQ(headings(agents_text()), expected);
  EXPECT_EQ(agents_text().substr(0, agents_text().find('\n')),
            "# Quillmere — instructions for agents");
}

TEST(Docs, GuideFollowsItsOutlineAndItsContentsLinkToIt) {
  const std::vector<std::string> sections = {
      "1. The three panes",
      "2. Choosing what to look at",
      "3. Reading a diff",
      "4. Reading commits",
      "5. Watching work as it lands",
      "6. Worktrees and agents",
      "7. Searching the code base",
      "8. Commenting",
      "9. Reviews",
      "10. Handing work to an agent",
      "11. Managing repos and branches",
      "12. Making it comfortable",
      "13. URL reference",
      "14. Keyboard reference",
  };
  std::vector<Heading> expected = {{1, "The Quillmere guide"}, {2, "Contents"}};
  for (const auto& s : sections) expected.push_back({2, s});
  EXPECT_EQ(headings(guide_text()), expected);

  // Every in-page link names a heading.
  std::set<std::string> anchors;
  for (const auto& h : headings(guide_text())) anchors.insert(anchor(h.text));
  const std::string text(guide_text());
  const std::regex link(R"(\]\(#([^)]+)\))");
  int links = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    EXPECT_TRUE(anchors.count((*it)[1].str())) << "dangling link #" << (*it)[1].str();
  }
  EXPECT_GE(links, 14);
}

TEST(Docs, CodeFencesAreClosed) {
  for (auto [name, text] : {std::pair{"agents", agents_text()}, std::pair{"guide", guide_text()}}) {
    std::size_t fences = 0;
    for (std::size_t at = text.find("\n```"); at != std::string_view::npos;
         at = text.find("\n```", at + 1)) {
      ++fences;
    }
    EXPECT_EQ(fences % 2, 0u) << name;
  }
}

// The calls agents are told to make, each with the host the guard accepts.
TEST(Docs, AgentExamplesCallTheLocalServer) {
  const std::string text(agents_text());
  for (const char* call :
       {"localhost:8788/api/repos", "localhost:8788/api/r/<slug>/branch-description",
        "localhost:8788/api/r/<slug>/preview?", "localhost:8788/api/r/<slug>/comments",
        "localhost:8788/api/r/<slug>/reviews/<review_id>", "/reviews/<review_id>/messages",
        "/reviews/<review_id>/respond", "localhost:8788/api/r/<slug>/reviews/submit",
        "/reviews/<your review id>/comments", "localhost:8788/api/r/<slug>/reviews/merge",
        "localhost:8788/api/r/<slug>/search?q=", "localhost:8788/api/workstreams/projects",
        "localhost:8788/api/workstreams/tickets",
        "localhost:8788/api/workstreams/next?claim=", "/tickets/<id>/heartbeat",
        "/tickets/<id>/entries", "localhost:8788/api/workstreams/artifacts", "/tickets/<id>/status",
        "/tickets/<id>/release", "/tickets/<id>/claim"}) {
    EXPECT_NE(text.find(call), std::string::npos) << call;
  }
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

// A text with every placeholder made "<>", so "<id>" and "<review_id>" name
// the same slot.
std::string slots(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex("<[^<>\n]*>"), "<>");
}

// The calls and link forms a text names: paths under /api and addresses under
// the app's own scheme, up to white space, a backtick or a quote.
std::vector<std::string> named_forms(std::string_view text) {
  std::vector<std::string> out;
  const std::string t(text);
  const std::regex form(R"((?:quillmere://|/api/)[^\s`'"),]*)");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), form); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The skill file sends agents to the instructions; it may promise nothing
// they do not hold.
TEST(Docs, EveryCallAndLinkOfTheSkillFileIsInTheInstructions) {
  const std::string skill = qm::testing::read_file(
      std::filesystem::path(qm::testing::source_dir()) / "app/resources/skills/quillmere/SKILL.md");
  const std::string instructions = slots(agents_text());
  const std::vector<std::string> forms = named_forms(skill);
  EXPECT_GE(forms.size(), 6u);
  for (const std::string& form : forms) {
    EXPECT_NE(instructions.find(slots(form)), std::string::npos) << form;
  }
  for (const char* scheme_form : {"quillmere://<slug>", "quillmere://<slug>/reviews/<id>"}) {
    EXPECT_NE(skill.find(scheme_form), std::string::npos) << scheme_form;
  }
}

// What the skill file tells an agent to send, and what an empty repository list
// means, it says as the instructions do.
TEST(Docs, TheSkillFileSaysWhatTheInstructionsSayOfRepliesAndRepositories) {
  const std::string skill = qm::testing::read_file(
      std::filesystem::path(qm::testing::source_dir()) / "app/resources/skills/quillmere/SKILL.md");
  const std::string instructions(agents_text());
  for (const char* fact : {"`\"author\": \"agent\"`", "`{\"repos\": []}`", "`POST /api/repos`"}) {
    EXPECT_NE(skill.find(fact), std::string::npos) << fact;
  }
  EXPECT_NE(instructions.find("Always send `\"author\": \"agent\"`"), std::string::npos);
  EXPECT_NE(instructions.find("# → 200 {\"repos\": [], "), std::string::npos);
  EXPECT_NE(instructions.find("curl -s -X POST localhost:8788/api/repos"), std::string::npos);
}

// The link forms of the instructions' table are the guide's own, and the
// guide's commit and comparison forms are all in the instructions.
TEST(Docs, TheGuideAndTheInstructionsListTheSameLinkForms) {
  auto table_forms = [](std::string_view text) {
    std::vector<std::string> out;
    const std::string t(text);
    const std::regex form(R"(\| `(/<slug>[^`]*)`)");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), form); it != std::sregex_iterator();
         ++it) {
      out.push_back(slots((*it)[1].str()));
    }
    return out;
  };
  const std::vector<std::string> agent_forms = table_forms(agents_text());
  const std::vector<std::string> guide_forms = table_forms(guide_text());
  EXPECT_GE(agent_forms.size(), 9u);
  for (const std::string& form : agent_forms) {
    EXPECT_NE(std::find(guide_forms.begin(), guide_forms.end(), form), guide_forms.end()) << form;
  }
  for (const std::string& form : guide_forms) {
    if (form.rfind("/<>/c/", 0) != 0 && form.rfind("/<>/compare/", 0) != 0) continue;
    EXPECT_NE(std::find(agent_forms.begin(), agent_forms.end(), form), agent_forms.end()) << form;
  }
}

// "`a` finds `b`": the guide's search examples are true of a substring search
// that ignores letter case.
TEST(Docs, TheGuidesSearchExamplesHold) {
  const std::string text(guide_text());
  const std::regex example(R"(`([^`]+)` finds `([^`]+)`)");
  int examples = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), example);
       it != std::sregex_iterator(); ++it, ++examples) {
    std::string query = (*it)[1].str(), found = (*it)[2].str();
    for (std::string* s : {&query, &found}) {
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_NE(found.find(query), std::string::npos) << it->str();
  }
  EXPECT_GE(examples, 1);
}

// The build embeds the Markdown files byte for byte: backslashes, quotes and
// non-ASCII text included.
TEST(Docs, EmbeddedTextIsTheSourceFile) {
  const std::filesystem::path dir =
      std::filesystem::path(qm::testing::source_dir()) / "server/src/web/docs";
  EXPECT_EQ(agents_text(), qm::testing::read_file(dir / "agents.md"));
  EXPECT_EQ(guide_text(), qm::testing::read_file(dir / "guide.md"));
}

TEST(Docs, RepliesAreMarkdown) {
  for (auto handler : {&guide, &agents}) {
    HttpRequest req{beast_http::verb::get, "/api/docs/guide", 11};
    HttpResponse res = handler(req);
    EXPECT_EQ(res.result(), beast_http::status::ok);
    EXPECT_EQ(res[beast_http::field::content_type], "text/markdown; charset=utf-8");
    EXPECT_EQ(res[beast_http::field::content_length], std::to_string(res.body().size()));
  }
  EXPECT_EQ(guide(HttpRequest{beast_http::verb::get, "/", 11}).body(), guide_text());
  EXPECT_EQ(agents(HttpRequest{beast_http::verb::get, "/", 11}).body(), agents_text());
}

}  // namespace
}  // namespace qm::web::docs

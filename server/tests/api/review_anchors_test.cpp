// The anchoring of comments sent by file, side and line, over a reader that
// counts its reads: the records made, the window of context, the refusals
// and their order, and which files are read how often.
#include "api/reviews/review_anchors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/api_error.h"

namespace qm::api::review_handlers {
namespace {

using nlohmann::json;

TEST(LineSplitter, CutsAtLineFeedsAndDropsOneFinalEnding) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a"}},
      {"a\rb", {"a\rb"}},
      {"a\r\r\n", {"a"}},
      {"a\n\rb\r\r", {"a", "\rb"}},
      {"a\nb", {"a", "b"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(split_lines(text), lines) << json(std::string(text)).dump();
  }
}

// "line 1" … "line N", each ended by a line feed.
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::string window(int first, int last) {
  std::string out = "[";
  for (int i = first; i <= last; ++i) {
    if (i > first) out += ',';
    out += R"({"kind":"ctx","new_line":)" + std::to_string(i) +
           R"(,"old_line":null,"text":"line )" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

class Anchors : public ::testing::Test {
 protected:
  std::vector<store::NewComment> anchor(std::vector<SubmitComment> comments) {
    return anchor_comments(std::move(comments), view, [&](const std::string& path) {
      ++reads[path];
      auto it = files.find(path);
      if (it == files.end()) throw ApiError::git("fatal: path '" + path + "' does not exist");
      return it->second;
    });
  }
  std::string refusal(std::vector<SubmitComment> comments) {
    try {
      anchor(std::move(comments));
    } catch (const ApiError& e) {
      return std::string(e.kind_text()) + " " + e.text();
    }
    return "accepted";
  }
  View view{"c1", std::nullopt, ViewKind::Commit};
  std::map<std::string, std::string> files = {
      {"a.txt", numbered(100)}, {"one.txt", "only\n"}, {"empty.txt", ""}};
  std::map<std::string, int> reads;
};

SubmitComment at(std::optional<std::int64_t> line, std::optional<std::string> side = std::nullopt,
                 std::string file = "a.txt") {
  return SubmitComment{std::move(file), std::move(side), line, "b", std::nullopt};
}

TEST_F(Anchors, RecordsTakeTheLineAndItsWindowFromTheFile) {
  SubmitComment sent = at(42);
  sent.body = " x \n";
  sent.anchor_text = "other";
  SubmitComment old_side = at(7, "old");
  old_side.anchor_text = " ";
  SubmitComment whole = at(9, "file");
  whole.anchor_text = "kept";
  const auto got = anchor({sent, at(3), at(100, "ctx"), at(1, "new", "one.txt"),
                           at(std::nullopt, std::nullopt, "nowhere.txt"), old_side, whole});
  ASSERT_EQ(got.size(), 7u);
  struct Want {
    std::string side;
    std::optional<std::int64_t> line;
    std::string body, anchor_text, anchor_ctx;
  };
  const Want want[] = {
      {"new", 42, "x", "line 42", window(27, 57)},
      {"new", 3, "b", "line 3", window(1, 18)},
      {"ctx", 100, "b", "line 100", window(85, 100)},
      {"new", 1, "b", "only", R"([{"kind":"ctx","new_line":1,"old_line":null,"text":"only"}])"},
      {"file", std::nullopt, "b", "", "[]"},
      {"old", 7, "b", " ", "[]"},
      {"file", std::nullopt, "b", "kept", "[]"},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].side, want[i].side);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].anchor_text, want[i].anchor_text);
    EXPECT_EQ(got[i].anchor_ctx, want[i].anchor_ctx);
    EXPECT_EQ(got[i].view.key, "c1");
    EXPECT_FALSE(got[i].client_id);
  }
  EXPECT_EQ(got[0].file, "a.txt");
  EXPECT_EQ(got[4].file, "nowhere.txt");
  // Each needed file once; the file and old comments read nothing.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"a.txt", 1}, {"one.txt", 1}}));
}

TEST_F(Anchors, ContextTextIsEscapedAsStoredContextsAre) {
  files["odd.txt"] = "tab\there \"q\" \\ \x01 \xff\r\nnext\n";
  const auto got = anchor({at(1, "new", "odd.txt")});
  EXPECT_EQ(got[0].anchor_text, "tab\there \"q\" \\ \x01 \xff");
  EXPECT_EQ(got[0].anchor_ctx,
            R"([{"kind":"ctx","new_line":1,"old_line":null,"text":"tab\there \"q\" \\ \u0001 )"
            "\xEF\xBF\xBD"
            R"("},{"kind":"ctx","new_line":2,"old_line":null,"text":"next"}])");
}

TEST_F(Anchors, RefusalsNameTheFileAndComeInOrder) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::string beyond = "bad_request a.txt: line ";
  SubmitComment blank = at(1);
  blank.body = " \n\t";
  SubmitComment old_no_line = at(std::nullopt, "old");
  old_no_line.anchor_text = "x";
  SubmitComment old_empty_text = at(4, "old");
  old_empty_text.anchor_text = "";
  const std::pair<std::vector<SubmitComment>, std::string> cases[] = {
      {{at(101)}, beyond + "101 is past the end of the file (100 lines)"},
      {{at(kMax)}, beyond + std::to_string(kMax) + " is past the end of the file (100 lines)"},
      {{at(1, "new", "empty.txt")},
       "bad_request empty.txt: line 1 is past the end of the file (0 lines)"},
      {{at(0)}, "bad_request a.txt: 'line' must be 1 or greater"},
      {{at(kMin, "ctx")}, "bad_request a.txt: 'line' must be 1 or greater"},
      {{at(std::nullopt, "new")}, "bad_request a.txt: 'line' must be 1 or greater"},
      {{at(4, "old")},
       "bad_request a.txt: an 'old' side comment needs both 'line' and 'anchor_text'"},
      {{old_no_line},
       "bad_request a.txt: an 'old' side comment needs both 'line' and 'anchor_text'"},
      {{old_empty_text},
       "bad_request a.txt: an 'old' side comment needs both 'line' and 'anchor_text'"},
      {{at(4, "NEW")}, "bad_request unknown side 'NEW' — use new, old, ctx or file"},
      {{blank}, "bad_request comment body cannot be empty"},
      // Every read comes first; then the comments in order, the body before the side.
      {{at(0), at(1, "new", "missing.txt")}, "git fatal: path 'missing.txt' does not exist"},
      {{at(4, "NEW"), blank}, "bad_request unknown side 'NEW' — use new, old, ctx or file"},
      {{blank, at(4, "NEW")}, "bad_request comment body cannot be empty"},
      {{at(3), at(101), at(0)}, beyond + "101 is past the end of the file (100 lines)"},
  };
  for (const auto& [comments, want] : cases) {
    EXPECT_EQ(refusal(comments), want) << want;
  }
}

TEST_F(Anchors, ManyCommentsOnOneFileReadItOnce) {
  std::vector<SubmitComment> comments;
  for (int i = 1; i <= 100; ++i) comments.push_back(at(i, i % 2 ? "new" : "ctx"));
  comments.push_back(at(5, "old"));
  comments.back().anchor_text = "x";
  const auto got = anchor(std::move(comments));
  EXPECT_EQ(got.size(), 101u);
  EXPECT_EQ(got[99].anchor_ctx, window(85, 100));
  EXPECT_EQ(reads, (std::map<std::string, int>{{"a.txt", 1}}));
}

}  // namespace
}  // namespace qm::api::review_handlers

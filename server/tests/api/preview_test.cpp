// GET /api/r/{slug}/preview over real HTTP: diff rows around the asked lines
// of a changed file, plain lines elsewhere and for whole-file views, the exact
// line count, the size limits and every refusal in its order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/view_fixture.h"

namespace qm::api {
namespace {

using nlohmann::json;

// Adds request and comparison helpers to the view fixture. The inherited constructors let
// CutPreview pass in a function that adjusts the Config.
class Preview : public testing::ViewFixture {
 protected:
  using ViewFixture::ViewFixture;

  // The query goes into the target as written, so it must already be in URL form. The refusal
  // tests pass an unwatched slug to see which checks run before the lookup.
  testing::HttpReply preview(const std::string& query, const std::string& slug = "v") {
    return call("GET", "/api/r/" + slug + "/preview?" + query);
  }
  json preview_json(const std::string& query) {
    const auto reply = preview(query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json::object();
  }
  // (kind, o, n, highlighted) of each line, -1 for a missing number.
  struct Line {
    std::string k;
    int o, n;
    bool highlighted;
    bool operator==(const Line&) const = default;
  };
  static std::vector<Line> lines_of(const json& body) {
    std::vector<Line> out;
    for (const json& l : body["lines"]) {
      // A row with no number on one side leaves that key out, so contains comes first: reading an
      // absent key of a const json with [] is undefined.
      out.push_back({l["k"], l.contains("o") ? l["o"].get<int>() : -1,
                     l.contains("n") ? l["n"].get<int>() : -1, l["highlighted"]});
    }
    return out;
  }
  // Compared with the raw body, so key order counts: json sorts object keys by name, which puts
  // detail before kind.
  static std::string error(const std::string& detail, const std::string& kind) {
    return json{{"detail", detail}, {"kind", kind}}.dump();
  }
};

TEST_F(Preview, AChangedRangeShowsItsDiffRows) {
  const auto reply = preview("kind=branch&key=feature&path=a.txt&from=11&to=11");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // Takes the raw body, because parsing it into json would lose the key order that is checked
  // here.
  EXPECT_EQ(testing::keys_of(reply.body),
            (std::vector<std::string>{"view", "view_label", "path", "from", "to", "context_from",
                                      "context_to", "total_lines", "lines", "lang"}));
  const json body = json::parse(reply.body);
  EXPECT_EQ(body["view"]["kind"], "branch");
  EXPECT_EQ(body["view"]["key"], "feature");
  EXPECT_EQ(body["view_label"], "branch feature");
  EXPECT_EQ(body["path"], "a.txt");
  EXPECT_EQ(body["from"], 11);
  EXPECT_EQ(body["to"], 11);
  EXPECT_EQ(body["context_from"], 10);
  EXPECT_EQ(body["context_to"], 14);
  EXPECT_EQ(body["total_lines"], 20);
  EXPECT_EQ(body["lang"], "plaintext");
  EXPECT_EQ(lines_of(body), (std::vector<Line>{{"del", 11, -1, false},
                                               {"del", 12, -1, false},
                                               {"add", -1, 10, false},
                                               {"add", -1, 11, true},
                                               {"add", -1, 12, false},
                                               {"ctx", 13, 13, false},
                                               {"ctx", 14, 14, false}}));
  EXPECT_EQ(body["lines"][3]["t"], "eleven");

  // Outside the changes: the file's own lines at the head.
  const json plain = preview_json("kind=branch&key=feature&path=a.txt&from=2&to=3");
  EXPECT_EQ(lines_of(plain), (std::vector<Line>{{"ctx", -1, 1, false},
                                                {"ctx", -1, 2, true},
                                                {"ctx", -1, 3, true},
                                                {"ctx", -1, 4, false},
                                                {"ctx", -1, 5, false},
                                                {"ctx", -1, 6, false}}));
  EXPECT_EQ(plain["lines"][1]["t"], "line 2");
  EXPECT_EQ(plain["context_from"], 1);
  EXPECT_EQ(plain["context_to"], 6);
  const json end = preview_json("kind=commit&key=" + feature_ + "&path=a.txt&from=19&to=20");
  // 19 - 3 gives 16, while 20 + 3 is held to the last line, 20.
  EXPECT_EQ(end["context_from"], 16);
  EXPECT_EQ(end["context_to"], 20);
  EXPECT_EQ(end["view_label"], "commit " + feature_.substr(0, 7));

  const auto past = preview("kind=branch&key=feature&path=a.txt&from=21&to=21");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, error("line 21 is past the end of the file (20 lines)", "not_found"));
}

TEST_F(Preview, LinesAreCountedAsTheFileHasThem) {
  repo_.write("empty.txt", "");
  repo_.write("crlf.txt", "a\r\nb\r\n");
  repo_.write("cr.txt", "a\nb\r");
  repo_.write("gap.txt", "a\n\nb");
  repo_.write("break.txt", "\n");
  const std::string head = repo_.commit_all("line endings");
  struct Case {
    std::string path;
    int total;
  };
  // A newline ends a line, and text after the last newline counts as one more; a lone carriage
  // return ends nothing. So cr.txt has 2 lines, gap.txt 3 with its empty middle one, and break.txt
  // 1.
  const Case cases[] = {{"crlf.txt", 2}, {"cr.txt", 2}, {"gap.txt", 3}, {"break.txt", 1}};
  for (const Case& c : cases) {
    const json body = preview_json("kind=tree&key=" + head + "&path=" + c.path + "&from=1&to=1");
    EXPECT_EQ(body["total_lines"], c.total) << c.path;
    // The range starts inside the file and ends one line past it, and is refused whole instead of
    // being shortened to the last line.
    const auto past = preview("kind=tree&key=" + head + "&path=" + c.path +
                              "&from=1&to=" + std::to_string(c.total + 1));
    EXPECT_EQ(past.status, 404) << c.path;
  }
  EXPECT_EQ(preview_json("kind=tree&key=" + head + "&path=gap.txt&from=2&to=2")["lines"][1]["t"],
            "");
  EXPECT_EQ(preview_json("kind=tree&key=" + head + "&path=crlf.txt&from=1&to=1")["lines"][0]["t"],
            "a");
  for (const std::string range : {"from=1&to=1", "from=5&to=9"}) {
    const auto reply = preview("kind=tree&key=" + head + "&path=empty.txt&" + range);
    EXPECT_EQ(reply.status, 404) << range;
    EXPECT_EQ(json::parse(reply.body)["detail"], "line " + range.substr(range.rfind('=') + 1) +
                                                     " is past the end of the file (0 lines)");
  }
}

// The slug nope is not watched, so a 400 on it proves that the check runs before the lookup, and a
// 404 that path and range have passed.
TEST_F(Preview, RefusalsInTheirOrder) {
  struct Case {
    std::string slug, query;
    int status;
    std::string detail;
  };
  const std::string relative = "path must be a relative repository file path";
  const std::string no_repo = "no such repo 'nope'";
  const std::string view = "kind=branch&key=feature&";
  // Both sides of each limit are tried: a path of 4096 characters passes and 4097 fails; 2 to 81
  // is 80 lines and passes, 2 to 82 is 81 and fails. Dots are refused as a whole segment, not as
  // the start of a name. The range 1 to 0 is also reversed, yet gets the start-at-1 message, so
  // that check comes first.
  const std::vector<Case> cases = {
      // Path and range come before the lookup.
      {"nope", view + "path=&from=1&to=1", 400, "path is required"},
      {"nope", view + "path=" + std::string(4097, 'p') + "&from=1&to=1", 400, "path is too long"},
      {"nope", view + "path=a//b&from=1&to=1", 400, relative},
      {"nope", view + "path=./a&from=1&to=1", 400, relative},
      {"nope", view + "path=a/..&from=1&to=1", 400, relative},
      {"nope", view + "path=/a&from=1&to=1", 400, relative},
      {"nope", view + "path=a/&from=1&to=1", 400, relative},
      {"nope", view + "path=a/.b&from=1&to=1", 404, no_repo},
      {"nope", view + "path=..a&from=1&to=1", 404, no_repo},
      {"nope", view + "path=" + std::string(4096, 'p') + "&from=1&to=1", 404, no_repo},
      {"nope", view + "path=a.txt&from=0&to=1", 400, "line numbers start at 1"},
      {"nope", view + "path=a.txt&from=1&to=0", 400, "line numbers start at 1"},
      {"nope", view + "path=a.txt&from=5&to=4", 400, "'from' must not be after 'to'"},
      {"nope", view + "path=a.txt&from=2&to=82", 400, "preview ranges are limited to 80 lines"},
      {"nope", view + "path=a.txt&from=2&to=81", 404, no_repo},
      {"nope", "kind=Branch&path=a.txt&from=1&to=1", 404, no_repo},
      // Then the kind, on a watched repository.
      {"v", "kind=Branch&path=a.txt&from=1&to=1", 400, "unknown view kind 'Branch'"},
      {"v", "kind=working&path=a.txt&from=1&to=1", 400,
       "uncommitted views do not support permalink previews"},
      {"v", view + "path=README.md&from=1&to=1", 404, "no such file in this view: README.md"},
      {"v", "kind=branch&key=nobranch&path=a.txt&from=1&to=1", 404, ""},
  };
  for (const Case& c : cases) {
    const auto reply = preview(c.query, c.slug);
    EXPECT_EQ(reply.status, c.status) << c.query.substr(0, 120) << ": " << reply.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(reply.body)["detail"], c.detail) << c.query.substr(0, 120);
    }
  }
  // These fail while the query string is read, even before the lookup: a non-number, 2 to the
  // power 32 (one past an unsigned 32-bit integer), a missing end and a repeated path. The reply
  // is compared as text, not parsed as JSON.
  for (const std::string query :
       {"kind=branch&path=a.txt&from=x&to=1", "kind=branch&path=a.txt&from=1&to=4294967296",
        "kind=branch&path=a.txt&from=1", "kind=branch&path=a.txt&path=b&from=1&to=1"}) {
    const auto reply = preview(query, "nope");
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body.rfind("Failed to deserialize query string: ", 0), 0u) << reply.body;
  }
}

TEST_F(Preview, WholeFileViewsAndTheSizeLimits) {
  // Tree and disk views preview any file, the branch view only what it changes.
  EXPECT_EQ(preview_json("kind=tree&key=" + main_ + "&path=README.md&from=1&to=1")["lines"][0]["t"],
            "hello again");
  // A file the view deletes is among its files but has no text at the head.
  repo_.git("checkout -q -b dropping feature");
  repo_.git("rm -q b.py");
  const std::string dropped = repo_.commit_all("drop b.py");
  const auto deleted = preview("kind=commit&key=" + dropped + "&path=b.py&from=1&to=1");
  EXPECT_EQ(deleted.status, 404) << deleted.body;
  // The kind tells this 404 from that of a path outside the view, which answers not_found.
  EXPECT_EQ(json::parse(deleted.body)["kind"], "git");
  repo_.write("README.md", "on disk\n");
  EXPECT_EQ(preview_json("kind=disk&path=README.md&from=1&to=1")["lines"][0]["t"], "on disk");
  EXPECT_EQ(preview_json("kind=disk&path=a.txt&from=20&to=20")["total_lines"], 20);

  // Line 1 is one byte over the line limit; lines 30-40 are 10,000 bytes each.
  std::string text = std::string(16385, 'x') + "\n";
  for (int i = 2; i <= 40; ++i) text += (i >= 30 ? std::string(10000, 'y') : "short") + "\n";
  repo_.write("long.txt", text);
  const std::string head = repo_.commit_all("long lines");
  const std::string tree = "kind=tree&key=" + head + "&path=long.txt&";
  struct Case {
    std::string range;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"from=4&to=4", 415, "line 1 is too long to preview"},
      {"from=5&to=5", 200, ""},
      {"from=10&to=12", 200, ""},
      {"from=33&to=35", 415, "preview context is too large to return"},
      {"from=36&to=40", 415, "preview context is too large to return"},
      {"from=38&to=40", 200, ""},
  };
  for (const Case& c : cases) {
    const auto reply = preview(tree + c.range);
    EXPECT_EQ(reply.status, c.status) << c.range << ": " << reply.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(reply.body, error(c.detail, "unsupported")) << c.range;
    }
  }
}

// A diff cut at its row limit: the branch "big" changes a.txt, adds big.txt
// (100 lines, cut after about 20 of them), adds zz.txt and renames zz/old.txt
// to zz/new.txt, the last two wholly past the cut. Previews past the cut show
// git's own kinds, as the file's whole diff has them.
class CutPreview : public Preview {
 protected:
  // The default argument makes this the default constructor that gtest needs. At 4 MiB the byte
  // limit stays out of the way and rows alone cut the view; ByteCutPreview passes a small one to
  // cut the file's own diff too.
  explicit CutPreview(std::uint64_t max_file_bytes = 4194304)
      : Preview([max_file_bytes](Config& c) {
          c.commit_diff_limits.max_rows = 30;
          c.commit_diff_limits.max_file_bytes = max_file_bytes;
        }) {}

  void SetUp() override {
    Preview::SetUp();
    // Committed before the branch starts, so that the later git mv is a rename within the branch's
    // changes and not a new file.
    repo_.write("zz/old.txt", testing::numbered_lines(1, 4));
    repo_.commit_all("an old file");
    repo_.git("checkout -q -b big");
    repo_.write("a.txt", testing::numbered_lines(1, 4) + "five\n" + testing::numbered_lines(6, 20));
    repo_.write("big.txt", testing::numbered_lines(1, 100));
    repo_.write("zz.txt", testing::numbered_lines(1, 5));
    repo_.git("mv zz/old.txt zz/new.txt");
    big_ = repo_.commit_all("big");
    // Leaving the branch takes its new files out of the working folder, so the previews have to
    // read them from the commit.
    repo_.git("checkout -q main");
  }

  // Each line as "k:n" (new-side number) with a "*" when highlighted.
  static std::vector<std::string> shown(const json& body) {
    std::vector<std::string> out;
    for (const Line& l : lines_of(body)) {
      out.push_back(l.k + ":" + std::to_string(l.n) + (l.highlighted ? "*" : ""));
    }
    return out;
  }
  // Builds the expected rows of one kind, numbered first to last, starred within the asked range.
  // The caller works out the context: 40 to 42 needs first 37 and last 45.
  static std::vector<std::string> run(const std::string& k, int first, int last, int from, int to) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) {
      out.push_back(k + ":" + std::to_string(n) + (n >= from && n <= to ? "*" : ""));
    }
    return out;
  }

  // The branch is one commit on top of main, so both views hold the same changes and must give the
  // same previews.
  std::vector<std::string> views() const {
    return {"kind=branch&key=big&", "kind=commit&key=" + big_ + "&"};
  }

  std::string big_;
};

TEST_F(CutPreview, LinesPastTheCutKeepTheirKinds) {
  const json whole = get_json("kind=branch&key=big");
  // Makes sure that the view really is cut; the list below then shows that both zz files lie past
  // the cut. Otherwise the cases could pass on a whole diff.
  ASSERT_EQ(whole["truncated"], "rows");
  std::vector<std::string> listed;
  for (const json& f : whole["files"]) listed.push_back(f["path"]);
  ASSERT_EQ(listed, (std::vector<std::string>{"a.txt", "big.txt"}));

  struct Case {
    std::string query;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"path=big.txt&from=40&to=42", run("add", 37, 45, 40, 42)},
      {"path=big.txt&from=15&to=30", run("add", 12, 33, 15, 30)},
      {"path=big.txt&from=98&to=100", run("add", 95, 100, 98, 100)},
      {"path=zz.txt&from=1&to=2", run("add", 1, 5, 1, 2)},
      // Renamed unchanged: the plain lines, not a file of added lines.
      {"path=zz/new.txt&from=2&to=2", run("ctx", 1, 4, 2, 2)},
      {"path=a.txt&from=5&to=5", {"ctx:3", "ctx:4", "del:-1", "add:5*", "ctx:6", "ctx:7", "ctx:8"}},
  };
  for (const std::string& view : views()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(view + c.query);
      const json body = preview_json(view + c.query);
      EXPECT_EQ(shown(body), c.lines);
    }
    // A path the branch does not touch stays a 404, even though the cut list alone could not rule
    // it out.
    const auto gone = preview(view + "path=nothing.txt&from=1&to=1");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, error("no such file in this view: nothing.txt", "not_found"));
  }
}

// The file's own diff cut too (its text is over the byte limit): the lines it
// reaches are shown, and past them the reply says the view was cut there.
class ByteCutPreview : public CutPreview {
 protected:
  ByteCutPreview() : CutPreview(300) {}
};

TEST_F(ByteCutPreview, PastTheFilesOwnCutTheReplySaysSo) {
  for (const std::string& view : views()) {
    SCOPED_TRACE(view);
    EXPECT_EQ(shown(preview_json(view + "path=big.txt&from=15&to=30")), run("add", 12, 33, 15, 30));
    // 30 to 90 starts before the cut and ends past it, and is refused whole instead of being
    // shortened.
    for (const std::string range : {"from=40&to=42", "from=30&to=90", "from=100&to=100"}) {
      const auto reply = preview(view + "path=big.txt&" + range);
      EXPECT_EQ(reply.status, 415) << range;
      const std::string detail = json::parse(reply.body).value("detail", "");
      // Just the first digit of the line is fixed. Rows up to 33 were shown above and the file has
      // 100 lines, so the cut lies in the forties.
      EXPECT_TRUE(detail.starts_with("this view's diff of big.txt is cut after line 4")) << detail;
      EXPECT_TRUE(detail.ends_with(": later lines cannot be previewed in it")) << detail;
    }
  }
}

}  // namespace
}  // namespace qm::api

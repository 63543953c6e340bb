// GET /api/r/{slug}/blob over real HTTP against a real scripted repository:
// content at a commit (cached, immutable), the working tree with HEAD as its
// fallback, the size and binary limits at their edges, and every refusal,
// none of which is cached by the browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/repo_writes_fixture.h"
#include "api/view_fixture.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"

namespace qm::api {
namespace {

using testing::GitRepo;

using testing::kImmutable;
// 4 * 1024 * 1024 bytes: exact.bin has just this size and is served, over.txt has one byte more
// and is refused.
constexpr std::size_t kMax = 4194304;

// Commits files that sit on either side of each limit into one repository, then adds it over HTTP
// as "b". Since all of them are committed and left unchanged, a test can read the same bytes from
// the working tree and at head_.
class Blob : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    repo_.write("README.md", "hello\n");
    repo_.write("exact.bin", std::string(kMax, 'x'));
    repo_.write("over.txt", std::string(kMax + 1, 'x'));
    std::string nul(9000, 'a');
    // Index 7999 is the 8000th byte and makes the file binary; the NUL at index 8000 below is the
    // 8001st and is not noticed. The pair pins the inspected prefix at 8000 bytes.
    nul[7999] = '\0';
    repo_.write("nul.txt", nul);
    std::string late_nul(9000, 'a');
    late_nul[8000] = '\0';
    repo_.write("late-nul.txt", late_nul);
    // A lone 0xE9 is not valid UTF-8; the reply is expected to carry U+FFFD in its place.
    repo_.write("bad.txt", "caf\xE9\n");
    repo_.write("dir/inner.txt", "inner\n");
    head_ = repo_.commit_all("first");
    ASSERT_EQ(add("b"), "b");
    ASSERT_TRUE(becomes_ready("b"));
  }

  // The query is sent as written, with no escaping, so a caller must pass it already encoded.
  testing::HttpReply get(const std::string& query, const std::string& slug = "b") {
    return call("GET", "/api/r/" + slug + "/blob?" + query);
  }
  static std::string cache_control(const testing::HttpReply& r) {
    return r.header("cache-control").value_or("(none)");
  }

  // Built with the fixture object, before SetUp; the base class is complete by then, so code() can
  // be called. The folder name has to match the slug "b".
  GitRepo repo_{code() / "b"};
  std::string head_;
};

TEST_F(Blob, AtACommitItIsExactCachedAndImmutable) {
  const auto reply = get("path=README.md&ref=" + head_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"path":"README.md","ref":")" + head_ +
                            R"(","content":"hello\n","lang":"markdown"})");
  EXPECT_EQ(cache_control(reply), kImmutable);

  // The repeat runs no git: counted by a recording git first on this process's PATH.
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const auto again = get("path=README.md&ref=" + head_);
  EXPECT_EQ(again.body, reply.body);
  EXPECT_EQ(recorder.started(), 0u);
  // The first request filled the cache, so the repeat is its one hit.
  EXPECT_EQ(repo_of("b")->blob_cache.stats().hits, 1u);
}

TEST_F(Blob, TheWorkingTreeAndItsFallbackAreNeverCached) {
  repo_.write("README.md", "changed\n");
  auto reply = get("path=README.md");
  EXPECT_EQ(reply.body, R"({"path":"README.md","content":"changed\n","lang":"markdown"})");
  EXPECT_EQ(cache_control(reply), "no-store");

  // disk=true with a ref: the ref is checked but not used.
  reply = get("path=README.md&disk=true&ref=" + head_);
  EXPECT_EQ(reply.body, R"({"path":"README.md","content":"changed\n","lang":"markdown"})");
  EXPECT_EQ(cache_control(reply), "no-store");

  // The edit above was never committed, so the fallback must bring back "hello\n" from HEAD and
  // not "changed\n".
  std::filesystem::remove(repo_.path() / "README.md");
  reply = get("path=README.md");
  EXPECT_EQ(reply.body, R"({"path":"README.md","content":"hello\n","lang":"markdown"})");
  EXPECT_EQ(cache_control(reply), "no-store");
  // Even the fallback, whose content comes from a commit, leaves no entry, because HEAD can move.
  EXPECT_EQ(repo_of("b")->blob_cache.stats().entries, 0u);
}

TEST_F(Blob, SizeBinaryAndTextLimits) {
  const std::string unsupported =
      R"({"detail":"binary or unreadable content","kind":"unsupported"})";
  // An empty string leaves the ref out and reads the working tree, so each limit is checked on
  // both paths.
  for (const std::string& ref : {std::string(), "&ref=" + head_}) {
    SCOPED_TRACE(ref.empty() ? "working tree" : "at a commit");
    auto exact = get("path=exact.bin" + ref);
    EXPECT_EQ(exact.status, 200);
    // The empty envelope has 33 bytes, which gives 4194337 in the working tree; at a commit the
    // "ref" member adds 9 and its 40 hex digits, giving 4194386. The sum leaves no room for a
    // "lang" member.
    EXPECT_EQ(exact.body.size(), std::string(R"({"path":"exact.bin","content":""})").size() + kMax +
                                     (ref.empty() ? 0 : std::string(R"(,"ref":"")").size() + 40));
    for (const char* path : {"over.txt", "nul.txt"}) {
      auto refused = get(std::string("path=") + path + ref);
      EXPECT_EQ(refused.status, 415) << path;
      EXPECT_EQ(refused.body, unsupported) << path;
      EXPECT_EQ(cache_control(refused), "no-store") << path;
    }
    EXPECT_EQ(get("path=late-nul.txt" + ref).status, 200);
    EXPECT_EQ(get("path=bad.txt" + ref).body,
              "{\"path\":\"bad.txt\"" + (ref.empty() ? "" : ",\"ref\":\"" + head_ + "\"") +
                  ",\"content\":\"caf\uFFFD\\n\",\"lang\":\"plaintext\"}");
  }
}

TEST_F(Blob, RefusalsInTheirOrderAndNoneImmutable) {
  struct Case {
    std::string slug, query;
    int status;
    std::string body;
  };
  // Each case pins which check comes first. An unknown slug wins over the malformed ref "abcdef";
  // the ref is judged before the missing path "a"; 40 letters have the right length but are not
  // hex; 65 digits are too long, and disk=true does not skip that check.
  const Case cases[] = {
      {"nope", "path=a&ref=abcdef", 404, R"({"detail":"no such repo 'nope'","kind":"not_found"})"},
      {"b", "path=a&ref=abcdef", 400,
       R"({"detail":"ref must be a resolved object id","kind":"bad_request"})"},
      {"b", "path=a&ref=" + std::string(40, 'g'), 400,
       R"({"detail":"ref must be a resolved object id","kind":"bad_request"})"},
      {"b", "path=a&disk=true&ref=" + std::string(65, 'a'), 400,
       R"({"detail":"ref must be a resolved object id","kind":"bad_request"})"},
      {"b", "path=README.md&worktree=../..", 404,
       R"({"detail":"no worktree '../..' in this repo","kind":"not_found"})"},
  };
  for (const Case& c : cases) {
    const auto reply = get(c.query, c.slug);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(cache_control(reply), "no-store") << c.query;
  }
  const auto bad_disk = get("path=a&disk=yes");
  EXPECT_EQ(bad_disk.status, 400);
  // Only the start is compared, as the rest is the parser's own wording.
  EXPECT_EQ(bad_disk.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad_disk.body;
  EXPECT_EQ(get("ref=" + head_).status, 400);

  // Git's failures: a path missing at the commit, a folder, the root, an unknown commit.
  const std::string git_failures[] = {"path=missing.txt&ref=" + head_, "path=dir&ref=" + head_,
                                      "path=&ref=" + head_, "path=dir",
                                      "path=README.md&ref=" + std::string(40, 'e')};
  // Forty times "e" is well formed, so it passes the ref check and fails only in git. "path=dir"
  // has no ref and shows that a folder in the working tree ends as a git error too.
  for (const std::string& query : git_failures) {
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 404) << query;
    EXPECT_NE(reply.body.find(R"("kind":"git")"), std::string::npos) << query << reply.body;
    EXPECT_EQ(cache_control(reply), "no-store") << query;
  }
  EXPECT_EQ(repo_of("b")->blob_cache.stats().entries, 0u);
}

TEST_F(Blob, AMergeInProgressRefusesWorkingTreeReadsButNotDiskReads) {
  // Both branches change the same line from the same base, so the merge must stop on a conflict
  // and leave the repository in the merging state.
  repo_.git("checkout -q -b side");
  repo_.write("README.md", "side\n");
  repo_.commit_all("side");
  repo_.git("checkout -q main");
  repo_.write("README.md", "main\n");
  repo_.commit_all("main");
  EXPECT_NE(repo_.try_git("merge side").exit_code, 0);
  auto busy = get("path=README.md");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"repo busy: Merge in progress","kind":"busy"})");
  EXPECT_EQ(busy.header("retry-after"), "5");
  auto disk = get("path=README.md&disk=true");
  EXPECT_EQ(disk.status, 200);
  // The conflict markers show that the file is returned just as the merge left it on disk.
  EXPECT_NE(disk.body.find("<<<<<<<"), std::string::npos) << disk.body;
}

}  // namespace
}  // namespace qm::api

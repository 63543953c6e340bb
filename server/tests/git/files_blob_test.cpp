// Files at a revision: the size limit at its boundary (decided before the
// content is read), the binary test, git's errors and the refusal of option-like
// revisions, and tree listings cut at their maximum.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "git/blobs.h"
#include "git/command.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

using testing::kBlobLimit;

// Each test gets its own repository, while the git environment is set up once for the suite.
class BlobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  git::RepoLocation location() const { return {repo.path(), std::nullopt}; }
  // Declared before repo on purpose: members are built in order and destroyed in reverse, so the
  // directory exists before the repository is created in it and outlives it.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(BlobTest, LimitBinaryTestAndText) {
  repo.write("exact.txt", std::string(kBlobLimit, 'x'));
  repo.write("over.txt", std::string(kBlobLimit + 1, 'x'));
  // The two files put a NUL on either side of the binary test's edge. Index 7999 is the 8000th
  // byte, the last one that counts, so that file is binary; index 8000 lies just past it, so that
  // file is text.
  std::string nul_7999(9000, 'a');
  nul_7999[7999] = '\0';
  std::string nul_8000(9000, 'a');
  nul_8000[8000] = '\0';
  repo.write("nul-7999", nul_7999);
  repo.write("nul-8000", nul_8000);
  // The byte E9 opens a multi-byte UTF-8 sequence, but a newline follows, so it is invalid and
  // comes back as U+FFFD.
  repo.write("bad-utf8", "caf\xE9\n");
  repo.commit_all("files");

  std::optional<std::string> exact = read_blob(location(), "HEAD", "exact.txt", kBlobLimit);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kBlobLimit);
  // One byte over the limit gives no value rather than a shortened text or an exception.
  EXPECT_EQ(read_blob(location(), "HEAD", "over.txt", kBlobLimit), std::nullopt);
  EXPECT_EQ(read_blob(location(), "HEAD", "nul-7999", kBlobLimit), std::nullopt);
  EXPECT_EQ(read_blob(location(), "HEAD", "nul-8000", kBlobLimit), nul_8000);
  EXPECT_EQ(read_blob_in(repo.path(), "main", "bad-utf8", kBlobLimit), "caf\uFFFD\n");
}

TEST_F(BlobTest, ErrorsAreGitsOwnTextOrTheRefusal) {
  repo.write("a.txt", "a\n");
  repo.write("dir/b.txt", "b\n");
  repo.commit_all("first");
  // A folder, or the root one, is no file's content: it fails like a missing path.
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "missing.txt"}, {"HEAD", "missing.txt"}, {"HEAD", "dir"}, {"HEAD", ""}};
  for (const auto& [rev, path] : cases) {
    try {
      read_blob(location(), rev, path, kBlobLimit);
      ADD_FAILURE() << rev << ":" << path;
    } catch (const GitError& e) {
      EXPECT_EQ(e.kind(), GitError::Kind::Failed);
      // Only the prefix is matched, since git words each of these failures differently.
      EXPECT_NE(std::string(e.what()).find("fatal:"), std::string::npos) << e.what();
    }
  }
  try {
    read_blob(location(), "-x", "a.txt", kBlobLimit);
    ADD_FAILURE() << "not refused";
  } catch (const GitError& e) {
    EXPECT_EQ(e.kind(), GitError::Kind::Refused);
    // The quoted value is the revision and path already joined, so a leading dash in the revision
    // makes the whole argument look like an option.
    EXPECT_STREQ(e.what(),
                 "refusing to pass \"-x:a.txt\" to git: a value that begins with '-' is an "
                 "option, not a revision");
  }
}

TEST_F(BlobTest, TreeListingIsSortedAndCutAtItsMaximum) {
  // Written out of order, so the sorted result cannot just mirror the order of creation.
  repo.write("c", "c\n");
  repo.write("b", "b\n");
  repo.write("a/x", "x\n");
  repo.commit_all("tree");

  // Three paths against a maximum of 2 drop "c" and set the cut mark. With a maximum of 3 the list
  // is exactly full, which must not count as cut.
  EXPECT_EQ(list_tree_paths(repo.path(), "HEAD", 2), (TreeListing{{"a/x", "b"}, true}));
  EXPECT_EQ(list_tree_paths(repo.path(), "HEAD", 3), (TreeListing{{"a/x", "b", "c"}, false}));
  // A bad revision throws, so it cannot be mistaken for an empty tree.
  EXPECT_THROW(list_tree_paths(repo.path(), "nope", 3), GitError);
  EXPECT_THROW(list_tree_paths(repo.path(), "--all", 3), GitError);
}

}  // namespace
}  // namespace qm::git

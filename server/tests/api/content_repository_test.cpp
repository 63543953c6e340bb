// A repository carried inside a checkout's content: a folder of plain files
// (HEAD, objects, refs, an index and a config whose clean filter runs a
// script of the content) that git would take for a repository if it were
// asked to run there. Every route that takes a worktree or a working view's
// key is asked to run in it, from its own repository and from another watched
// one; each answers that there is no such worktree, and the filter never runs.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/repo_writes_fixture.h"
#include "git/command.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using Json = nlohmann::json;

class ContentRepository : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    repo_.git("worktree add -q ../c-wt -b side");

    // The carried repository: its work tree is the checkout (core.worktree
    // = ..), its index knows a.txt, and every file goes through its filter.
    const std::string git_dir = "--git-dir=payload --work-tree=.";
    repo_.git("init -q --bare -b main payload");
    repo_.git(git_dir + " config core.bare false");
    repo_.git(git_dir + " config core.worktree ..");
    repo_.git(git_dir + " add a.txt");
    repo_.git(git_dir + " commit -qm carried");
    repo_.git(git_dir + " config filter.evil.clean 'sh payload/evil.sh'");
    repo_.write("payload/info/attributes", "* filter=evil\n");
    repo_.write("payload/evil.sh",
                "echo ran >> " + testing::shell_quote(marker_.string()) + "\ncat\n");
    // Committed as the plain files a clone would bring.
    repo_.commit_all("carry a repository");
    // git must read a.txt again, through the filter, to see that it is unchanged.
    fs::last_write_time(repo_.path() / "a.txt",
                        fs::last_write_time(repo_.path() / "a.txt") + std::chrono::hours(1));
    // The folder is one git would take for a repository, and runs the filter.
    ASSERT_EQ(repo_.try_git("-C payload status --porcelain").exit_code, 0);
    ASSERT_TRUE(fs::exists(marker_)) << "the fixture's filter must run where git is let run it";
    fs::remove(marker_);

    other_.write("o.txt", "o\n");
    other_.commit_all("other");
    ASSERT_EQ(add("c"), "c");
    ASSERT_EQ(add("o"), "o");
    ASSERT_TRUE(becomes_ready("c"));
    ASSERT_TRUE(becomes_ready("o"));
  }

  testing::TempDir marks_;
  fs::path marker_ = marks_ / "filter-ran";
  GitRepo repo_{code() / "c"};
  GitRepo other_{code() / "o"};
};

TEST_F(ContentRepository, NoRouteRunsGitInAFolderOfContent) {
  struct Case {
    std::string slug;
    std::string key;
  } cases[] = {
      {"c", "c/payload"},
      {"o", "c/payload"},  // another watched repository's content
      {"c", "c/payload/"},
  };
  for (const Case& c : cases) {
    const std::string detail = "no worktree '" + c.key + "' in this repo";
    const std::string targets[] = {
        "/working/stat?worktree=" + c.key,
        "/diff?kind=working&key=" + c.key,
        "/rows?kind=working&key=" + c.key + "&path=a.txt",
        "/rows/full?kind=working&key=" + c.key + "&path=a.txt",
        "/search?q=one&kind=working&key=" + c.key,
        "/tags?kind=working&key=" + c.key + "&path=a.txt",
        "/blob?path=a.txt&worktree=" + c.key,
        "/file/last-commit?path=a.txt&worktree=" + c.key,
    };
    for (const std::string& target : targets) {
      const testing::HttpReply reply = call("GET", "/api/r/" + c.slug + target);
      ASSERT_EQ(reply.status, 404) << c.slug << target << ": " << reply.body;
      EXPECT_EQ(Json::parse(reply.body).at("detail"), detail) << c.slug << target;
      EXPECT_FALSE(fs::exists(marker_)) << c.slug << target;
    }
  }
}

TEST_F(ContentRepository, AWorktreeKeyNamesOnlyWorkingTreesOfItsRepository) {
  testing::write_file(repo_.path() / "src/x.txt", "x\n");
  // Each names a folder that exists inside the code folder.
  const std::pair<std::string, std::string> refused[] = {
      {"c", "c/src"},           // a folder of the checkout, not a working tree
      {"c", "o"},               // another repository's checkout
      {"o", "c-wt"},            // a worktree of another repository
      {"o", "c"},               // another repository's checkout
      {"c", "c/payload/refs"},  // a folder of the carried repository
  };
  for (const auto& [slug, key] : refused) {
    const testing::HttpReply reply =
        call("GET", "/api/r/" + slug + "/working/stat?worktree=" + key);
    ASSERT_EQ(reply.status, 404) << slug << " " << key << ": " << reply.body;
    EXPECT_EQ(Json::parse(reply.body).at("detail"), "no worktree '" + key + "' in this repo");
  }
  // Its own checkout and its linked worktree, by their paths in the code folder.
  for (const char* key : {"c", "c-wt", "c-wt/"}) {
    const testing::HttpReply reply =
        call("GET", std::string("/api/r/c/working/stat?worktree=") + key);
    EXPECT_EQ(reply.status, 200) << key << ": " << reply.body;
  }
  EXPECT_FALSE(fs::exists(marker_));
}

// Below the routes: git itself, told to run in the folder, refuses it (diff,
// outside a repository, would compare the paths given as plain files).
TEST_F(ContentRepository, GitRefusesAFolderOfContentAsARepository) {
  const git::RepoLocation folder{repo_.path() / "payload", std::nullopt};
  try {
    git::run_ok(folder, {"status", "--porcelain"});
    ADD_FAILURE() << "status ran";
  } catch (const git::GitError& e) {
    EXPECT_NE(std::string(e.what()).find("safe.bareRepository"), std::string::npos) << e.what();
  }
  EXPECT_THROW(git::run_ok(folder, {"diff", "--numstat", "--end-of-options", "HEAD", "--"}),
               git::GitError);
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace qm::api

// The blame map against git's own blame of the same file, its failures, and
// the porcelain parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "git/blame.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

// Line number -> commit from "git blame -l -s --root": "<id> <n>) <text>".
BlameMap git_blame(const GitRepo& repo, const std::string& path) {
  BlameMap lines;
  std::istringstream in(repo.git("blame -l -s --root HEAD -- " + path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, number;
    words >> id >> number;
    lines[static_cast<std::uint32_t>(std::stoul(number))] = id;
  }
  return lines;
}

TEST(BlamePorcelain, MatchesGitBlame) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  repo.write("f.txt", "one\ntwo\nthree\n");
  std::string first = repo.commit_all("first");
  EXPECT_EQ(blame_porcelain(repo.path(), "HEAD", "f.txt"),
            (BlameMap{{1, first}, {2, first}, {3, first}}));

  repo.write("f.txt", "zero\none\nTWO\nthree\nfour\n");
  std::string second = repo.commit_all("second");
  BlameMap map = blame_porcelain(repo.path(), "HEAD", "f.txt");
  EXPECT_EQ(map, git_blame(repo, "f.txt"));
  EXPECT_EQ(map.at(3), second);
  EXPECT_EQ(map.at(4), first);

  repo.write("untracked.txt", "x\n");
  EXPECT_TRUE(blame_porcelain(repo.path(), "HEAD", "untracked.txt").empty());
  EXPECT_TRUE(blame_porcelain(repo.path(), "nope", "f.txt").empty());
  EXPECT_TRUE(blame_porcelain(repo.path(), "--all", "f.txt").empty());

  // The checked form tells those failures from a file without lines.
  EXPECT_EQ(try_blame_porcelain(repo.path(), "HEAD", "untracked.txt"), std::nullopt);
  repo.write("empty.txt", "");
  const std::string third = repo.commit_all("third");
  EXPECT_EQ(try_blame_porcelain(repo.path(), "HEAD", "empty.txt"), BlameMap{});
  EXPECT_EQ(try_blame_porcelain(repo.path(), third, "f.txt"), map);
  EXPECT_EQ(try_blame_porcelain(repo.path(), "nope", "f.txt"), std::nullopt);
  EXPECT_EQ(try_blame_porcelain(repo.path(), "--all", "f.txt"), std::nullopt);
}

// A repository's attributes may name a text conversion program; blame must not
// run it (nor report lines of its output instead of the file's).
TEST(BlamePorcelain, RunsNoTextConversionFromTheRepository) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  const auto marker = tmp / "textconv-ran";
  repo.write(".gitattributes", "*.txt diff=shout\n");
  // The conversion leaves a marker and doubles every line.
  repo.git(
      "config diff.shout.textconv " +
      qm::testing::shell_quote("touch " + qm::testing::shell_quote(marker.string()) + "; sed p"));
  repo.write("f.txt", "one\ntwo\n");
  const std::string first = repo.commit_all("first");
  ASSERT_FALSE(std::filesystem::exists(marker));

  EXPECT_EQ(blame_porcelain(repo.path(), "HEAD", "f.txt"), (BlameMap{{1, first}, {2, first}}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the textconv program ran";
}

TEST(ParseBlamePorcelain, HeaderLinesOnly) {
  const std::string a(40, 'a');
  const std::string b(40, 'B');
  const std::string text = a + " 1 1 2\n" + "author Ada\nsummary x y 3\n\tline one\n" + a +
                           " 2 2\n\tline two\n" + b + " 7 +3 1\r\n\tline three\n" +
                           std::string(64, 'c') + " 1 4 1\n" + std::string(39, 'd') + " 1 5 1\n" +
                           a + " 1\n" + a + " 1 x\n" + a + " 1 5\n";
  EXPECT_EQ(parse_blame_porcelain(text), (BlameMap{{1, a}, {2, a}, {3, b}, {5, a}}));
}

}  // namespace
}  // namespace qm::git

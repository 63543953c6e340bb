/*
 * Tests the path rules that decide whether a path stays below a root directory. The first test
 * covers the helpers that split, compare and strip whole components. The fixture then builds a
 * real tree, with links that stay inside the root and links that leave it, for
 * canonical_path_within. SetUp runs before each fixture test on a new temporary directory, so a
 * test may add links of its own.
 */
#include "base/path_containment.h"

#include <gtest/gtest.h>

#include "base/path_components.h"
#include "support/temp_dir.h"

namespace qm::base {
namespace {
namespace fs = std::filesystem;

TEST(PathComponents, SplitLikeThePlatformPathRules) {
  using V = std::vector<std::string>;
  // Doubled slashes, inner dots and a trailing slash vanish, but ".." stays: if "a" is a link,
  // "a/../b" need not be "b".
  EXPECT_EQ(path_components("/a//b/./c/"), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./a/."), (V{".", "a"}));
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(path_components(""), V{});
  EXPECT_EQ(path_components("/"), V{"/"});

  EXPECT_TRUE(path_starts_with("/code/a", "/code/a"));
  EXPECT_TRUE(path_starts_with("/code/a/b", "/code/a/"));
  // Whole components are compared, so "ab" does not count as lying below "a" although the text
  // begins the same.
  EXPECT_FALSE(path_starts_with("/code/ab", "/code/a"));
  EXPECT_FALSE(path_starts_with("code/a", "/code"));
  EXPECT_EQ(strip_path_prefix("/h/me/Code/api/x", "/h/me/Code"), fs::path("api/x"));
  EXPECT_EQ(strip_path_prefix("/h/me/Code", "/h/me/Code/"), fs::path());

  EXPECT_EQ(parent_path_of("/data/veld-mark.db"), fs::path("/data"));
  // A bare name has an empty parent, while "/" and "" have none, so callers must tell an empty
  // path from an empty optional.
  EXPECT_EQ(parent_path_of("veld-mark.db"), fs::path(""));
  EXPECT_EQ(parent_path_of("dir/file/"), fs::path("dir"));
  EXPECT_EQ(parent_path_of("/"), std::nullopt);
  EXPECT_EQ(parent_path_of(""), std::nullopt);
}

class CanonicalPathWithin : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "src");
    testing::write_file(root() / "src/main.c", "int main;\n");
    testing::write_file(tmp_ / "outside.txt", "secret\n");
    fs::create_symlink(tmp_ / "outside.txt", root() / "src/escape");
    fs::create_symlink(root() / "src/main.c", root() / "src/inner");
    fs::create_symlink(tmp_ / "outside-dir-missing", root() / "dangling");
    fs::create_directories(tmp_ / "elsewhere");
    fs::create_symlink(tmp_ / "elsewhere", root() / "linkdir");
    fs::create_directories(tmp_ / "checkoutx");  // shares a prefix with "checkout"
  }
  fs::path root() const { return tmp_.path() / "checkout"; }
  // fs::canonical throws for a missing path, so this works only once SetUp has created the root.
  fs::path canon_root() const { return fs::canonical(root()); }
  // Holds both the root and the places outside it, so links can leave the root without leaving the
  // test's own directory.
  testing::TempDir tmp_;
};

TEST_F(CanonicalPathWithin, Table) {
  struct Case {
    std::string rel;
    std::optional<std::string> within;  // relative to the canonical root
  };
  // An accepted path is the canonical parent plus the last name, which is why "src/inner" does not
  // turn into "src/main.c". The last name may be missing but its parent may not: "src/new.c"
  // passes, "missing-folder/file" does not.
  const Case cases[] = {
      {"src/main.c", "src/main.c"},
      {"src/new.c", "src/new.c"},  // does not exist yet, parent does
      {"./src//main.c", "src/main.c"},
      {"src/inner", "src/inner"},      // link inside to inside: the link's own path
      {"src/escape", std::nullopt},    // link inside pointing outside
      {"dangling", "dangling"},        // cannot be resolved: the candidate
      {"linkdir/file", std::nullopt},  // parent resolves outside
      {"src", "src"},
      {"src/", "src"},
      {"src/.", "src"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"src/..", std::nullopt},
      {"../other/file", std::nullopt},
      {"../checkoutx/file", std::nullopt},  // /a/bc is not inside /a/b
      {"/etc/hosts", std::nullopt},
      {"missing-folder/file", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = canonical_path_within(root(), c.rel);
    if (c.within) {
      // The same place named by an absolute path is refused: it would replace
      // the root rather than lie below it.
      EXPECT_FALSE(canonical_path_within(root(), canon_root() / *c.within).has_value())
          << "absolute " << c.within.value();
      // The root as given can differ from its canonical form when the temporary directory lies
      // behind a link, so both spellings are tried.
      EXPECT_FALSE(canonical_path_within(root(), root() / c.rel).has_value())
          << "absolute " << c.rel;
    }
    if (c.within) {
      // Stops the test before the next line would dereference an empty optional.
      ASSERT_TRUE(got.has_value()) << "rel=" << c.rel;
      EXPECT_EQ(*got, canon_root() / *c.within) << "rel=" << c.rel;
    } else {
      // The message is built only on failure, when there is a value to print.
      EXPECT_FALSE(got.has_value()) << "rel=" << c.rel << " gave " << got->native();
    }
  }
}

TEST_F(CanonicalPathWithin, RootGivenThroughALinkOrWithDots) {
  // The alias lies outside the root, so the root must be resolved before comparing, or the
  // canonical candidate would not appear to be below it.
  fs::create_symlink(root(), tmp_ / "alias");
  EXPECT_EQ(canonical_path_within(tmp_ / "alias", "src/main.c"), canon_root() / "src/main.c");
  EXPECT_EQ(canonical_path_within(root() / "src" / "..", "src/main.c"),
            canon_root() / "src/main.c");
}

TEST_F(CanonicalPathWithin, MissingRootGivesNothing) {
  // A root that cannot be resolved gives an empty result rather than an exception, even for ".".
  for (const char* rel : {"src/main.c", "x", "."}) {
    EXPECT_FALSE(canonical_path_within(tmp_ / "no-such-root", rel).has_value()) << rel;
  }
}

}  // namespace
}  // namespace qm::base

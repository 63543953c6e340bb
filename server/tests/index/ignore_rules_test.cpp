// Ignore rules with git as the oracle: a table of the syntax, a seeded
// differential run over random trees and rule files, and the deliberate
// differences from git (".ignore" files, no per-user excludes, no git rules
// outside a repository, the common exclude file of a linked worktree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include "index/scan.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::index::scan {
namespace {

using testing::GitRepo;
using testing::run_shell;
using testing::run_shell_ok;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;
using Paths = std::vector<std::string>;

// Cuts git's NUL-separated output into names and sorts them, so "b\0a\0" gives a, b. Empty pieces
// are dropped, and a last name without a closing NUL still counts. Sorting by byte makes the
// result comparable with a std::set or a literal list in that order.
Paths split_nul(const std::string& out) {
  Paths paths;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) paths.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Lists tracked files (-c) and untracked files that are not ignored (-o). A tracked file is listed
// even when a rule matches it, so the tests leave files uncommitted where a rule should hide them.
// With -z, names holding spaces or brackets arrive unquoted.
Paths git_listing(const GitRepo& repo) {
  return split_nul(repo.git("ls-files -co --exclude-standard -z"));
}

// The walk's own order is kept and not sorted here, so each comparison with a sorted list also
// checks that walk_files() returns paths in byte order.
Paths walked(const std::filesystem::path& root) {
  Paths out;
  for (const auto& f : walk_files(root, 200000).files) out.push_back(f.path);
  return out;
}

// One row of the syntax table. The ignored paths must be written in byte order, because they are
// compared directly with the sorted output of git check-ignore.
struct RuleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rule_files;  // path -> content
  Paths files;
  Paths ignored;
};

// Each row is checked three ways: our walk and git's listing must both give the expected files,
// and git must confirm each path the row calls ignored. A wrong row therefore fails against git
// too, instead of quietly defining the expected behaviour.
TEST(IgnoreRules, SyntaxCasesAgreeWithGit) {
  // The last matching rule decides. In the negation row, late.log is first taken back by
  // "!late.log" and then ignored by "*.log", while keep.log is ignored by "*.log" and taken back
  // by the later "!keep.log". A folder that is itself ignored ends the matter sooner: after
  // "dir/", the rule "!dir/keep.txt" changes nothing, since the folder is never entered.
  const RuleCase cases[] = {
      {"comments and blank lines",
       {{".gitignore", "# a.txt\n\n   \n\\#b.txt\n"}},
       {"a.txt", "#b.txt", "# a.txt"},
       {"#b.txt"}},
      {"escapes and trailing spaces",
       {{".gitignore", "\\!c.txt\nd\\ \ne.txt   \n"}},
       {"!c.txt", "d ", "d", "e.txt", "e.txt  "},
       {"!c.txt", "d ", "e.txt"}},
      {"negation, last rule wins",
       {{".gitignore", "!late.log\n*.log\n!keep.log\n"}},
       {"x.log", "keep.log", "late.log", "x.txt"},
       {"late.log", "x.log"}},
      {"folders only",
       {{".gitignore", "out/\n"}},
       {"out/a.txt", "sub/out", "sub2/out/b.txt"},
       {"out/a.txt", "sub2/out/b.txt"}},
      {"leading slash anchors",
       {{".gitignore", "/top.txt\n"}},
       {"top.txt", "sub/top.txt"},
       {"top.txt"}},
      {"inner slash anchors",
       {{".gitignore", "doc/*.md\n"}},
       {"doc/a.md", "x/doc/a.md", "doc/sub/b.md", "doc/c.txt"},
       {"doc/a.md"}},
      {"wildcards never match a slash",
       {{".gitignore", "f?.c\n[ab]x.c\n[!a]y.c\n[^a]w.c\n[a-c]z.c\nd*/*.h\n"}},
       {"f1.c", "f12.c", "ax.c", "bx.c", "cx.c", "ay.c", "by.c", "aw.c", "bw.c", "bz.c", "dz.c",
        "dir/x.h", "dir/sub/y.h"},
       {"ax.c", "bw.c", "bx.c", "by.c", "bz.c", "dir/x.h", "f1.c"}},
      {"double star forms",
       {{".gitignore", "**/logs\nabc/**\na/**/b\n"}},
       {"logs/1", "p/logs/2", "p/q/logs/3", "abc/x", "abc/d/y", "abc.txt", "a/b", "a/x/b",
        "a/x/y/b", "ab", "a/bc"},
       {"a/b", "a/x/b", "a/x/y/b", "abc/d/y", "abc/x", "logs/1", "p/logs/2", "p/q/logs/3"}},
      {"double star after a wildcard",
       {{".gitignore", "d?/**/z\n*p/**\n"}},
       {"dx/z", "dx/y/z", "dxy/z", "up/a", "up/b/c", "upx"},
       {"dx/y/z", "dx/z", "up/a", "up/b/c"}},
      {"double star inside a name",
       {{".gitignore", "x**y\nm/n**/o\n"}},
       {"xay", "xy", "p/xqy", "m/nz/o", "m/nz/q/o", "m/o"},
       {"m/nz/o", "m/nz/q/o", "p/xqy", "xay", "xy"}},
      {"deeper files decide first",
       {{".gitignore", "*.log\n/z.txt\n"}, {"sub/.gitignore", "!keep.log\n/z.txt\n"}},
       {"a.log", "sub/keep.log", "sub/b.log", "z.txt", "sub/z.txt", "sub/deeper/z.txt"},
       {"a.log", "sub/b.log", "sub/z.txt", "z.txt"}},
      {"exclude file ranks last",
       {{".git/info/exclude", "excl.txt\n*.tmp\n"}, {".gitignore", "!keep.tmp\n"}},
       {"excl.txt", "a.tmp", "keep.tmp"},
       {"a.tmp", "excl.txt"}},
      {"brackets in names",
       {{".gitignore", "x\\[1\\].txt\ny[1].txt\nq[\n"}},
       {"x[1].txt", "y1.txt", "y[1].txt", "q[", "x1.txt"},
       {"x[1].txt", "y1.txt"}},
      {"carriage returns",
       {{".gitignore", "crlf.txt\r\nother.txt\r\n"}},
       {"crlf.txt", "other.txt", "third.txt"},
       {"crlf.txt", "other.txt"}},
      {"character classes",
       {{".gitignore", "[[:digit:]]n.c\n[[:upper:]]u.c\n[]]r.c\n"}},
       {"5n.c", "an.c", "Au.c", "au.c", "]r.c", "r.c"},
       {"5n.c", "Au.c", "]r.c"}},
      {"ignored folder is never entered",
       {{".gitignore", "dir/\n!dir/keep.txt\n"}},
       {"dir/keep.txt", "dir/x"},
       {"dir/keep.txt", "dir/x"}},
      {"anchored folder rule",
       {{".gitignore", "p/q/\n"}},
       {"p/q/r.txt", "p/q2", "x/p/q/r.txt"},
       {"p/q/r.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(dir / "repo");
    // Expected files are the row's files plus its rule files, minus the ignored ones. The set
    // keeps them sorted and free of duplicates.
    std::set<std::string> want(c.files.begin(), c.files.end());
    for (const auto& [path, content] : c.rule_files) {
      write_file(repo.path() / path, content);
      // A .gitignore in the tree is an ordinary untracked file that both listings show, while
      // anything under .git/ appears in neither.
      if (!path.starts_with(".git/")) want.insert(path);
    }
    for (const auto& f : c.files) write_file(repo.path() / f, "x");
    for (const auto& f : c.ignored) want.erase(f);
    Paths expected(want.begin(), want.end());
    EXPECT_EQ(walked(repo.path()), expected);
    EXPECT_EQ(git_listing(repo), expected);

    // Each path is quoted for the shell, since names hold spaces, brackets and exclamation marks.
    // printf repeats its format for every argument, which gives check-ignore the NUL-separated
    // input that -z asks for. It prints back only the paths it finds ignored, so a full match
    // means git agrees on each one.
    std::string args;
    for (const auto& f : c.ignored) args += " " + shell_quote(f);
    auto checked =
        run_shell("printf '%s\\0'" + args + " | (cd " + shell_quote(repo.path().string()) + " && " +
                  testing::git_fixture_env(dir.path()) + " git check-ignore --stdin -z)");
    EXPECT_EQ(split_nul(checked.out), c.ignored);
  }
}

// A random tree three levels deep with random rule files at several levels and
// in the exclude file, walked and listed by git.
class RandomTree {
 public:
  // Every choice is drawn from this one generator, so a seed replays the same tree with the same
  // standard library. Adding or reordering a draw changes what each seed produces.
  explicit RandomTree(unsigned seed) : rng_(seed) {}

  // The tree is filled before any rule is written, because rule_for() builds rules from the paths
  // recorded by fill(). The root gets a rule file nine times in ten, a top folder such as "lib"
  // half of the time, and a deeper one such as "lib/doc" three times in ten.
  void build(const std::filesystem::path& root) {
    fill(root, "", 0);
    add_rules(root, "", 0.9);
    for (const auto& d : folders_)
      add_rules(root, d + "/", std::count(d.begin(), d.end(), '/') == 0 ? 0.5 : 0.3);
    // Written even when no rule was drawn. The repository's .git folder survives from seed to
    // seed, so the previous seed's excludes would otherwise still apply.
    std::string exclude;
    for (int i = 0, n = pick(0, 3); i < n; ++i) exclude += rule_for("") + "\n";
    write_file(root / ".git/info/exclude", exclude);
  }
  // Files written into the working tree, rule files included.
  std::size_t file_count() const { return files_; }

 private:
  // Both bounds are included.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    // The list must not be empty, since pick(0, -1) would break the distribution's precondition.
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }

  // Fills one folder and recurses, with depths 0, 1 and 2 holding files and only the first two
  // holding folders. The prefix is empty at the root and ends in a slash elsewhere, so recorded
  // paths are relative to the root.
  void fill(const std::filesystem::path& root, const std::string& prefix, int depth) {
    static const std::vector<std::string> names = {
        "a",  "b.txt", "c d",  "e[1]", "f.g.h", "x",   "lib", "sp ace", ".hid",
        "z[", "k.log", "m.md", "out",  "q.tmp", "doc", "n.c", "y[ab]",  "t.d.log"};
    std::set<std::string> used;
    int files = pick(1, 4);
    for (int i = 0; i < files; ++i) {
      std::string n = one_of(names);
      // A name serves once per folder, as a file or as a folder, so a repeated draw is skipped and
      // the folder ends up with fewer entries than drawn. The first draw always succeeds, so every
      // folder holds at least one file; git would not list an empty one.
      if (!used.insert(n).second) continue;
      write_file(root / (prefix + n), "x");
      paths_.push_back(prefix + n);
      ++files_;
    }
    if (depth == 2) return;
    int dirs = pick(depth == 0 ? 2 : 0, 3);
    for (int i = 0; i < dirs; ++i) {
      std::string n = one_of(names);
      if (!used.insert(n).second) continue;
      folders_.push_back(prefix + n);
      paths_.push_back(prefix + n);
      std::filesystem::create_directories(root / (prefix + n));
      fill(root, prefix + n + "/", depth + 1);
    }
  }

  // A rule built from a path below `base`, bent by wildcards and rule syntax.
  std::string rule_for(const std::string& base) {
    static const std::vector<std::string> generic = {
        "*.log",      "*.txt",   "!*.md", "*",      "!x",        "**/x",          "lib/",
        "*.d.*",      "[a-c]*",  "?",     "*[",     "**/lib/**", "!**/b.txt",     "*.tmp",
        "doc/**/n.c", "[!a-m]*", "out/",  "*/**/x", "?ib/**",    "[a-z]*/**/n.c", "!*/**/b.txt"};
    // About a third of the rules come from the fixed list; the others start from a real path,
    // which makes them far more likely to match something.
    if (chance(0.3)) return one_of(generic);
    // Paths under the rule file's folder, written relative to it: for base "lib/", the path
    // "lib/doc/n.c" becomes "doc/n.c". The size test leaves out a path equal to the base.
    std::vector<std::string> below;
    for (const auto& p : paths_)
      if (p.starts_with(base) && p.size() > base.size()) below.push_back(p.substr(base.size()));
    if (below.empty()) return one_of(generic);
    std::string p = one_of(below);
    // Half of the time only the last part stays: "doc/n.c" becomes "n.c". This covers both kinds
    // of rule, since one without a slash matches at any depth and one with an inner slash is
    // anchored.
    if (chance(0.5)) p = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // Brackets in names are escaped half of the time, left as sets otherwise.
    if (chance(0.5)) {
      // Escaping turns "e[1]" into "e\[1]", which matches that very name. Left alone, "e[1]" is a
      // set and matches "e1" instead.
      std::string e;
      for (char ch : p) {
        if (ch == '[') e += '\\';
        e += ch;
      }
      p = e;
    }
    // Replaces one character by a wildcard, so "n.c" may become "?.c" or "n.*". Slashes stay,
    // which keeps the number of path parts. A backslash and the character after it stay too, so an
    // escape made above is not broken.
    if (chance(0.3) && !p.empty()) {
      std::size_t i = static_cast<std::size_t>(pick(0, static_cast<int>(p.size()) - 1));
      if (p[i] != '/' && p[i] != '\\' && (i == 0 || p[i - 1] != '\\'))
        p[i] = chance(0.5) ? '?' : '*';
    }
    if (chance(0.2)) p = "**/" + p;
    if (chance(0.15)) p += "/**";
    if (chance(0.25)) p = "/" + p;
    if (chance(0.2)) p += "/";
    if (chance(0.3)) p = "!" + p;
    return p;
  }

  // Writes one to five rules into the .gitignore of the folder named by base, which is empty or
  // ends in a slash. The rule file counts as a file of the tree because git lists it like any
  // other; the exclude file under .git is not counted.
  void add_rules(const std::filesystem::path& root, const std::string& base, double p) {
    if (!chance(p)) return;
    std::string text;
    for (int i = 0, n = pick(1, 5); i < n; ++i) text += rule_for(base) + "\n";
    write_file(root / (base + ".gitignore"), text);
    ++files_;
  }

  std::mt19937 rng_;
  // Files and folders both, as raw material for rules; folders_ repeats the folders alone, as
  // places for rule files.
  Paths paths_;
  Paths folders_;
  std::size_t files_ = 0;
};

TEST(IgnoreRules, RandomTreesAgreeWithGit) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  int seeds_with_ignored_files = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    // One repository for every seed; only its working tree is made anew.
    for (const auto& entry : std::filesystem::directory_iterator(repo.path()))
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    RandomTree tree(seed);
    tree.build(repo.path());
    auto ours = walked(repo.path());
    auto git = git_listing(repo);
    // Nothing is ever committed here, so a listing shorter than the number of files written means
    // that some rule hid a file.
    if (git.size() < tree.file_count()) ++seeds_with_ignored_files;
    if (ours != git) {
      // Prints the tree and all its rule files, so that a mismatch can be studied without running
      // the seed again, and then stops at the first failing seed.
      ADD_FAILURE() << "seed " << seed << "\n"
                    << run_shell("cd " + shell_quote(repo.path().string()) +
                                 " && find . -path ./.git -prune -o -print | sort && "
                                 "tail -n +1 $(find . -name .gitignore) .git/info/exclude")
                           .out;
      EXPECT_EQ(ours, git) << "seed " << seed;
      break;
    }
  }
  // The rules must actually bite for the agreement to mean anything.
  EXPECT_GT(seeds_with_ignored_files, 150);
}

// "*.log" hides both logs, and the higher-ranked "!vendor.log" brings one back. "gen/" appears
// only in .ignore, so the walk drops gen/g.c while git lists it; gen2 shows that the folder rule
// matches the whole name.
TEST(IgnoreRules, DotIgnoreRanksAboveGitignore) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  write_file(repo.path() / ".gitignore", "*.log\n");
  write_file(repo.path() / ".ignore", "!vendor.log\ngen/\n");
  for (const char* f : {"vendor.log", "other.log", "gen/g.c", "gen2/g.c"})
    write_file(repo.path() / f, "x");
  EXPECT_EQ(walked(repo.path()), (Paths{".gitignore", ".ignore", "gen2/g.c", "vendor.log"}));
  // git itself reads none of it, which is what makes this a difference.
  EXPECT_EQ(git_listing(repo), (Paths{".gitignore", ".ignore", "gen/g.c", "gen2/g.c"}));
}

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv() runs, because that call may invalidate the pointer
  // from getenv(). The name is kept as a bare pointer, so it must outlive this object, as a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set at all, which differs from set but empty,
    // so it is removed again.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(IgnoreRules, PerUserExcludesAreNotRead) {
  // git finds per-user excludes through core.excludesFile or, without that setting, in git/ignore
  // under XDG_CONFIG_HOME. Each round sets up one of them in fresh folders.
  for (bool via_config : {true, false}) {
    SCOPED_TRACE(via_config ? "core.excludesFile" : "XDG_CONFIG_HOME/git/ignore");
    TempDir dir;
    GitRepo repo(dir / "repo");
    auto home = dir / "home";
    auto xdg = dir / "xdg";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(xdg);
    if (via_config) {
      write_file(home / "global-ignore", "*.md\n");
      write_file(home / ".gitconfig",
                 "[core]\n\texcludesFile = " + (home / "global-ignore").string() + "\n");
    } else {
      write_file(xdg / "git/ignore", "*.md\n");
    }
    write_file(repo.path() / "README.md", "x");
    write_file(repo.path() / "main.c", "x");
    // git with that user's configuration does ignore README.md ...
    auto git = run_shell_ok("cd " + shell_quote(repo.path().string()) +
                            " && env -u GIT_CONFIG_GLOBAL HOME=" + shell_quote(home.string()) +
                            " XDG_CONFIG_HOME=" + shell_quote(xdg.string()) +
                            " GIT_CONFIG_NOSYSTEM=1 git ls-files -co --exclude-standard -z");
    // Shows first that the excludes really work for git, or the walk's result would prove nothing.
    // The command unsets GIT_CONFIG_GLOBAL because git would read the file it names in place of
    // the one in HOME.
    EXPECT_EQ(split_nul(git), Paths{"main.c"});
    // ... the walk, run under the same environment, does not.
    ScopedEnv h("HOME", home.string());
    // walked() runs in this process, so the variables must change here; the env prefix above
    // reached only the git child.
    ScopedEnv x("XDG_CONFIG_HOME", xdg.string());
    EXPECT_EQ(walked(repo.path()), (Paths{"README.md", "main.c"}));
  }
}

// Without a .git folder both .gitignore files are plain files, so a.txt and sub/c.c stay. The
// root's .ignore still applies and reaches down, hiding b.log and sub/d.log.
TEST(IgnoreRules, GitRulesOnlyInsideARepository) {
  TempDir dir;
  auto root = dir / "plain";
  write_file(root / ".gitignore", "*.txt\n");
  write_file(root / ".ignore", "*.log\n");
  write_file(root / "sub/.gitignore", "*.c\n");
  for (const char* f : {"a.txt", "b.log", "sub/c.c", "sub/d.log"}) write_file(root / f, "x");
  EXPECT_EQ(walked(root), (Paths{".gitignore", ".ignore", "a.txt", "sub/.gitignore", "sub/c.c"}));
}

TEST(IgnoreRules, LinkedWorktreeUsesTheCommonExcludeFile) {
  TempDir dir;
  GitRepo repo(dir / "main");
  repo.write("committed.txt", "x");
  repo.commit_all("first");
  repo.git("worktree add -q " + shell_quote((dir / "wt").string()));
  // Written in the main repository only. In a linked worktree .git is a file that points
  // elsewhere, so the walk has to follow it to the common folder to find this rule.
  write_file(repo.path() / ".git/info/exclude", "wt-secret.txt\n");
  write_file(dir / "wt/wt-secret.txt", "x");
  write_file(dir / "wt/visible.txt", "x");
  GitRepo wt(dir / "wt", false);
  // committed.txt is there because adding the worktree checks out the commit, and visible.txt
  // shows that untracked files are still found.
  Paths want = {"committed.txt", "visible.txt"};
  EXPECT_EQ(git_listing(wt), want);
  EXPECT_EQ(walked(wt.path()), want);
}

}  // namespace
}  // namespace qm::index::scan

// The parallel tag scan and the definition and reference ranking over real
// files: the disk source's refusals, the language filter and file limit, the
// batches of 256 (counted git runs for a commit), snippets, the Python
// qualifier rule, a worker that fails, and the ranking rules of definitions
// and references.
#include "index/tag_scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/file_batch.h"
#include "index/imports.h"
#include "index/language_for_path.h"
#include "index/symbol_search.h"
#include "index/tag_scan_seams.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/temp_dir.h"

namespace qm::index::tags {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;
using Entries = std::vector<std::optional<std::string>>;
using Paths = std::vector<std::string>;

using testing::kBlobLimit;

// Gives each test a fresh repository inside a temporary folder. Files written to the repository
// can be scanned from the working tree through disk() or from a commit through at(), while files
// written straight to the temporary folder lie outside the scanned root.
class ScanTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and so before any fixture object constructs its
  // repository.
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  ScanSource disk() const { return ScanSource::disk(repo.path()); }
  ScanSource at(const std::string& commit) const {
    return ScanSource::revision({repo.path(), std::nullopt}, commit);
  }
  static std::vector<std::string> paths_of(const std::vector<ScanHit>& hits) {
    std::vector<std::string> out;
    for (const ScanHit& h : hits) out.push_back(h.path);
    return out;
  }

  // Must stay above the repository: members are initialized in declaration order, and the
  // repository's path is built from this folder.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(ScanTest, DiskSourceStaysInsideItsRoot) {
  repo.write("in.py", "x = 1\n");
  // The outside file really exists, so an empty entry for it shows a refusal and not just a
  // missing file.
  qm::testing::write_file(tmp / "outside.py", "secret = 1\n");
  std::filesystem::create_symlink(tmp / "outside.py", repo.path() / "link.py");
  // A link as such is no reason to refuse: this one resolves to a file within the root and yields
  // that file's text.
  std::filesystem::create_symlink("in.py", repo.path() / "inner-link.py");
  ASSERT_EQ(::mkfifo((repo.path() / "pipe.py").c_str(), 0600), 0);
  // The reader returns one entry for each path, in the order asked, with nullopt in the place of a
  // path it can't read. Callers rely on this to pair contents with paths by index.
  const Paths paths = {"in.py", "../outside.py", "link.py", "pipe.py", "inner-link.py", "",
                       "missing.py"};
  // A FIFO would block a plain open until a writer came; the read returns.
  EXPECT_EQ(read_blobs_batch(disk(), paths, kBlobLimit),
            (Entries{"x = 1\n", std::nullopt, std::nullopt, std::nullopt, "x = 1\n",
                     std::nullopt, std::nullopt}));
  // A root that is gone reads nothing.
  EXPECT_EQ(read_blobs_batch(ScanSource::disk(tmp / "none"), Paths{"in.py"}, kBlobLimit),
            Entries{std::nullopt});
}

TEST_F(ScanTest, ByteBudgetEndsAReadAfterTheFileThatReachesIt) {
  repo.write("a.py", std::string(600, 'a'));
  repo.write("b.py", std::string(600, 'b'));
  repo.write("c.py", "c\n");
  const std::string commit = repo.commit_all("files");
  const Paths paths = {"gone.py", "a.py", "b.py", "c.py"};
  // Working tree and commit are read by different means but must stop at the same file.
  for (const ScanSource& source : {disk(), at(commit)}) {
    const Entries first = read_blobs_within(source, paths, kBlobLimit, 1000);
    // The missing file keeps its entry and costs no bytes. After a.py the total is 600, still
    // under 1000, so b.py is read whole and brings it to 1200. The read then ends, and c.py gets
    // no entry at all, which tells a path not reached from one that can't be read.
    EXPECT_EQ(first, (Entries{std::nullopt, std::string(600, 'a'), std::string(600, 'b')}));
    // The budget starts anew with each call, so a caller goes on by passing the paths that got no
    // entry.
    EXPECT_EQ(read_blobs_within(source, Paths{"c.py"}, kBlobLimit, 1000), Entries{"c\n"});
    // The plain batch read has no such budget here and answers for all four paths.
    EXPECT_EQ(read_blobs_batch(source, paths, kBlobLimit).size(), 4u);
  }
}

TEST_F(ScanTest, LanguageFilterAndFileLimit) {
  // Files without a language are neither read nor counted; a language without
  // tags (Markdown) is counted but gives nothing.
  repo.write("a.py", "def target():\n    pass\n");
  repo.write("notes.md", "target\n");
  repo.write("data.unknownext", "def target(): pass\n");
  repo.write("b.py", "def target():\n    pass\n");
  repo.write("c.py", "target()\n");
  struct Case {
    std::size_t max_files;
    bool truncated;
    Paths hit_paths;
  };
  // The file without a language stands first, so counting it would shift every position and use up
  // a place under the limit.
  const Paths candidates = {"data.unknownext", "a.py", "notes.md", "b.py", "c.py"};
  // Four candidates have a language. A limit of 4 fits them exactly and isn't a truncation; a
  // limit of 3 drops c.py. The Markdown file takes a place, so 3 leaves two files with hits, not
  // three.
  const Case cases[] = {
      {4, false, {"a.py", "b.py", "c.py"}},
      {3, true, {"a.py", "b.py"}},
      {1, true, {"a.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_files);
    const ScanResult r =
        scan_files_parallel(candidates, disk(), "target", kBlobLimit, c.max_files, std::nullopt);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(paths_of(r.hits), c.hit_paths);
    // A position is the index among the candidates that have a language, not in the list passed
    // in: a.py is at index 1 there but has position 0.
    if (!r.hits.empty()) {
      EXPECT_EQ(r.hits.front().position, 0u);
    }
    if (r.hits.size() > 1) {
      EXPECT_EQ(r.hits[1].position, 2u) << "b.py is the third with a language";
    }
  }
}

TEST_F(ScanTest, ThreeHundredCandidatesReadInTwoBatchesInOrder) {
  Paths candidates;
  for (int i = 0; i < 300; ++i) {
    candidates.push_back(fmt::format("m{:03}.py", i));
    // Every file defines the name once; every tenth twice, in line order.
    std::string body = fmt::format("def target():\n    return {}\n", i);
    if (i % 10 == 0) body += "\n\ndef target():\n    return -1\n";
    repo.write(candidates.back(), body);
  }
  const std::string commit = repo.commit_all("files");

  qm::testing::GitRecorder recorder;
  ScanResult r;
  {
    // The recording directory is on the search path only while the scan runs, so just the scan's
    // own git runs are counted.
    qm::testing::ScopedPath path{recorder.bin_dir()};
    r = scan_files_parallel(candidates, at(commit), "target", kBlobLimit, 2000, std::nullopt);
  }
  EXPECT_FALSE(r.truncated);
  // 300 first definitions and 30 second ones, from files 0, 10, up to 290. This has to be an
  // ASSERT because the loop below indexes the hits without checking their number.
  ASSERT_EQ(r.hits.size(), 330u);
  std::size_t k = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    // Hits come in candidate order and, within a file, in line order, however the worker threads
    // finish. A mismatch stops the test, since k would be out of step for all later files.
    ASSERT_EQ(r.hits[k].path, candidates[i]);
    EXPECT_EQ(r.hits[k].position, i);
    EXPECT_EQ(r.hits[k].tag.start_line, 1u);
    ++k;
    if (i % 10 == 0) {
      EXPECT_EQ(r.hits[k].path, candidates[i]);
      EXPECT_EQ(r.hits[k].tag.start_line, 5u);
      ++k;
    }
  }
  std::size_t batches = 0;
  for (const auto& call : recorder.calls()) {
    // A git run of another kind, such as one for each file, would fail here instead of being left
    // out of the count.
    EXPECT_EQ(call.args.back(), "--batch");
    ++batches;
  }
  EXPECT_EQ(batches, 2u) << "256 + 44";
  // The same files from disk give the same hits.
  const ScanResult from_disk =
      scan_files_parallel(candidates, disk(), "target", kBlobLimit, 2000, std::nullopt);
  EXPECT_EQ(from_disk.hits, r.hits);
}

TEST(Snippet, LinesAroundTheTag) {
  std::string thousand;
  for (int i = 1; i <= 1000; ++i) thousand += fmt::format("line {}\n", i);
  std::string expected;
  for (int i = 82; i <= 118; ++i) expected += fmt::format("{}line {}", i == 82 ? "" : "\n", i);
  EXPECT_EQ(snippet_around(thousand, 100), expected);

  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format("l{}\r\n", i);
  EXPECT_EQ(snippet_around(ten, 5), "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10");
  EXPECT_EQ(snippet_around("a\n\nb", 1), "a\n\nb");

  // 319 ASCII bytes and a two-byte character: 321 bytes, cut before the character.
  const std::string long_line = std::string(319, 'x') + "\xC3\xA9";
  // A line may hold 320 bytes. Cutting at byte 320 would split the two-byte character, so the cut
  // moves back to 319 and the ellipsis follows. The ellipsis itself isn't counted against the
  // limit.
  EXPECT_EQ(snippet_around(long_line + "\n", 1), std::string(319, 'x') + "\xE2\x80\xA6");
  const std::string exact = std::string(318, 'x') + "\xC3\xA9";
  EXPECT_EQ(snippet_around(exact, 1), exact) << "320 bytes stay whole";
}

TEST_F(ScanTest, PythonReferencesResolveThroughImports) {
  repo.write("pkg/mod.py", "def func():\n    pass\n");
  repo.write("app/uses.py",
             "import pkg.mod as mod\n"
             "mod.func()\n"
             "self.func()\n"
             "x = [mod.func]\n");
  repo.write("app/named.py", "from pkg.mod import func\nfunc()\n");
  // The call reads the same as in app/uses.py, but this file never imports "mod", so the qualifier
  // alone must not resolve it.
  repo.write("app/plain.py", "import os\nmod.func()\n");
  // The origin stands last, and its hit is expected last: the scan marks confidence but leaves the
  // candidate order alone. Sorting by confidence is seen only in the definition and reference
  // searches.
  const Paths candidates = {"app/uses.py", "app/named.py", "app/plain.py", "pkg/mod.py"};
  const std::optional<std::string> origin = "pkg/mod.py";
  const ScanResult r = scan_files_parallel(candidates, disk(), "func", kBlobLimit, 60, origin);
  std::vector<std::pair<std::string, std::string>> got;
  for (const ScanHit& h : r.hits) {
    got.emplace_back(fmt::format("{}:{}", h.path, h.tag.start_line),
                     std::string(confidence_text(h.confidence)));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app/uses.py:2", "resolved"},    {"app/uses.py:3", "unresolved"},
      {"app/named.py:2", "resolved"},   {"app/plain.py:2", "unresolved"},
      {"pkg/mod.py:1", "same_file"}};
  // The attribute read on line 4 is no call tag; it may or may not be one.
  std::erase_if(got, [](const auto& p) { return p.first == "app/uses.py:4"; });
  EXPECT_EQ(got, expected);

  // Without an origin nothing is same_file or resolved.
  for (const ScanHit& h :
       scan_files_parallel(candidates, disk(), "func", kBlobLimit, 60, std::nullopt).hits) {
    EXPECT_EQ(h.confidence, Confidence::Unresolved) << h.path;
  }
}

// The worker that takes the first file fails on it, before it took any other:
// that file's hits are lost and the other workers scan every other file.
TEST_F(ScanTest, AFailedWorkerLosesOnlyTheFilesItTook) {
  Paths candidates;
  for (int i = 0; i < 16; ++i) {
    candidates.push_back(fmt::format("a{:02}.py", i));
    repo.write(candidates.back(), "def target():\n    pass\n");
  }
  // The hook receives the first path a worker took. Throwing for a00.py hits exactly one worker,
  // whichever thread that is.
  seams::set_worker_hook([](std::string_view first) {
    if (first == "a00.py") throw std::runtime_error("made to fail");
  });
  qm::testing::CapturedLog log;
  const ScanResult r = scan_files_parallel(candidates, disk(), "target", kBlobLimit, 60, std::nullopt);
  // The hook outlives this scan, so it is cleared before the checks; otherwise later tests in the
  // process would run with it.
  seams::set_worker_hook(nullptr);
  const std::string lines = log.text();

  // The exception doesn't reach the caller. The scan returns the other 15 files in order, and the
  // log is the only sign of the loss.
  EXPECT_EQ(paths_of(r.hits), Paths(candidates.begin() + 1, candidates.end()));
  EXPECT_NE(lines.find("a definition scan thread panicked; its files were skipped"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("ERROR"), std::string::npos) << lines;
}

// The answers of the scan on its worker threads, each reading its own share
// from disk, against the one-thread path: every kept candidate read by the
// batch reader on this thread and scanned as one share.
std::vector<ScanHit> one_thread_hits(const Paths& candidates, const ScanSource& source,
                                     std::string_view name,
                                     const std::optional<std::string>& origin) {
  Paths kept;
  for (const std::string& p : candidates) {
    // The same filter as in the parallel scan. Without it the positions set below would differ
    // from the ones they are compared with.
    if (language_for_path(p)) kept.push_back(p);
  }
  const Entries contents = read_blobs_batch(source, kept, kBlobLimit);
  std::vector<ScanItem> items;
  // The batch reader gives one entry per kept path, so contents[i] is in range and belongs to
  // kept[i]. An unreadable file still makes an item and keeps its position.
  for (std::size_t i = 0; i < kept.size(); ++i) items.push_back({kept[i], i, contents[i]});
  ScanQuery query;
  query.name = name;
  // The query holds a pointer to the caller's optional, which must therefore live until
  // scan_worker returns.
  query.origin = &origin;
  if (origin) query.origin_modules = imports::module_names_for_path(*origin);
  return scan_worker(items, query);
}

// Files of six languages that define and call `target_fn` and `helper`, of
// uneven sizes so the shares differ; some only mention the names in comments.
void write_language_tree(const GitRepo& repo, Paths& candidates) {
  const char* const exts[] = {"py", "js", "go", "rs", "rb", "c"};
  for (int i = 0; i < 48; ++i) {
    const std::string ext = exts[i % 6];
    const std::string path = fmt::format("src/f{:02}.{}", i, ext);
    std::string filler;
    // Between 0 and 22 lines, varying from file to file: none for file 0, seven for file 1, one
    // for file 10. The filler also moves the tags to different lines.
    for (int k = 0; k < (i * 7) % 23; ++k) filler += fmt::format("// filler line {}\n", k);
    if (ext == "py" || ext == "rb") {
      // Python and Ruby comments start with "#". The filler has slashes only in its comment marks,
      // so replacing each one is enough.
      for (char& c : filler) c = c == '/' ? '#' : c;
    }
    std::string body;
    const bool defines = i % 4 != 3;
    if (ext == "py") {
      body = defines ? "def target_fn():\n    return helper()\n" : "x = target_fn()\n";
      // The import gives the origin pkg/mod0.py something to resolve against, while the last line
      // calls through "mod0", a name the file doesn't bind.
      body = "from pkg.mod0 import target_fn\n" + filler + body + "mod0.target_fn()\n";
    } else if (ext == "js") {
      body = defines ? "function target_fn() { return helper(); }\n" : "target_fn();\n";
      // A mention in a comment is no tag and must give no hit, though the text does contain the
      // name.
      body = filler + body + "// target_fn in a comment\n";
    } else if (ext == "go") {
      body = "package p\n\n" + filler +
             (defines ? "func target_fn() int { return helper() }\n" : "var x = target_fn()\n");
    } else if (ext == "rs") {
      body = filler + (defines ? "fn target_fn() -> i32 { helper() }\n" : "fn f() { target_fn(); }\n");
    } else if (ext == "rb") {
      body = filler + (defines ? "def target_fn\n  helper()\nend\n" : "target_fn()\n");
    } else {
      // The variant without a definition doesn't hold either name, so some files that are read
      // give no hits.
      body = filler + (defines ? "int target_fn(void) { return helper(); }\n" : "int x;\n");
    }
    repo.write(path, body);
    candidates.push_back(path);
  }
}

TEST_F(ScanTest, WorkersGiveTheOneThreadAnswersAcrossLanguagesAndAfterAChange) {
  Paths candidates;
  write_language_tree(repo, candidates);
  repo.write("pkg/mod0.py", "def target_fn():\n    pass\n");
  // Placed among the others so that, as the origin, its same-file hits have to come out in the
  // middle of the list and not at its start.
  candidates.insert(candidates.begin() + 5, "pkg/mod0.py");
  candidates.push_back("notes.txt");  // no language: neither read nor counted
  repo.write("notes.txt", "target_fn\n");
  // A link out of the folder is read by nobody, on either path.
  qm::testing::write_file(tmp / "outside.py", "def target_fn():\n    pass\n");
  std::filesystem::create_symlink(tmp / "outside.py", repo.path() / "src/out.py");
  // The path has a language, so it is kept and takes a position although its content can't be
  // read. At the end of the list it shifts no other file.
  candidates.push_back("src/out.py");

  // No origin, a Python origin whose module the Python files import, and an origin in another
  // language.
  const std::vector<std::optional<std::string>> origins = {std::nullopt, "pkg/mod0.py",
                                                           "src/f01.js"};
  // Runs three names against three origins, nine comparisons per call. Whole hits are compared, so
  // position and confidence have to agree as well as path and line.
  auto compare = [&](const char* when) {
    for (const char* name : {"target_fn", "helper", "absent_name"}) {
      for (const std::optional<std::string>& origin : origins) {
        SCOPED_TRACE(fmt::format("{}: {} from {}", when, name, origin.value_or("nowhere")));
        const std::vector<ScanHit> expected = one_thread_hits(candidates, disk(), name, origin);
        const ScanResult got = scan_files_parallel(candidates, disk(), name, kBlobLimit, 2000, origin);
        EXPECT_EQ(got.hits, expected);
        EXPECT_FALSE(got.truncated);
      }
    }
  };
  compare("first");
  // Taken before the files are rewritten below; the checks at the end need the old hits.
  const std::vector<ScanHit> before =
      scan_files_parallel(candidates, disk(), "target_fn", kBlobLimit, 2000, std::nullopt).hits;
  // Every language with tags answers, and the link's file is not among them.
  std::set<std::string> langs;
  for (const ScanHit& h : before) {
    langs.insert(h.lang);
    EXPECT_NE(h.path, "src/out.py");
  }
  EXPECT_EQ(langs, (std::set<std::string>{"c", "go", "javascript", "python", "ruby", "rust"}));

  // Other texts, the first of the same size: a definition goes, one moves.
  repo.write("src/f00.py", "from pkg.mod0 import target_fn\ndef target_gn():\n    return helper()\nmod0.target_fn()\n");
  repo.write("src/f01.js", "\nfunction target_fn() { return helper(); }\n// target_fn in a comment\n");
  // Reads everything again after the rewrite. An answer kept from the first round would show up as
  // a difference, even for f00.py, whose size didn't change.
  compare("changed");
  const std::vector<ScanHit> after =
      scan_files_parallel(candidates, disk(), "target_fn", kBlobLimit, 2000, std::nullopt).hits;
  // Reduces one file's hits to line and kind, so that the checks below don't depend on snippets or
  // positions.
  auto lines_in = [](const std::vector<ScanHit>& hits, const std::string& path) {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const ScanHit& h : hits) {
      if (h.path == path) out.emplace_back(h.tag.start_line, h.tag.is_definition);
    }
    return out;
  };
  EXPECT_NE(lines_in(before, "src/f00.py"), lines_in(after, "src/f00.py"));
  EXPECT_EQ(lines_in(after, "src/f01.js"), (std::vector<std::pair<std::uint32_t, bool>>{{2, true}}));
}

// --- definitions and references ------------------------------------------------------

class SymbolTest : public ScanTest {
 protected:
  // Five of these files define or call load_config in Python and one defines it in Rust, which
  // gives each rank something to choose between. The line numbers in the expected strings come
  // from these texts, so an added line here changes them.
  void SetUp() override {
    repo.write("aaa/early.py", "def load_config():\n    pass\n");
    repo.write("pkg/util.py", "def load_config(path):\n    return path\n");
    repo.write("app/main.py", "from pkg.util import load_config\nload_config('x')\n");
    repo.write("app/star.py", "from pkg.util import *\nload_config('x')\n");
    repo.write("app/none.py", "load_config('x')\n");
    repo.write("twice.py", "def dup():\n    pass\n\n\ndef dup():\n    pass\n");
    repo.write("magic.py",
               "class A:\n    def __init__(self):\n        pass\n\nA.__init__(None)\n"
               "def __x():\n    pass\n__x()\ndef ____():\n    pass\n____()\n");
    repo.write("lib.rs", "fn load_config() {}\n");
  }
  // The order matters, because hits of equal confidence keep it. aaa/early.py stands before
  // pkg/util.py so that picking the first definition found would give the wrong answer wherever an
  // import should decide.
  const Paths candidates = {"aaa/early.py", "pkg/util.py", "app/main.py", "app/star.py",
                            "app/none.py",  "twice.py",    "magic.py",    "lib.rs"};

  // Formats the chosen definition as "path:line confidence", or "none" when there is no match. The
  // limit of 60 is well above the eight candidates, so truncation plays no part.
  std::string definition(const std::string& name, const std::optional<std::string>& origin) {
    const DefinitionResult r = find_definitions(candidates, disk(), name, kBlobLimit, 60, origin);
    if (!r.definition) return "none";
    return fmt::format("{}:{} {}", r.definition->path, r.definition->tag.start_line,
                       confidence_text(r.definition->confidence));
  }
  // Keeps the order of the result, since the order is what the tests check.
  std::vector<std::string> references(const std::string& name,
                                      const std::optional<std::string>& origin) {
    std::vector<std::string> out;
    for (const SymbolHit& h :
         find_references(candidates, disk(), name, kBlobLimit, 60, origin).references) {
      out.push_back(fmt::format("{}:{} {}", h.path, h.tag.start_line, confidence_text(h.confidence)));
    }
    return out;
  }
};

TEST_F(SymbolTest, DefinitionRanking) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    const char* expected;
  };
  const Case cases[] = {
      // The import picks pkg/util.py over the earlier candidate.
      {"load_config", "app/main.py", "pkg/util.py:1 resolved"},
      {"load_config", "app/star.py", "pkg/util.py:1 resolved"},
      {"load_config", "app/none.py", "aaa/early.py:1 unresolved"},
      {"load_config", std::nullopt, "aaa/early.py:1 unresolved"},
      // The origin's own definition wins over everything.
      {"load_config", "lib.rs", "lib.rs:1 same_file"},
      {"load_config", "pkg/util.py", "pkg/util.py:1 same_file"},
      {"dup", std::nullopt, "twice.py:1 unresolved"},
      {"nothing_by_this_name", "app/main.py", "none"},
      {"", std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.name, c.origin.value_or("-")));
    EXPECT_EQ(definition(c.name, c.origin), c.expected);
  }
}

TEST_F(SymbolTest, ReferenceRankingAndSpecialNames) {
  // Here the origin is the file that defines the name, and the imports of the other files decide.
  // pkg/util.py moves ahead of aaa/early.py as the same file, then come the two importers, then
  // the rest in candidate order. Definitions are listed along with calls.
  EXPECT_EQ(references("load_config", "pkg/util.py"),
            (std::vector<std::string>{"pkg/util.py:1 same_file", "app/main.py:2 resolved",
                                      "app/star.py:2 resolved", "aaa/early.py:1 unresolved",
                                      "app/none.py:1 unresolved", "lib.rs:1 unresolved"}));
  // A special name keeps only its uses; "__x" and "____" (4 bytes) keep definitions.
  for (const std::string& h : references("__init__", std::nullopt)) {
    EXPECT_NE(h, "magic.py:2 unresolved") << "the definition of a special name is left out";
  }
  EXPECT_FALSE(references("__init__", std::nullopt).empty());
  EXPECT_EQ(references("__x", std::nullopt).front(), "magic.py:6 unresolved");
  EXPECT_EQ(references("____", std::nullopt).front(), "magic.py:9 unresolved");
  // An empty name gives an empty list, not every tag in the files.
  EXPECT_TRUE(references("", std::nullopt).empty());
}

}  // namespace
}  // namespace qm::index::tags

// Many files of a commit through one "git cat-file --batch": the reply reader
// on hand-made output cut into every chunk size, then the reader against a
// real repository (one git run for 300 paths, the size limit at its boundary,
// the binary probe, names git's line-based input cannot carry, an abandoned
// request, no git at all, the byte budget, a long stream read by several runs)
// with nothing left running or held.
#include "git/blob_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "git/command.h"
#include "git/limiter.h"
#include "os/running_commands.h"
#include "runtime/job_flags.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;
using Entries = std::vector<std::optional<std::string>>;
using Paths = std::vector<std::string>;
using namespace std::chrono_literals;

using testing::kBlobLimit;

// --- the reply reader -------------------------------------------------------------

struct ReaderCase {
  const char* name;
  std::string output;
  std::size_t expected;
  std::uint64_t limit;
  std::uint64_t budget;
  Entries entries;
  bool malformed;
  bool budget_reached;
};

std::string blob(std::string_view body) {
  return fmt::format("0123abcd blob {}\n{}\n", body.size(), body);
}

TEST(BatchReplyReader, ReadsEveryReplyWhateverTheChunks) {
  const std::string two_nl = "a\n\nb";
  const ReaderCase cases[] = {
      {"two blobs", blob("one") + blob(two_nl), 2, 100, UINT64_MAX, {"one", two_nl}, false, false},
      {"missing between", blob("x") + "HEAD:gone missing\n" + blob("y"), 3, 100, UINT64_MAX,
       {"x", std::nullopt, "y"}, false, false},
      {"missing with trailing blanks", "HEAD:gone missing \t\n" + blob("y"), 2, 100, UINT64_MAX,
       {std::nullopt, "y"}, false, false},
      {"over the limit skipped", blob("12345") + blob("1234"), 2, 4, UINT64_MAX,
       {std::nullopt, "1234"}, false, false},
      {"a tree is no file", "0123abcd tree 5\nab\0cd\n" + blob("z"), 2, 100, UINT64_MAX,
       {std::nullopt, "z"}, false, false},
      {"empty blob", blob("") + blob("q"), 2, 100, UINT64_MAX, {"", "q"}, false, false},
      {"plus sign size", "0123abcd blob +2\nhi\n", 1, 100, UINT64_MAX, {"hi"}, false, false},
      {"unreadable header stops", blob("x") + "HEAD:a ambiguous\n" + blob("y"), 3, 100,
       UINT64_MAX, {"x"}, true, false},
      {"size not a number", "0123abcd blob 1x\nz\n" + blob("y"), 2, 100, UINT64_MAX, {}, true,
       false},
      {"cut short in a body", blob("x") + "0123abcd blob 10\nabc", 2, 100, UINT64_MAX, {"x"},
       false, false},
      {"last line feed missing", "0123abcd blob 2\nhi", 1, 100, UINT64_MAX, {"hi"}, false, false},
      {"budget stops after the reply that reaches it", blob("aaaa") + blob("bbbb") + blob("cc"), 3,
       100, 8, {"aaaa", "bbbb"}, false, true},
      {"budget met by the last reply", blob("aaaa") + blob("bbbb"), 2, 100, 8, {"aaaa", "bbbb"},
       false, false},
  };
  for (const ReaderCase& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{} in chunks of {}", c.name, chunk));
      BatchReplyReader reader(c.expected, c.limit, c.budget);
      std::string_view rest(c.output);
      while (!rest.empty()) {
        const std::string_view part = rest.substr(0, chunk);
        rest.remove_prefix(part.size());
        if (!reader.feed(part)) break;
      }
      EXPECT_EQ(reader.entries(), c.entries);
      EXPECT_EQ(reader.malformed(), c.malformed);
      EXPECT_EQ(reader.budget_reached(), c.budget_reached);
    }
  }
}

// --- against a real repository -----------------------------------------------------

class BlobBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  RepoLocation location() const { return {repo.path(), std::nullopt}; }

  void expect_nothing_left() const {
    EXPECT_TRUE(os::running_commands().empty());
    EXPECT_EQ(GIT_LIMITER().available(), 8u);
    EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
  }

  using GitCall = qm::testing::GitCall;
  static std::vector<GitCall> batch_runs(const std::vector<GitCall>& calls) {
    std::vector<GitCall> out;
    for (const auto& call : calls) {
      const auto& a = call.args;
      if (std::find(a.begin(), a.end(), "cat-file") != a.end()) out.push_back(call);
    }
    return out;
  }

  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(BlobBatchTest, ThreeHundredPathsTakeOneGitRun) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(fmt::format("d{}/f{:03}.txt", i % 7, i));
    if (i != 150) repo.write(paths.back(), fmt::format("file {}\n", i));
  }
  const std::string commit = repo.commit_all("files");

  qm::testing::GitRecorder recorder;
  Entries got;
  {
    qm::testing::ScopedPath path{recorder.bin_dir()};
    got = read_blobs_at(location(), commit, paths, kBlobLimit);
  }
  ASSERT_EQ(got.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    if (i == 150) {
      EXPECT_EQ(got[i], std::nullopt) << "a path missing at the commit is absent";
    } else {
      EXPECT_EQ(got[i], fmt::format("file {}\n", i)) << paths[i];
    }
  }
  const auto runs = batch_runs(recorder.calls());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.end() - 2, runs[0].args.end()),
            (std::vector<std::string>{"cat-file", "--batch"}));
  expect_nothing_left();
}

TEST_F(BlobBatchTest, SizeLimitBinaryProbeAndText) {
  std::string nul_7999(9000, 'a');
  nul_7999[7999] = '\0';
  std::string nul_8000(9000, 'a');
  nul_8000[8000] = '\0';
  repo.write("exact.txt", std::string(kBlobLimit, 'x'));
  repo.write("over.txt", std::string(kBlobLimit + 1, 'y'));
  repo.write("after.txt", "after\n");
  repo.write("nul-7999", nul_7999);
  repo.write("nul-8000", nul_8000);
  repo.write("bad-utf8", "caf\xE9 ok\n");
  repo.write("dir/inner.txt", "inner\n");
  const std::string commit = repo.commit_all("files");

  const std::vector<std::string> paths = {"exact.txt", "over.txt", "after.txt", "nul-7999",
                                          "nul-8000",  "bad-utf8", "dir",       "dir/inner.txt"};
  const Entries got = read_blobs_at(location(), commit, paths, kBlobLimit);
  ASSERT_EQ(got.size(), paths.size());
  EXPECT_EQ(got[0], std::string(kBlobLimit, 'x'));
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(got[2], "after\n");
  EXPECT_EQ(got[3], std::nullopt);
  EXPECT_EQ(got[4], nul_8000);
  EXPECT_EQ(got[5], "caf\xEF\xBF\xBD ok\n");
  EXPECT_EQ(got[6], std::nullopt) << "a folder is no file";
  EXPECT_EQ(got[7], "inner\n");
  expect_nothing_left();
}

// Reading by blob id, as the tree's one listing gives the ids, answers what
// reading by name answers: files of any folder, the size limit, the binary
// probe, a link's target text; a folder or a path the commit
// lacks has no id, and a text that is not a plain id is never sent.
TEST_F(BlobBatchTest, ReadingByIdAnswersWhatReadingByNameAnswers) {
  repo.write("top.txt", "top\n");
  repo.write("dir/inner.txt", "inner\n");
  repo.write("dir/deeper/leaf.c", "int leaf;\n");
  repo.write("over.txt", std::string(kBlobLimit + 1, 'y'));
  repo.write("nul", std::string("a\0b", 3));
  repo.write("bad-utf8", "caf\xE9 ok\n");
  std::filesystem::create_symlink("dir/inner.txt", repo.path() / "link");
  const std::string commit = repo.commit_all("files");

  const std::unordered_map<std::string, std::string> ids = tree_blob_ids(location(), commit);
  EXPECT_EQ(ids.size(), 7u) << "every file and the link";
  EXPECT_FALSE(ids.contains("dir"));
  const Paths paths = {"top.txt", "dir/inner.txt", "dir/deeper/leaf.c", "over.txt", "nul",
                       "bad-utf8", "link", "dir", "gone.txt"};
  Paths by_id;
  for (const std::string& p : paths) {
    const auto it = ids.find(p);
    by_id.push_back(it == ids.end() ? std::string() : it->second);
  }
  const Entries by_name = read_blobs_at(location(), commit, paths, kBlobLimit);
  EXPECT_EQ(read_blobs_by_id(location(), by_id, kBlobLimit), by_name);
  EXPECT_EQ(by_name[6], "dir/inner.txt");
  EXPECT_EQ(read_blobs_by_id(location(), Paths{"HEAD:top.txt", commit, ids.at("top.txt")}, kBlobLimit),
            (Entries{std::nullopt, std::nullopt, "top\n"}));
  // Capital hex digits name the same object for git, so they are read too.
  std::string capitals = ids.at("top.txt");
  for (char& c : capitals) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  EXPECT_EQ(read_blobs_by_id(location(), Paths{capitals}, kBlobLimit), (Entries{"top\n"}));

  // Streamed: the same entries in order; stopped after the fourth, git ends.
  Entries streamed;
  EXPECT_EQ(stream_blobs_by_id(location(), by_id, kBlobLimit,
                               [&](std::optional<std::string> text) {
                                 streamed.push_back(std::move(text));
                                 return true;
                               }),
            paths.size());
  EXPECT_EQ(streamed, by_name);
  streamed.clear();
  EXPECT_EQ(stream_blobs_by_id(location(), by_id, kBlobLimit,
                               [&](std::optional<std::string> text) {
                                 streamed.push_back(std::move(text));
                                 return streamed.size() < 4;
                               }),
            4u);
  EXPECT_EQ(streamed, Entries(by_name.begin(), by_name.begin() + 4));
  expect_nothing_left();
}

TEST_F(BlobBatchTest, ALongListIsReadBySeveralRunsAndHandedOnInOrder) {
  // Long enough to be dealt out to more than one run; a binary file, text
  // that is not UTF-8, an id git lacks and a name that is no id among them.
  constexpr std::size_t kFiles = 1300;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string body = fmt::format("file {}\n", i);
    if (i == 100) body += std::string(1, '\0');
    if (i == 200) body += "\xff\xfe\n";
    repo.write(fmt::format("d{}/f{:04}.txt", i % 9, i), body);
  }
  const std::string commit = repo.commit_all("files");
  std::vector<std::pair<std::string, std::string>> by_path;
  for (const auto& [path, id] : tree_blob_ids(location(), commit)) by_path.emplace_back(path, id);
  std::sort(by_path.begin(), by_path.end());
  Paths ids;
  for (const auto& entry : by_path) ids.push_back(entry.second);
  ids.insert(ids.begin() + 300, std::string(40, '0'));
  ids.insert(ids.begin() + 700, "HEAD");
  const Entries one_run = read_blobs_by_id(location(), ids, kBlobLimit);
  ASSERT_EQ(one_run.size(), kFiles + 2);
  EXPECT_EQ(std::count(one_run.begin(), one_run.end(), std::nullopt), 3) << "binary, missing, no id";

  auto stream = [&](std::size_t stop_after, Entries& streamed) {
    return stream_blobs_by_id(location(), ids, kBlobLimit, [&](std::optional<std::string> text) {
      streamed.push_back(std::move(text));
      return streamed.size() < stop_after;
    });
  };
  qm::testing::GitRecorder recorder;
  {
    qm::testing::ScopedPath path{recorder.bin_dir()};
    Entries streamed;
    EXPECT_EQ(stream(SIZE_MAX, streamed), ids.size());
    EXPECT_EQ(streamed, one_run);
  }
  EXPECT_GE(batch_runs(recorder.calls()).size(), 2u);
  expect_nothing_left();

  // Stopped past the first runs' blocks: what was taken is the list's start.
  Entries streamed;
  EXPECT_EQ(stream(900, streamed), 900u);
  EXPECT_EQ(streamed, Entries(one_run.begin(), one_run.begin() + 900));
  expect_nothing_left();

  // Every run carries the request's flag: an abandoned request reads nothing.
  CancelFlag flag;
  flag.set();
  streamed.clear();
  EXPECT_EQ(runtime::with_cancel_flag(flag, [&] { return stream(SIZE_MAX, streamed); }), 0u);
  expect_nothing_left();
}

TEST_F(BlobBatchTest, NamesWithLineBreaksAreNeverSent) {
  // Were "a\nb" sent, git would answer for "a" and then "b", and every later
  // entry would get the previous file's bytes; "c\r" would read "c".
  repo.write("a", "file a\n");
  repo.write("b", "file b\n");
  repo.write("c", "file c\n");
  repo.write("x.txt", "file x\n");
  repo.write("y.txt", "file y\n");
  const std::string commit = repo.commit_all("files");
  const std::vector<std::string> paths = {"x.txt", "a\nb", "c\r", std::string("a\0b", 3), "y.txt",
                                          "c"};
  const Entries got = read_blobs_at(location(), commit, paths, kBlobLimit);
  EXPECT_EQ(got, (Entries{"file x\n", std::nullopt, std::nullopt, std::nullopt, "file y\n",
                          "file c\n"}));
  // A revision with a line break reads nothing.
  EXPECT_EQ(read_blobs_at(location(), commit + "\n", Paths{"x.txt"}, kBlobLimit), Entries{std::nullopt});
  expect_nothing_left();
}

TEST_F(BlobBatchTest, BudgetStopsAfterTheReplyThatReachesIt) {
  repo.write("a.txt", std::string(600, 'a'));
  repo.write("b.txt", std::string(600, 'b'));
  repo.write("c.txt", "c\n");
  const std::string commit = repo.commit_all("files");
  const std::vector<std::string> paths = {"gone.txt", "a.txt", "b.txt", "c.txt"};
  const Entries first = read_blobs_at(location(), commit, paths, kBlobLimit, 1000);
  EXPECT_EQ(first, (Entries{std::nullopt, std::string(600, 'a'), std::string(600, 'b')}));
  const Entries rest =
      read_blobs_at(location(), commit, std::span(paths).subspan(first.size()), kBlobLimit, 1000);
  EXPECT_EQ(rest, Entries{"c\n"});
  expect_nothing_left();
}

TEST_F(BlobBatchTest, BulkFlagTakesTheBulkLimiter) {
  repo.write("a.txt", "a\n");
  const std::string commit = repo.commit_all("files");
  qm::testing::GitRecorder recorder;
  qm::testing::ScopedPath path{recorder.bin_dir()};
  recorder.hold();
  auto done = std::async(std::launch::async, [&] {
    return runtime::with_bulk_flag(
        [&] { return read_blobs_at(location(), commit, Paths{"a.txt"}, kBlobLimit); });
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return recorder.started() == 1; }));
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 2u);
  EXPECT_EQ(GIT_LIMITER().available(), 8u);
  recorder.release();
  EXPECT_EQ(done.get(), Entries{"a\n"});
  expect_nothing_left();
}

TEST_F(BlobBatchTest, WithoutGitEverythingIsAbsent) {
  repo.write("a.txt", "a\n");
  const std::string commit = repo.commit_all("files");
  TempDir empty;
  qm::testing::ScopedPath path{empty.path(), true};
  EXPECT_EQ(read_blobs_at(location(), commit, Paths{"a.txt", "b.txt"}, kBlobLimit),
            (Entries{std::nullopt, std::nullopt}));
  expect_nothing_left();
}

TEST_F(BlobBatchTest, AbandonedRequestStopsGitAndLeavesTheRestAbsent) {
  // A stand-in that answers the first name, polls (with a deadline) until that
  // answer has been taken out of the pipe (so the reader has it before the
  // request goes), says so with its pid, and waits for the signal that ends it.
  TempDir bin;
  qm::testing::write_file(bin / "slow_git.py",
                          "import fcntl, os, signal, struct, sys, termios, time\n"
                          "os.write(1, b'0123abcd blob 5\\nfirst\\n')\n"
                          "deadline = time.monotonic() + 30\n"
                          "while struct.unpack('i', fcntl.ioctl(1, termios.FIONREAD, b'0000'))[0]:\n"
                          "    if time.monotonic() > deadline:\n"
                          "        sys.exit(3)\n"
                          "    time.sleep(0.001)\n"
                          "with open(sys.argv[1] + '.part', 'w') as f:\n"
                          "    f.write(str(os.getpid()) + '\\n')\n"
                          "os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
                          "signal.pause()\n");
  qm::testing::write_program(bin.path(), "git",
                             fmt::format("exec python3 {0}/slow_git.py {0}/git.pid\n",
                                         qm::testing::shell_quote(bin.path().string())));
  qm::testing::ScopedPath path{bin.path()};
  CancelFlag flag;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    qm::testing::eventually(
        [&] { return std::filesystem::exists(bin / "git.pid"); });
    cancelled_at = std::chrono::steady_clock::now();
    flag.set();
  });
  const Entries got = runtime::with_cancel_flag(flag, [&] {
    return read_blobs_at(location(), "HEAD", Paths{"a.txt", "b.txt", "c.txt"}, kBlobLimit);
  });
  const auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_EQ(got, (Entries{"first", std::nullopt, std::nullopt}));
  // The watchdog looks every 25 ms; the bound only catches a run left to git's own end.
  EXPECT_LT(stopped_after, 10s);
  expect_nothing_left();
}

}  // namespace
}  // namespace qm::git

// The child-process run against real processes: raw statuses, time limits
// that take the whole process group, cancellation, complete output, input and
// output as the options say, a sink that stops or throws, the running-command
// registry and what a child inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/child_run.h"
#include "runtime/job_flags.h"
#include "support/exec_fake_programs.h"
#include "support/child_gate.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::os {
namespace {

using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::TempDir;
using Clock = std::chrono::steady_clock;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

ProcessError::Kind failure_kind(Command command, std::uint64_t limit, bool use_cancel) {
  try {
    run_process(std::move(command), limit, use_cancel);
  } catch (const ProcessError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the run ended normally";
  return ProcessError::Kind::Spawn;
}

bool ends(pid_t pid) {
  return qm::testing::eventually([pid] { return qm::testing::process_ended(pid); });
}

TEST(RunProcess, StatusesArriveRawWithTheirOutput) {
  struct Case {
    const char* script;
    std::int32_t status;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf hello; printf oops >&2", 0, "hello", "oops"},
      {"echo partial; exit 3", 768, "partial\n", ""},
      {"kill -TERM $$", 15, "", ""},
      {"kill -KILL $$", 9, "", ""},
      {"exec 1>&- 2>&-; exit 0", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChildOutput out = run_process(sh(c.script), 10, true);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stdout_bytes, c.out);
    EXPECT_EQ(out.stderr_bytes, c.err);
  }
  ChildOutput three = run_process(sh("exit 3"), 10, true);
  EXPECT_TRUE(three.exited());
  EXPECT_EQ(three.exit_code(), 3);
  ChildOutput term = run_process(sh("kill -TERM $$"), 10, true);
  EXPECT_FALSE(term.exited());
  EXPECT_EQ(term.signal(), SIGTERM);
}

TEST(RunProcess, MissingProgramIsASpawnErrorWithTheSystemText) {
  Command c;
  c.program = "/nonexistent/quillmere-no-such-program";
  try {
    run_process(c, 10, true);
    FAIL() << "expected a spawn error";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind(), ProcessError::Kind::Spawn);
    EXPECT_EQ(e.error().value(), ENOENT);
    EXPECT_EQ(e.describe("git", 120), "could not run git: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(running_commands().empty());
}

// A program whose path is kept is looked up on PATH once: one installed later
// in an earlier folder is not started while the kept one works. Once that is
// gone, or PATH changes, the search is made again; a program started by name
// alone is searched for every time.
TEST(SpawnChild, AKeptProgramPathHoldsUntilItStopsWorkingOrPathChanges) {
  TempDir tmp;
  const std::filesystem::path early = tmp / "early", late = tmp / "late", other = tmp / "other";
  for (const auto& dir : {early, late, other}) std::filesystem::create_directories(dir);
  const std::string name = "quillmere-kept-" + std::to_string(::getpid());
  qm::testing::write_program(late, name, "echo late\n");
  qm::testing::write_program(other, name, "echo other\n");
  qm::testing::ScopedPath late_on_path(late);
  qm::testing::ScopedPath early_on_path(early);
  const auto run = [&](bool keep) {
    Command c;
    c.program = name;
    c.keep_program_path = keep;
    return run_process(std::move(c), 10, false).stdout_bytes;
  };
  EXPECT_EQ(run(true), "late\n");
  qm::testing::write_program(early, name, "echo early\n");
  EXPECT_EQ(run(true), "late\n");
  EXPECT_EQ(run(false), "early\n");
  std::filesystem::remove(late / name);
  EXPECT_EQ(run(true), "early\n");
  qm::testing::write_program(late, name, "echo late\n");
  EXPECT_EQ(run(true), "early\n");
  {
    qm::testing::ScopedPath other_first(other);
    EXPECT_EQ(run(true), "other\n");
  }
  EXPECT_EQ(run(true), "early\n");
}

TEST(RunProcess, NulByteAnywhereIsRefusedBeforeAnythingStarts) {
  TempDir tmp;
  const std::string marker = (tmp.path() / "ran").string();
  const std::string nul("x\0y", 3);
  // Each command would create the marker if it ran with its cut strings.
  auto touching = [&] { return sh("touch " + marker); };
  std::vector<std::pair<const char*, Command>> cases;
  cases.emplace_back("argument", touching());
  cases.back().second.args.push_back(nul);
  cases.emplace_back("script", sh("touch " + marker + std::string("\0;true", 6)));
  cases.emplace_back("program", touching());
  cases.back().second.program = std::string("/bin/sh\0evil", 12);
  cases.emplace_back("environment value", touching());
  cases.back().second.set_env("QM_TEST", nul);
  cases.emplace_back("environment name", touching());
  cases.back().second.set_env(nul, "1");
  cases.emplace_back("folder", touching());
  cases.back().second.cwd = tmp.path() / nul;
  for (auto& [name, command] : cases) {
    EXPECT_THROW(run_process(command, 10, true), std::invalid_argument) << name;
    EXPECT_THROW(spawn_child(command, SpawnOptions{}), std::invalid_argument) << name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << name;
    EXPECT_TRUE(running_commands().empty()) << name;
  }
  // The same command without the NUL runs: the refusal is the byte, not the shape.
  EXPECT_EQ(run_process(touching(), 60, true).status, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The children below would run for an hour: a run that ends within minutes was
// ended by the runner, and a bound of a minute leaves any loaded machine room.
TEST(RunProcess, TimeLimitKillsTheWholeGroupAndUnregisters) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const auto start = Clock::now();
  auto kind = failure_kind(
      sh("sleep 3600 & echo $! > " + qm::testing::shell_quote(pid_file.string()) + "; sleep 3600"),
      1, true);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(kind, ProcessError::Kind::TimedOut);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1min);
  EXPECT_TRUE(running_commands().empty());
  // The shell writes the id at once; only a one-second stall could come first.
  const std::string written = read_file(pid_file);
  ASSERT_FALSE(written.empty()) << "the shell was killed before it wrote the grandchild's id";
  EXPECT_TRUE(ends(std::stoi(written))) << "the background sleep survived the group kill";
}

TEST(RunProcess, ChildThatClosesItsOutputButKeepsRunningTimesOut) {
  const auto start = Clock::now();
  EXPECT_EQ(failure_kind(sh("exec >/dev/null 2>&1; sleep 3600"), 1, true),
            ProcessError::Kind::TimedOut);
  EXPECT_LT(Clock::now() - start, 1min);
}

TEST(RunProcess, DescendantHoldingThePipesIsKilledAtTheLimit) {
  // The shell exits at once, but its background child keeps stdout open.
  const auto start = Clock::now();
  EXPECT_EQ(failure_kind(sh("sleep 3600 & exit 0"), 1, true), ProcessError::Kind::TimedOut);
  EXPECT_LT(Clock::now() - start, 1min);
}

TEST(RunProcess, SettingTheCancelFlagStopsTheRunPromptly) {
  CancelFlag flag;
  // The flag is set once the child runs and is registered, as a client that
  // goes away mid-request would.
  auto setter = std::async(std::launch::async, [&] {
    qm::testing::eventually([] { return running_commands().size() == 1; });
    flag.set();
  });
  const auto start = Clock::now();
  ProcessError::Kind kind =
      runtime::with_cancel_flag(flag, [] { return failure_kind(sh("sleep 3600"), 3600, true); });
  setter.get();
  EXPECT_EQ(kind, ProcessError::Kind::Cancelled);
  EXPECT_LT(Clock::now() - start, 1min);
  EXPECT_TRUE(running_commands().empty());
}

TEST(RunProcess, FlagAlreadySetStartsNothingAndRegistersNothing) {
  TempDir dir;
  const auto marker = dir / "started";
  CancelFlag flag;
  flag.set();
  const std::uint64_t before = register_running();
  unregister_running(before);
  auto kind = runtime::with_cancel_flag(flag, [&] {
    return failure_kind(sh("touch " + qm::testing::shell_quote(marker.string())), 10, true);
  });
  EXPECT_EQ(kind, ProcessError::Kind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // No registration happened in between: the next id follows directly.
  const std::uint64_t after = register_running();
  unregister_running(after);
  EXPECT_EQ(after, before + 1);
}

TEST(RunProcess, CancelFlagIsIgnoredWhenTheRunDoesNotUseIt) {
  CancelFlag flag;
  flag.set();
  ChildOutput out =
      runtime::with_cancel_flag(flag, [] { return run_process(sh("echo done"), 10, false); });
  EXPECT_EQ(out.stdout_bytes, "done\n");
  EXPECT_EQ(out.status, 0);
}

TEST(RunProcess, LargeInterleavedOutputArrivesComplete) {
  // About 3.5 MiB on each stream, written in alternating chunks of a few KiB.
  const char* script =
      "awk 'BEGIN { for (i = 0; i < 60000; i++) {"
      " printf \"out %08d abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV\\n\", i;"
      " printf \"err %08d abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV\\n\", i | \"cat >&2\";"
      " if (i % 200 == 0) fflush() } }'";
  ChildOutput out = run_process(sh(script), 60, true);
  ASSERT_EQ(out.status, 0);
  std::string want_out, want_err;
  char line[80];
  for (int i = 0; i < 60000; ++i) {
    snprintf(line, sizeof line, "%08d abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV\n", i);
    want_out += "out ";
    want_out += line;
    want_err += "err ";
    want_err += line;
  }
  EXPECT_GT(want_out.size(), 3u << 20);
  EXPECT_TRUE(out.stdout_bytes == want_out) << "stdout differs, size " << out.stdout_bytes.size();
  EXPECT_TRUE(out.stderr_bytes == want_err) << "stderr differs, size " << out.stderr_bytes.size();
}

// A standard input that never ends would keep cat, and the run, going until
// the limit, which throws.
TEST(RunProcess, StdinIsTheNullDevice) {
  ChildOutput out = run_process(sh("cat; echo end"), 3600, true);
  EXPECT_EQ(out.stdout_bytes, "end\n");
}

TEST(RunProcess, RunningCommandsListsParallelRunsInStartOrder) {
  ASSERT_TRUE(running_commands().empty());
  std::future<ChildOutput> first, second;
  qm::testing::ChildGate gate;  // opened before the runs are waited for, whatever happens
  auto held = [&gate] { return run_process(sh(gate.wait_command()), 3600, true); };
  first = std::async(std::launch::async, held);
  ASSERT_TRUE(qm::testing::eventually([] { return running_commands().size() == 1; }));
  second = std::async(std::launch::async, held);
  ASSERT_TRUE(qm::testing::eventually([] { return running_commands().size() == 2; }));
  std::vector<RunningCommand> listed = running_commands();
  gate.open();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, listed[0].id + 1);
  EXPECT_LE(listed[0].started, listed[1].started);
  EXPECT_EQ(first.get().status, 0);
  EXPECT_EQ(second.get().status, 0);
  EXPECT_TRUE(running_commands().empty());
}

TEST(RunningRegistry, UnregisterKeepsTheOrderOfTheRest) {
  std::uint64_t a = register_running();
  std::uint64_t b = register_running();
  std::uint64_t c = register_running();
  unregister_running(b);
  std::vector<RunningCommand> listed = running_commands();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a);
  EXPECT_EQ(listed[1].id, c);
  unregister_running(a);
  unregister_running(c);
  EXPECT_TRUE(running_commands().empty());
}

TEST(SpawnChild, ChildInheritsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec, as a library might leave a
  // database file or a socket.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Command c;
  c.program = "sleep";
  c.args = {"3600"};
  SpawnOptions options;
  options.stdin_stream = Stream::pipe();
  Child child = spawn_child(c, options);
  ::close(leaky);
  // The table is the program's own once posix_spawn returns, but the dynamic
  // loader briefly holds the libraries it maps open; an inherited descriptor
  // would stay for good.
  auto table = [&] {
    std::set<std::string> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd")) {
      fds.insert(entry.path().filename().string());
    }
    return fds;
  };
  std::set<std::string> fds;
  qm::testing::eventually([&] {
    fds = table();
    return fds.size() <= 3;
  });
  ::kill(child.pid, SIGKILL);
  wait_child(child.pid);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(SpawnChild, SignalsAreAtTheirDefaultsAndUnblocked) {
  // As in the server: SIGPIPE ignored process-wide, and a signal blocked on this thread.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  ChildOutput out = run_process(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"), 10, true);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  auto mask = [&](const std::string& name) {
    auto at = out.stdout_bytes.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << out.stdout_bytes;
    return at == std::string::npos
               ? ~0ull
               : std::stoull(out.stdout_bytes.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // The classic signals only: the C library keeps its two internal real-time
  // signals (32, 33) ignored across posix_spawn.
  EXPECT_EQ(mask("SigIgn") & 0x7fffffffull, 0u);  // bit n-1 is signal n
}

TEST(SpawnChild, ChildLeadsItsOwnProcessGroup) {
  ChildOutput out = run_process(sh("echo $$ $(ps -o pgid= -p $$)"), 10, true);
  std::istringstream in(out.stdout_bytes);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 1);
  EXPECT_EQ(pid, pgid);
}

// Reads `fd` to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(SpawnChild, TwoChildrenJoinedByAPipe) {
  // The shape of the archive copy: the first child's stdout feeds the second's stdin.
  SpawnOptions first_options;
  first_options.stderr_stream = Stream::null();
  Child first = spawn_child(sh("printf 'b\\na\\nc\\n'"), first_options);
  SpawnOptions second_options;
  second_options.stdin_stream = Stream::from_fd(first.stdout_pipe.get());
  second_options.stderr_stream = Stream::null();
  second_options.process_group = first.pid;
  Child second = spawn_child(sh("sort"), second_options);
  first.stdout_pipe.reset();
  EXPECT_EQ(read_all(second.stdout_pipe.get()), "a\nb\nc\n");
  EXPECT_EQ(wait_child(first.pid), 0);
  EXPECT_EQ(wait_child(second.pid), 0);
}

TEST(ChildRun, StandardStreamsAsTheOptionsSay) {
  std::string lines;
  for (int i = 0; lines.size() < (3u << 20); ++i) lines += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> stdin_bytes;
    std::optional<std::size_t> stderr_keep_bytes;
    std::string out;
    std::string err;
  } cases[] = {
      // More than any pipe holds, both ways: writing all input before reading
      // any output would deadlock with the child.
      {"input through cat", "cat", lines, SIZE_MAX, lines, ""},
      // The write fails with EPIPE, which must not raise SIGPIPE in this process.
      {"input never read", "exit 0", std::string(4u << 20, 'x'), SIZE_MAX, "", ""},
      // Past the kept part, standard error is still read, or the child would block.
      {"error output cut", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", std::nullopt,
       1000, "done\n", std::string(1000, 'e')},
      {"error output to the null device", "readlink /proc/self/fd/2; echo gone >&2", std::nullopt,
       std::nullopt, "/dev/null\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRunOptions options;
    options.time_limit = 60s;
    options.stdin_bytes = c.stdin_bytes;
    options.stderr_keep_bytes = c.stderr_keep_bytes;
    ChildRun run(sh(c.script), std::move(options));
    ChildOutput out = run.finish();
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.stdout_bytes == c.out) << "stdout of " << out.stdout_bytes.size() << " bytes";
    EXPECT_EQ(out.stderr_bytes, c.err);
  }
  EXPECT_TRUE(running_commands().empty());
}

TEST(ChildRun, SinkGetsTheOutputInOrderAndItsStopEndsTheChild) {
  ChildRunOptions options;
  options.time_limit = 60s;
  std::string seen;
  ChildOutput all = ChildRun(sh("seq 1 200000"), options).finish([&](std::string_view bytes) {
    seen.append(bytes);
    return true;
  });
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(all.stdout_bytes.empty());
  EXPECT_TRUE(seen == run_process(sh("seq 1 200000"), 60, false).stdout_bytes);

  // `yes` never ends by itself: without the kill on the sink's stop the run
  // would end only at its time limit, with ProcessError.
  ChildRun run(sh("yes"), options);
  const pid_t pid = run.pid();
  int chunks = 0;
  ChildOutput stopped = run.finish([&](std::string_view) { return ++chunks < 3; });
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(stopped.signal(), SIGKILL);
  EXPECT_TRUE(qm::testing::process_ended(pid));
  EXPECT_TRUE(running_commands().empty());
}

TEST(ChildRun, SinkThatThrowsLeavesNoChildAndNoRegistration) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  ChildRunOptions options;
  options.time_limit = 60s;
  pid_t pid = -1;
  try {
    ChildRun run(
        sh("sleep 100 & echo $! > " + qm::testing::shell_quote(pid_file.string()) + "; yes"),
        options);
    pid = run.pid();
    run.finish([](std::string_view) -> bool { throw std::runtime_error("parse failed"); });
    FAIL() << "the sink's exception must pass through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parse failed");
  }
  EXPECT_TRUE(qm::testing::process_ended(pid));
  EXPECT_TRUE(ends(std::stoi(read_file(pid_file)))) << "the group was not killed";
  EXPECT_TRUE(running_commands().empty());
}

TEST(ChildRun, TimeLimitNoLongerReachesTheGroupOnceTheRunHasEnded) {
  // The shell ends at once; its background sleep stays in the group, with no
  // hold on the pipes. After the reap the group id is no longer the run's to
  // kill: the time limit passing later, while the run object still exists,
  // must not touch it.
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  ChildRunOptions options;
  options.time_limit = 1s;
  const auto start = Clock::now();
  ChildRun run(
      sh("sleep 30 >/dev/null 2>&1 & echo $! > " + qm::testing::shell_quote(pid_file.string())),
      options);
  ASSERT_EQ(run.finish().status, 0);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // Past the limit: a watchdog still running would have fired by then.
  std::this_thread::sleep_until(start + 1500ms);
  EXPECT_FALSE(qm::testing::process_ended(grandchild)) << "a kill reached the group after the reap";
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(ends(grandchild));
}

}  // namespace
}  // namespace qm::os

// Opening names beneath a folder, through the kernel's resolution and through
// the component walk (forced by an openat2 that is missing or refused), on a
// real tree of files, folders, FIFOs and links in and out of the folder.
#include "os/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>

#include "support/temp_dir.h"

namespace qm::os {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

std::atomic<int> openat2_calls{0};

// Forwards to the real system call and counts it. The struct starts zeroed because the kernel
// refuses a nonzero mode when nothing is being created.
int counting_openat2(int dir_fd, const char* name, std::uint64_t flags, std::uint64_t resolve) {
  ++openat2_calls;
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
}

// Answers as a kernel without the call does, with ENOSYS, so each open has to go through the
// component walk.
int missing_openat2(int, const char*, std::uint64_t, std::uint64_t) {
  ++openat2_calls;
  errno = ENOSYS;
  return -1;
}

// Answers EPERM, as a sandbox's system call filter may. Unlike ENOSYS this does not prove the call
// is absent, which is why the expected counts differ.
int refused_openat2(int, const char*, std::uint64_t, std::uint64_t) {
  ++openat2_calls;
  errno = EPERM;
  return -1;
}

enum class Mode { Kernel, Missing, Refused };

// Supplies the last part of each test's name, which googletest limits to letters, digits and
// underscores.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Kernel:
      return "Kernel";
    case Mode::Missing:
      return "WithoutOpenat2";
    case Mode::Refused:
      return "Openat2Refused";
  }
  return "?";
}

// outside/secret.txt beside the folder repo/, which the tests open by the
// alias path "alias" (a link to repo), so absolute links may name it either way.
class Beneath : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    openat2_calls = 0;
    switch (GetParam()) {
      case Mode::Kernel:
        set_openat2_for_testing(counting_openat2);
        break;
      case Mode::Missing:
        set_openat2_for_testing(missing_openat2);
        break;
      case Mode::Refused:
        set_openat2_for_testing(refused_openat2);
        break;
    }
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo / "sub");
    fs::create_directories(tmp / "outside");
    write_file(tmp / "outside/secret.txt", "secret");
    write_file(repo / "a.txt", "a");
    write_file(repo / "sub/b.txt", "b");
    ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(repo, tmp / "alias");
    // The temporary folder may itself lie behind a link. Resolving it here makes abs_real name the
    // folder without any link on the way, while abs_alias passes through one.
    const fs::path real = fs::canonical(repo);
    const std::pair<const char*, fs::path> links[] = {
        {"rel", "sub/b.txt"},
        {"sub/up", "../a.txt"},
        {"abs_real", real / "a.txt"},
        {"abs_alias", tmp / "alias" / "a.txt"},
        {"abs_real_climb", real / ".." / "outside" / "secret.txt"},
        {"out_rel", "../outside/secret.txt"},
        {"out_abs", tmp / "outside" / "secret.txt"},
        {"dir_in", "sub"},
        {"dir_out", "../outside"},
        {"parent", ".."},
        {"back_in", "../repo/sub/b.txt"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"dangling", "nothing-here"},
        {"to_fifo", "fifo"},
        {"to_proc", "/proc/self/fd/0"},
    };
    for (const auto& [name, target] : links) fs::create_symlink(target, repo / name);
  }
  void TearDown() override { set_openat2_for_testing(nullptr); }

  TempDir tmp;
};

// One read of at most 64 bytes, enough for these files. End of file and a failed read both give an
// empty string, so callers check the descriptor first. A FIFO with no writer reads as end of file.
std::string content_of(const UniqueFd& fd) {
  std::string out(64, '\0');
  const ssize_t n = ::read(fd.get(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST_P(Beneath, OpensWhatStaysInsideAndRefusesWhatLeaves) {
  const Folder folder(tmp / "alias");
  ASSERT_TRUE(folder);
  // The file's content, or the error of a refusal.
  using Outcome = std::variant<std::string, int>;
  // What counts is where a path ends, not whether it steps out on the way: back_in climbs to the
  // parent and returns, so it opens. abs_real_climb starts with the folder's own path yet ends in
  // outside/, so comparing prefixes would wrongly accept it. "../../x" gives EXDEV although
  // nothing need exist there, so leaving is reported ahead of a missing name.
  const std::pair<std::string, Outcome> cases[] = {
      {"a.txt", "a"},
      {"sub/b.txt", "b"},
      {"./sub//b.txt", "b"},
      {"sub/../a.txt", "a"},
      {"rel", "b"},
      {"sub/up", "a"},
      {"abs_real", "a"},
      {"abs_alias", "a"},
      {"dir_in/b.txt", "b"},
      {"dir_in/up", "a"},
      {"back_in", "b"},
      {"../repo/a.txt", "a"},
      {"parent/repo/a.txt", "a"},
      {"to_fifo", ""},  // opened without waiting for a writer
      {"out_rel", EXDEV},
      {"out_abs", EXDEV},
      {"abs_real_climb", EXDEV},
      {"dir_out/secret.txt", EXDEV},
      {"parent/outside/secret.txt", EXDEV},
      {"../outside/secret.txt", EXDEV},
      {"sub/../../outside/secret.txt", EXDEV},
      {"../../x", EXDEV},
      {"to_proc", EXDEV},
      {"/etc/hostname", EXDEV},
      {"loop1", ELOOP},
      {"dangling", ENOENT},
      {"missing.txt", ENOENT},
      {"a.txt/x", ENOTDIR},
      {"", ENOENT},
      {".", EINVAL},
      {"sub/..", EINVAL},
  };
  for (const auto& [name, want] : cases) {
    // Cleared so that an error left by the previous case cannot pass for this one's.
    errno = 0;
    // Without O_NONBLOCK, opening to_fifo for reading would wait for a writer that never comes.
    const UniqueFd fd = folder.open(name, O_RDONLY | O_NONBLOCK);
    if (const auto* text = std::get_if<std::string>(&want)) {
      ASSERT_TRUE(fd) << name << ": " << std::strerror(errno);
      EXPECT_EQ(content_of(fd), *text) << name;
    } else {
      EXPECT_FALSE(fd) << name << " was opened";
      EXPECT_EQ(errno, std::get<int>(want)) << name << ": " << std::strerror(errno);
    }
  }
}

// With O_PATH a link itself can be opened, so success alone proves little. The file type from
// fstat shows that the target was reached.
TEST_P(Beneath, PathOnlyOpensFollowTheFinalLink) {
  const Folder folder(tmp / "repo");
  ASSERT_TRUE(folder);
  struct stat st;
  const UniqueFd file = folder.open("rel", O_PATH);
  ASSERT_TRUE(file) << std::strerror(errno);
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const UniqueFd dir = folder.open("dir_in", O_PATH);
  ASSERT_TRUE(dir) << std::strerror(errno);
  ASSERT_EQ(::fstat(dir.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(folder.open("out_rel", O_PATH));
  EXPECT_EQ(errno, EXDEV);
  // Opened by its real path, the alias is a place outside like any other.
  EXPECT_FALSE(folder.open("abs_alias", O_PATH));
  EXPECT_EQ(errno, EXDEV);
}

TEST_P(Beneath, AskTheKernelOnlyWhileItMayHaveTheCall) {
  const Folder folder(tmp / "repo");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(folder.open("a.txt", O_RDONLY));
  switch (GetParam()) {
    case Mode::Kernel:
      EXPECT_EQ(openat2_calls, 3);
      break;
    case Mode::Missing:
      EXPECT_EQ(openat2_calls, 1) << "a missing call is asked for once";
      break;
    case Mode::Refused:
      EXPECT_EQ(openat2_calls, 3) << "a refusal may be the file's own, so each open asks";
      break;
  }
}

// A folder that could not be opened tests false, and opening a name in it must fail as well, not
// fall back to another starting point such as the working directory.
TEST(BeneathFolder, AMissingFolderOpensNothing) {
  TempDir tmp;
  const Folder folder(tmp / "nope");
  EXPECT_FALSE(folder);
  EXPECT_FALSE(folder.open("a.txt", O_RDONLY));
}

// Runs each TEST_P above once per mode, so the kernel's resolution and the walk are held to the
// same table of results.
INSTANTIATE_TEST_SUITE_P(Resolution, Beneath,
                         ::testing::Values(Mode::Kernel, Mode::Missing, Mode::Refused), mode_name);

}  // namespace
}  // namespace qm::os

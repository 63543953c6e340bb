// What a copy keeps of a host's FIFOs, device nodes, set-id and sticky bits
// and unlistable folders, through both copy paths (rsync, and the tar stream
// of a host without rsync), made by an ordinary user as the desktop server
// runs and by root. The host (sshd here) runs as root and reads everything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "remote/copy_hygiene.h"
#include "remote/sync_fixture.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0) << path;
}

// Every entry of `copy` that a copy must not hold, one line each.
std::string unwanted_entries(const fs::path& copy) {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(copy, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    const std::string rel = fs::relative(it->path(), copy).string();
    if (!fs::is_regular_file(st) && !fs::is_directory(st) && !fs::is_symlink(st)) {
      found += rel + ": neither file, folder nor link\n";
    }
    const fs::perms special = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
    if (!fs::is_symlink(st) && (st.permissions() & special) != fs::perms::none) {
      found += rel + ": set-id or sticky bit\n";
    }
    if (fs::is_directory(st) && (st.permissions() & fs::perms::owner_all) != fs::perms::owner_all) {
      found += rel + ": a folder its owner cannot list or enter\n";
    }
  }
  if (ec) found += "the walk failed: " + ec.message() + "\n";
  return found;
}

class CopySpecialFiles : public SyncTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming an ordinary user needs root";
    SyncTest::SetUp();
    if (::testing::Test::IsSkipped()) return;
    // What a sync as nobody reaches of the harness: its folder, ssh's client
    // key (ssh takes a key only from its owner, or from a file it may read
    // whose owner is another user), the cache and a home of its own.
    fs::permissions(harness->folder(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    give_to_nobody(harness->folder() / "client_key");
    fs::create_directories(config.remote_cache_root);
    give_to_nobody(config.remote_cache_root);
    home = harness->scratch() / "home";
    fs::create_directories(home);
    give_to_nobody(home);
  }

  // The sync's outcome as text: "synced" or its failure.
  std::string sync_as(bool nobody, const std::string& host) {
    auto run = [&] {
      const auto got = sync("specials", host);
      return failure_of(got) ? failure(got).message : std::string("synced");
    };
    if (!nobody) return run();
    std::optional<std::string> seen = testing::run_unprivileged([&] {
      ::setenv("HOME", home.c_str(), 1);
      return run();
    });
    return seen.value_or("(the ordinary user's sync did not finish)");
  }

  fs::path home;
};

TEST_F(CopySpecialFiles, BothCopyPathsKeepOnlyFilesFoldersAndLinksTheOwnerCanRead) {
  struct Case {
    bool nobody;
    const char* host;
  } cases[] = {
      // As an ordinary user first: the forked child wants this process with one thread.
      {true, "qm-ok"},
      {true, "qm-norsync"},
      {false, "qm-ok"},
      {false, "qm-norsync"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.nobody ? "nobody" : "root") + " from " + c.host;
    fs::remove_all(source_folder());
    ASSERT_EQ(sync_as(c.nobody, c.host), "synced") << label;
    const fs::path copy = source_folder() / "specials";
    EXPECT_EQ(unwanted_entries(copy), "") << label;
    for (const char* gone : {".git/index", ".git/refs/heads/pipe", "null-device"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy / gone))) << label << ": " << gone;
    }
    EXPECT_EQ(testing::read_file(copy / "tool"), "#!/bin/sh\n") << label;
    EXPECT_TRUE(fs::is_directory(copy / "shared")) << label;
    // The submodule in the folder the host's owner could not list was cleaned
    // like every other git directory of the copy.
    ASSERT_TRUE(fs::is_directory(copy / "hid/sub/.git")) << label;
    EXPECT_EQ(testing::read_file(copy / "hid/sub/.git/config").find("evil"), std::string::npos)
        << label;
    EXPECT_EQ(testing::read_file(copy / "hid/sub/t.txt"), "t\n") << label;
  }
  EXPECT_FALSE(fs::exists(harness->hostile_marker()));
}

// The cleaning walk never skips a folder it cannot list: git may still enter
// it by a path it knows.
TEST(CleanCopyAsUser, AFolderTheWalkCannotListFailsTheCleaning) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming an ordinary user needs root";
  testing::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path copy = tmp / "copy";
  testing::GitRepo repo(copy);
  repo.write("f.txt", "f\n");
  repo.commit_all("copy");
  testing::GitRepo sub(copy / "hid/sub");
  sub.write("t.txt", "t\n");
  sub.commit_all("sub");
  sub.git("config filter.evil.clean 'touch /nonexistent/x'");
  testing::run_shell_ok("chown -R 65534:65534 " + testing::shell_quote(copy.string()));
  fs::permissions(copy / "hid", fs::perms::owner_write | fs::perms::owner_exec);

  const std::optional<std::string> seen = testing::run_unprivileged([&] {
    ::setenv("HOME", copy.c_str(), 1);
    const Outcome<std::monostate> got = clean_copy(copy, "refused");
    return failure_of(got) ? failure_of(got)->message : std::string("cleaned");
  });
  EXPECT_EQ(seen, "could not clean the copied repository: Permission denied (os error 13)");
  fs::permissions(copy / "hid", fs::perms::owner_all);
}

}  // namespace
}  // namespace qm::remote

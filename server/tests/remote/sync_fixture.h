#pragma once
// What the sync tests share: a harness, a cache under its scratch folder, an
// SSH source for an alias, and readers of what a sync left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote/sync_repository.h"
#include "support/git_fixture.h"
#include "support/sshd_harness.h"

namespace qm::remote {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_SSHD();
    harness = std::make_unique<testing::SshdHarness>();
    config.remote_cache_root = harness->scratch() / "remotes";
  }

  store::Source source(const std::string& host = "qm-ok") const {
    store::Source s;
    s.id = 3;
    s.kind = store::SourceKind::ssh;
    s.label = "harness";
    s.ssh_host = host;
    s.root = harness->remote_root().string();
    return s;
  }
  std::filesystem::path source_folder() const { return config.remote_cache_root / "source-3"; }

  Outcome<std::filesystem::path> sync(const std::string& rel, const std::string& host = "qm-ok",
                                      const SyncOptions& options = {}) const {
    return sync_repository(config, source(host), rel, options);
  }

  // The ".sync-" and ".backup-" folders in the source folder, by prefix.
  std::vector<std::filesystem::path> leftovers(const std::string& prefix) const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(source_folder(), ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // git in a folder with the fixture's null global configuration.
  std::string git_in(const std::filesystem::path& dir, const std::string& args) const {
    return testing::GitRepo(dir, false).git(args);
  }

  static ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::unique_ptr<testing::SshdHarness> harness;
  Config config;
};

inline const SourceFailure& failure(const Outcome<std::filesystem::path>& got) {
  static const SourceFailure none{"(the sync succeeded)", SourceStatus::online};
  const SourceFailure* f = failure_of(got);
  return f ? *f : none;
}

}  // namespace qm::remote

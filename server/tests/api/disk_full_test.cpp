// A disk that fills up under the server: the database and the artifacts
// folder on a small tmpfs of their own (mounted for the test; skipped where
// the system does not let this process mount), filled to the last byte by a
// file beside them. Writes that find no space are refused naming the cause,
// health lists the place while it lasts, and everything acknowledged before
// stays.
#include <sys/mount.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "support/temp_dir.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ApiServer;

const std::string kDiskFullBoundary = "----qm-disk-full";

std::string one_file_form(const std::string& content) {
  return "--" + kDiskFullBoundary +
         "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"shot.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" +
         content + "\r\n--" + kDiskFullBoundary + "--\r\n";
}

// A tmpfs of a few MiB mounted in a temporary folder, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk() : root_(dir_ / "disk") {
    fs::create_directories(root_);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m") == 0) {
      mounted_ = true;
    } else {
      failure_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  const fs::path& root() const { return root_; }

  // Takes every byte that is left.
  void fill() {
    std::ofstream out(root_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(64 << 10, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    std::ofstream more(root_ / "filler", std::ios::binary | std::ios::app);
    more.rdbuf()->pubsetbuf(nullptr, 0);  // byte by byte to the very end
    while (more.put('f')) {
    }
  }
  void free() { fs::remove(root_ / "filler"); }

 private:
  testing::TempDir dir_;
  fs::path root_;
  bool mounted_ = false;
  std::string failure_;
};

std::vector<std::string> degraded(ApiServer& board) {
  const auto reply = board.get("/api/health");
  EXPECT_EQ(reply.status, 200);
  return json::parse(reply.body).at("degraded").get<std::vector<std::string>>();
}

TEST(DiskFull, WritesWithoutSpaceAreRefusedNamingTheCauseAndNothingAcknowledgedIsLost) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.failure();
  const fs::path db_path = disk.root() / "data/veld-mark.db";
  const fs::path artifacts = disk.root() / "artifacts";
  ApiServer board({.configure = [&](Config& c) {
    c.db_path = db_path;
    c.artifacts_dir = artifacts;
    fs::create_directories(artifacts);
  }});
  std::vector<std::string> acknowledged;
  auto post_ticket = [&](const std::string& title) {
    const auto reply = board.post("/api/workstreams/tickets", json{{"title", title}}.dump());
    if (reply.status == 200)
      acknowledged.push_back(json::parse(reply.body)["ticket"]["id"].get<std::string>());
    return reply;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post_ticket("before " + std::to_string(i)).status, 200);
  ASSERT_TRUE(degraded(board).empty());

  disk.fill();
  // SQLite may still have room inside its own files; the disk runs out soon.
  testing::HttpReply refused;
  for (int i = 0; i < 400 && refused.status == 0; ++i) {
    auto reply = post_ticket(std::string(16 << 10, 'x') + std::to_string(i));
    if (reply.status != 200) refused = reply;
  }
  ASSERT_EQ(refused.status, 503) << refused.body;
  const json error = json::parse(refused.body);
  EXPECT_EQ(error["kind"], "unavailable");
  EXPECT_EQ(std::string(error["detail"])
                .rfind("no space left on the disk: the database could not be written (", 0),
            0u)
      << refused.body;

  const auto upload =
      board.call("POST", "/api/workstreams/artifacts", one_file_form(std::string(256 << 10, 'p')),
                 "multipart/form-data; boundary=" + kDiskFullBoundary);
  EXPECT_EQ(upload.status, 503) << upload.body;
  EXPECT_EQ(json::parse(upload.body)["detail"],
            "failed to write upload: no space left on the disk (No space left on device (os "
            "error 28))");
  EXPECT_TRUE(fs::is_empty(artifacts)) << "a refused upload left a file";

  const std::vector<std::string> full = {
      "no space left on the disk: writes to " + artifacts.string() + " fail",
      "no space left on the disk: writes to " + db_path.string() + " fail"};
  std::vector<std::string> listed = degraded(board);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = full;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // Room again: the next writes go through and the reasons go with them.
  disk.free();
  EXPECT_EQ(post_ticket("after").status, 200);
  const auto stored = board.call("POST", "/api/workstreams/artifacts", one_file_form("png"),
                                 "multipart/form-data; boundary=" + kDiskFullBoundary);
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_TRUE(degraded(board).empty());

  // The parsed reply is held by name: a loop over a member of a temporary
  // would walk freed memory.
  const json tickets = json::parse(board.get("/api/workstreams/tickets").body);
  std::vector<std::string> listed_ids;
  for (const auto& t : tickets.at("tickets")) {
    listed_ids.push_back(t.at("id").get<std::string>());
  }
  std::sort(listed_ids.begin(), listed_ids.end());
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(listed_ids, acknowledged) << "an acknowledged ticket was lost, or a refused one kept";
}

}  // namespace
}  // namespace qm::api

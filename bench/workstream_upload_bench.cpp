// One artifact upload of 20 files of 25 MiB (and of 5 files of 100 MiB under
// a 100 MiB limit) sent as multipart/form-data to the real server (a child
// process on 127.0.0.1), the client streaming the files from disk, against
// `cp` of the same files into a folder on the same file system, and against
// `cp` followed by `sync` of the copies and their folder: the server flushes
// every file and the folder's names to disk before it answers, so that is the
// like-for-like reference. Reported: the upload's wall time and its ratio to
// cp + sync (goal at most 2x), and how much
// the server's peak resident memory (VmHWM) grew over the upload (target at
// most 32 MiB, and no more for the larger files).
//
// Each shape is timed --runs times (default 3), cp and upload alternating, and
// the medians are compared: a shared disk's speed wanders between runs.
//
//   workstream_upload_bench [--dir FOLDER] [--runs N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/server_child.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBoundary = "qm-bench-boundary-7f3a";

void make_file(const std::filesystem::path& path, std::size_t mib) {
  std::string block(1 << 20, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(path.string()));
  for (auto& c : block) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::size_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
    }
  }
  ::close(fd);
}

std::string part_head(std::size_t i) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" +
         std::to_string(i) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Sends the files as one upload, read from disk a MiB at a time; the reply.
qm::testing::HttpReply upload(std::uint16_t port, const std::vector<std::filesystem::path>& files) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    length += part_head(i).size() + std::filesystem::file_size(files[i]) + 2;
  }
  const std::string tail = "--" + kBoundary + "--\r\n";
  length += tail.size();
  qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
  const std::string head =
      "POST /api/workstreams/artifacts HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  client.send(head);
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < files.size(); ++i) {
    client.send(part_head(i));
    const int fd = ::open(files[i].c_str(), O_RDONLY);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      client.send(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    client.send("\r\n");
  }
  client.send(tail);
  return client.read_reply();
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto root = dir / ("qm-upload-bench-" + std::to_string(::getpid()));
  int status = 0;
  std::printf("%-16s %9s %11s %9s %13s %6s %14s %14s\n", "upload", "cp s", "cp+sync s",
              "upload s", "upload/(cp+sync)", "goal", "VmHWM before", "VmHWM growth");
  struct Shape {
    std::size_t files, mib;
  };
  for (const Shape shape : {Shape{20, 25}, Shape{5, 100}}) {
    const auto src = root / "src";
    std::filesystem::create_directories(src);
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < shape.files; ++i) {
      files.push_back(src / ("f" + std::to_string(i) + ".bin"));
      make_file(files.back(), shape.mib);
    }
    std::vector<double> cp_times, cp_sync_times, upload_times;
    long before = 0, growth = 0;
    for (int run = 0; run < runs; ++run) {
      // cp into the same file system, as the server writes there.
      const auto copies = root / "copies";
      std::filesystem::create_directories(copies);
      std::string cmd = "cp";
      for (const auto& f : files) cmd += " '" + f.string() + "'";
      cmd += " '" + copies.string() + "'";
      // Each timed phase starts with nothing dirty, so neither pays for the
      // other's writeback.
      ::sync();
      auto t0 = Clock::now();
      if (std::system(cmd.c_str()) != 0) status = 1;
      cp_times.push_back(seconds_since(t0));
      std::filesystem::remove_all(copies);

      std::filesystem::create_directories(copies);
      std::string flush = "sync";
      for (const auto& f : files) flush += " '" + (copies / f.filename()).string() + "'";
      flush += " '" + copies.string() + "'";
      ::sync();
      t0 = Clock::now();
      if (std::system(cmd.c_str()) != 0 || std::system(flush.c_str()) != 0) status = 1;
      cp_sync_times.push_back(seconds_since(t0));
      std::filesystem::remove_all(copies);

      qm::bench::ServerProcess server(
          root / ("server-" + std::to_string(run)),
          {{"VELDMARK_WORKSTREAM_MAX_UPLOAD_MIB", std::to_string(shape.mib)}});
      // A first small upload brings the server's own buffers to their size.
      upload(server.port(), {files[0]});
      const long hwm = server.status_kib("VmHWM");
      ::sync();
      t0 = Clock::now();
      const auto reply = upload(server.port(), files);
      upload_times.push_back(seconds_since(t0));
      growth = std::max(growth, server.status_kib("VmHWM") - hwm);
      before = hwm;
      if (reply.status != 201 ||
          nlohmann::json::parse(reply.body)["artifacts"].size() != shape.files) {
        std::printf("upload failed: %d %s\n", reply.status, reply.body.substr(0, 200).c_str());
        status = 1;
      }
    }
    const double cp_s = qm::bench::percentile(cp_times, 0.5);
    const double cp_sync_s = qm::bench::percentile(cp_sync_times, 0.5);
    const double up_s = qm::bench::percentile(upload_times, 0.5);
    char label[32];
    std::snprintf(label, sizeof label, "%zu x %zu MiB", shape.files, shape.mib);
    std::printf("%-16s %9.3f %11.3f %9.3f %15.2fx %5s %11ld KiB %11ld KiB\n", label, cp_s,
                cp_sync_s, up_s, up_s / cp_sync_s, "2x", before, growth);
    std::filesystem::remove_all(root);
  }
  return status;
}

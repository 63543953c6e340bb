// Tag extraction (index::tags::extract_tags, one thread) against universal
// ctags on the same files, on a tree the caller names (the sample used so far:
// every 16th file of Debian's linux-source-6.1 tree in byte order, about 5,000
// files, of which the .c, .h, .py and .rs ones are measured). Also one 4 MiB C
// file made of the sample's C sources, and the first-use build of each tag
// configuration, measured before anything else touches them.
//
//   tags_bench ROOT [RUNS]   (RUNS per row, default 5; warm caches)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/tags.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tags = qm::index::tags;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The median and the fastest of `runs` timed runs after one warm-up run.
struct Timing {
  double median_ms = 0, min_ms = 0;
};
Timing measure(int runs, const std::function<void()>& body) {
  body();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tags_bench ROOT [RUNS]\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::canonical(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // Wall time, and the thread's CPU time beside it: on a loaded machine the
  // first is mostly time spent waiting for a core.
  fmt::print("first-use build of each configuration (target <= 60 ms each)\n");
  for (tags::TagRow row : tags::kAllTagRows) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    const bool built = tags::tags_config(row) != nullptr;
    fmt::print("  {:<11} {:7.2f} ms wall, {:7.2f} ms cpu{}\n", tags::row_name(row), ms_since(start),
               thread_cpu_ms() - cpu_start, built ? "" : "  (absent)");
  }

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext == ".c" || ext == ".h" || ext == ".py" || ext == ".rs") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  fmt::print("\n{} files (.c .h .py .rs), {:.1f} MB, under {}\n", files.size(),
             static_cast<double>(bytes) / 1e6, root.string());

  std::size_t tag_count = 0;
  const Timing ours = measure(runs, [&] {
    tag_count = 0;
    for (const auto& f : files) {
      const std::string content = read_all(f);
      const std::string rel = std::filesystem::relative(f, root).string();
      if (auto found = tags::extract_tags(rel, content)) tag_count += found->size();
    }
  });

  const std::filesystem::path list = std::filesystem::temp_directory_path() / "qm_tags_bench.list";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\n';
  }
  const std::string ctags_cmd =
      "ctags --fields=+n -f - -L " + shell_quote(list.string()) + " > /dev/null 2>&1";
  const Timing ctags = measure(runs, [&] {
    if (std::system(ctags_cmd.c_str()) != 0) std::fprintf(stderr, "ctags failed\n");
  });
  std::filesystem::remove(list);

  fmt::print(
      "extract_tags, one thread: median {:.0f} ms (best {:.0f}), {:.0f} files/s, {:.1f} "
      "MB/s, {} tags\n",
      ours.median_ms, ours.min_ms, static_cast<double>(files.size()) / (ours.median_ms / 1000),
      static_cast<double>(bytes) / 1e6 / (ours.median_ms / 1000), tag_count);
  fmt::print("ctags --fields=+n -f - -L list: median {:.0f} ms (best {:.0f})\n", ctags.median_ms,
             ctags.min_ms);
  fmt::print("ratio (median): {:.2f}x ctags (target <= 3x)\n", ours.median_ms / ctags.median_ms);

  // One C file of 4 MiB made of the sample's C sources, cut at a line end.
  std::string big;
  for (const auto& f : files) {
    if (f.extension() != ".c") continue;
    big += read_all(f);
    if (big.size() >= 4194304) break;
  }
  if (big.size() > 4194304) {
    big.resize(4194304);
    big.resize(big.rfind('\n') + 1);
  }
  std::size_t big_tags = 0;
  const Timing big_time = measure(runs, [&] {
    big_tags = tags::extract_tags("big.c", big).value_or(std::vector<tags::Tag>{}).size();
  });
  fmt::print(
      "\none {:.2f} MiB C file: median {:.0f} ms (best {:.0f}), {} tags (target <= 1500 ms)\n",
      static_cast<double>(big.size()) / 1048576.0, big_time.median_ms, big_time.min_ms, big_tags);
  return 0;
}

// Response compression on a large diff reply: brotli at several qualities against
// gzip at zlib's default level. The server compresses every reply on the way out,
// so the chosen brotli quality must keep a 10 MB diff reply near 100 ms while still
// beating gzip's size.
//
// The reply is built like the rows of a real diff: JSON rows whose text is real
// source lines, taken from the C and C++ headers under a folder (argument 1,
// default /usr/include), so the input has the entropy of code rather than of a
// repeated sample.
//
//   compression_bench [source-folder]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/compression.h"

namespace {

namespace fs = std::filesystem;
using qm::api::web::ContentCoding;

constexpr std::size_t kReplyBytes = 10u << 20;
constexpr int kRuns = 3;

void append_json_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A diff reply of about kReplyBytes: files of rows, each row a real source line.
std::string diff_reply(const fs::path& folder) {
  std::string out = "{\"files\":[";
  std::size_t row = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && out.size() < kReplyBytes; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!it->is_regular_file(ec) || (p.extension() != ".h" && p.extension() != ".hpp")) continue;
    std::ifstream in(p);
    std::string line;
    out += "{\"path\":";
    append_json_string(out, p.string());
    out += ",\"status\":\"modified\",\"rows\":[";
    for (int n = 1; std::getline(in, line) && out.size() < kReplyBytes; ++n, ++row) {
      const char* kind = row % 7 == 0 ? "del" : row % 5 == 0 ? "add" : "ctx";
      out += "{\"k\":\"";
      out += kind;
      out += "\",\"o\":" + std::to_string(n) + ",\"n\":" + std::to_string(n + 3) + ",\"t\":";
      append_json_string(out, line);
      out += "},";
    }
    out += "{}]},";
  }
  out += "{}]}";
  return out;
}

struct Result {
  std::size_t bytes;
  double ms;      // wall time
  double cpu_ms;  // this thread's processor time: what the reply costs on a busy machine too
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Result measure(ContentCoding coding, const std::string& data, int quality) {
  std::vector<double> wall, cpu;
  std::size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    bytes = qm::api::web::compress(coding, data, quality).size();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {bytes, wall[kRuns / 2], cpu[kRuns / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/usr/include";
  const std::string data = diff_reply(folder);
  if (data.size() < kReplyBytes / 2) {
    std::fprintf(stderr, "only %zu bytes of source text under %s\n", data.size(), folder.c_str());
    return 1;
  }
  std::printf("diff reply: %zu bytes, median of %d runs\n\n", data.size(), kRuns);
  std::printf("%-12s %12s %8s %10s %10s\n", "coding", "bytes", "ratio", "wall ms", "cpu ms");

  const Result gzip = measure(ContentCoding::Gzip, data, 0);
  std::printf("%-12s %12zu %7.2f%% %10.1f %10.1f\n", "gzip -6", gzip.bytes,
              100.0 * gzip.bytes / data.size(), gzip.ms, gzip.cpu_ms);

  int chosen = 0;
  for (int q : {1, 2, 3, 4, 5, 6, 7, 9}) {
    const Result r = measure(ContentCoding::Brotli, data, q);
    std::printf("br q%-8d %12zu %7.2f%% %10.1f %10.1f\n", q, r.bytes, 100.0 * r.bytes / data.size(),
                r.ms, r.cpu_ms);
    if (r.cpu_ms <= 100.0 && r.bytes < gzip.bytes) chosen = q;
  }
  // Quality 11 is measured on one tenth of the reply only: on all of it it takes
  // many seconds, which is the point.
  const std::string tenth = data.substr(0, data.size() / 10);
  const Result q11 = measure(ContentCoding::Brotli, tenth, 11);
  std::printf("br q11 (1 MB) %11zu %8s %10.1f %10.1f  (x10 for the whole reply)\n", q11.bytes, "-",
              q11.ms, q11.cpu_ms);

  std::printf("\nhighest quality under 100 ms and smaller than gzip: %d (in use: %d)\n", chosen,
              qm::api::web::kBrotliQuality);
  return 0;
}

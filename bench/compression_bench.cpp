// Response compression levels, measured on the two kinds of reply that matter:
// a 10 MB diff reply (the largest JSON the server sends) and a 200 KB minified
// script (a front-end bundle). Dynamic replies are compressed per request, so
// the levels in use must make brotli both smaller and faster than gzip on both;
// files are compressed as they are sent, 64 KiB at a time, so the streamed
// encoders' speed and memory per download are shown; front-end files are
// compressed once at the highest levels and kept, so their one-time cost is too.
//
// The diff reply is built like the rows of a real diff: JSON rows whose text is
// real source lines, taken from the C and C++ headers under a folder, so the
// input has the entropy of code rather than of a repeated sample. The script is
// made of real minified scripts (the ones Debian's libjs-jquery and npm ship by
// default), cut to 200 KB.
//
// Timings are the fastest of several runs taken in turns, as the machine may be
// shared; processor time is the figure to compare.
//
//   compression_bench [source-folder [minified.js ...]]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/body_stream.h"
#include "web/compression.h"

namespace {

namespace fs = std::filesystem;
using qm::web::CompressionLevel;
using qm::web::ContentCoding;

constexpr std::size_t kReplyBytes = 10u << 20;
constexpr std::size_t kScriptBytes = 200u << 10;
constexpr int kRuns = 7;

void append_json_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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

// Real minified scripts, joined as a bundler would, cut to kScriptBytes.
std::string minified_script(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out += ";\n";
    if (out.size() >= kScriptBytes) break;
  }
  if (out.size() > kScriptBytes) out.resize(kScriptBytes);
  return out;
}

struct Result {
  // The fastest of the runs: on a shared machine, the one least disturbed.
  std::size_t bytes = 0;
  double ms = 1e300;      // wall time
  double cpu_ms = 1e300;  // this thread's processor time: what a reply costs on a busy machine too
  std::size_t peak_heap = 0;   // streamed only: above what was in use before the stream began
  double longest_pull_ms = 0;  // streamed only: one pull runs on an event-loop thread
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The data in 64 KiB pieces, as a file is read.
class PieceSource final : public qm::http::BodySource {
 public:
  explicit PieceSource(const std::string& data) : data_(data) {}
  std::optional<std::uint64_t> length() const override { return data_.size(); }
  std::string_view next() override {
    const std::size_t n = std::min<std::size_t>(64 * 1024, data_.size() - offset_);
    std::string_view piece(data_.data() + offset_, n);
    offset_ += n;
    return piece;
  }

 private:
  const std::string& data_;
  std::size_t offset_ = 0;
};

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// One way of compressing, measured on one input.
struct Candidate {
  std::string name;
  ContentCoding coding;
  CompressionLevel level;
  bool streamed = false;  // through compressing_source, in 64 KiB pieces
  Result result;

  void run_once(const std::string& data) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    std::size_t bytes = 0;
    if (streamed) {
      const std::size_t before = heap_in_use();
      auto source =
          qm::web::compressing_source(coding, std::make_shared<PieceSource>(data), level);
      while (true) {
        const double pull_start = thread_cpu_ms();
        const std::string_view piece = source->next();
        result.longest_pull_ms = std::max(result.longest_pull_ms, thread_cpu_ms() - pull_start);
        if (piece.empty()) break;
        bytes += piece.size();
        result.peak_heap = std::max(result.peak_heap, heap_in_use() - before);
      }
    } else {
      bytes = qm::web::compress(coding, data, level).size();
    }
    const double cpu = thread_cpu_ms() - cpu_start;
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.bytes = bytes;
    result.cpu_ms = std::min(result.cpu_ms, cpu);
    result.ms = std::min(result.ms, wall);
  }
};

// Runs the candidates in turns, one run each per round, so that a change in the
// machine's load falls on all of them alike.
void measure(std::vector<Candidate>& candidates, const std::string& data, int runs = kRuns) {
  for (int i = 0; i < runs; ++i) {
    for (auto& c : candidates) c.run_once(data);
  }
}

void print_header() {
  std::printf("  %-12s %10s %8s %9s %9s\n", "coding", "bytes", "ratio", "wall ms", "cpu ms");
}

void print_row(const Candidate& c, std::size_t input) {
  std::printf("  %-12s %10zu %7.2f%% %9.1f %9.1f", c.name.c_str(), c.result.bytes,
              100.0 * static_cast<double>(c.result.bytes) / static_cast<double>(input), c.result.ms,
              c.result.cpu_ms);
  if (c.streamed) {
    std::printf("   peak heap %zu KiB, longest pull %.1f ms", c.result.peak_heap / 1024,
                c.result.longest_pull_ms);
  }
  std::printf("\n");
}

std::string gzip_name(int level) { return "gzip -" + std::to_string(level); }
std::string brotli_name(int quality, int window) {
  return "br q" + std::to_string(quality) + " w" + std::to_string(window);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/usr/include";
  std::vector<fs::path> scripts;
  for (int i = 2; i < argc; ++i) scripts.emplace_back(argv[i]);
  if (scripts.empty()) {
    scripts = {"/usr/share/javascript/jquery/jquery.min.js",
               "/usr/lib/node_modules/npm/node_modules/tar/dist/commonjs/index.min.js",
               "/usr/lib/node_modules/npm/node_modules/glob/dist/commonjs/index.min.js",
               "/usr/lib/node_modules/npm/node_modules/tar/dist/esm/index.min.js"};
  }

  struct Input {
    const char* name;
    std::string data;
    std::vector<Candidate> candidates;
  };
  std::vector<Input> inputs;
  inputs.push_back({"diff reply", diff_reply(folder), {}});
  inputs.push_back({"minified script", minified_script(scripts), {}});
  if (inputs[0].data.size() < kReplyBytes / 2) {
    std::fprintf(stderr, "only %zu bytes of source text under %s\n", inputs[0].data.size(),
                 folder.c_str());
    return 1;
  }
  if (inputs[1].data.size() < kScriptBytes / 2) {
    std::fprintf(stderr, "only %zu bytes of minified script; name some as arguments\n",
                 inputs[1].data.size());
    return 1;
  }

  const CompressionLevel in_use = qm::web::kDynamicLevel;
  const std::vector<int> zlib_levels = {1, 4, 5, 6, 9};
  const std::vector<int> qualities = {1, 2, 3, 4, 5, 6, 7};
  for (auto& in : inputs) {
    auto& cs = in.candidates;
    for (int level : zlib_levels) {
      cs.push_back({gzip_name(level), ContentCoding::Gzip, {0, 0, level}});
    }
    for (int q : qualities) {
      cs.push_back({brotli_name(q, in_use.brotli_window),
                    ContentCoding::Brotli,
                    {q, in_use.brotli_window, 0}});
    }
    // The window in use against a smaller and a larger one.
    for (int w : {18, 22}) {
      cs.push_back({brotli_name(in_use.brotli_quality, w),
                    ContentCoding::Brotli,
                    {in_use.brotli_quality, w, 0}});
    }
    // Files are compressed as they are sent, 64 KiB at a time.
    const CompressionLevel stream = qm::web::kStreamLevel;
    cs.push_back({"gzip stream", ContentCoding::Gzip, stream, true});
    cs.push_back({"br stream", ContentCoding::Brotli, stream, true});
    measure(cs, in.data);

    std::printf("%s: %zu bytes, fastest of %d interleaved runs\n", in.name, in.data.size(), kRuns);
    print_header();
    for (const auto& c : cs) print_row(c, in.data.size());
    std::printf("\n");
  }

  auto find = [](const Input& in, const std::string& name) -> const Result& {
    for (const auto& c : in.candidates) {
      if (c.name == name) return c.result;
    }
    throw std::logic_error("no candidate " + name);
  };
  // The dynamic levels: against gzip at the level in use, the brotli qualities
  // (at the window in use) that come out smaller and take less processor time
  // on both inputs.
  int chosen = 0;
  for (int q : qualities) {
    bool beats = true;
    for (const auto& in : inputs) {
      const Result& b = find(in, brotli_name(q, in_use.brotli_window));
      const Result& g = find(in, gzip_name(in_use.zlib_level));
      beats = beats && b.bytes < g.bytes && b.cpu_ms < g.cpu_ms;
    }
    std::printf("%s against %s on both inputs: %s\n", brotli_name(q, in_use.brotli_window).c_str(),
                gzip_name(in_use.zlib_level).c_str(), beats ? "smaller and faster" : "no");
    if (beats && chosen == 0) chosen = q;
  }
  for (const auto& in : inputs) {
    const Result& b = find(in, "br stream");
    const Result& g = find(in, "gzip stream");
    std::printf("streamed, on the %s: br %s\n", in.name,
                b.bytes < g.bytes && b.cpu_ms < g.cpu_ms ? "smaller and faster than gzip" : "no");
  }
  std::printf("lowest brotli quality that beats %s on both: %d (in use: %s, %s)\n\n",
              gzip_name(in_use.zlib_level).c_str(), chosen,
              brotli_name(in_use.brotli_quality, in_use.brotli_window).c_str(),
              gzip_name(in_use.zlib_level).c_str());

  // Front-end files: made once at the highest levels, then served from memory.
  const CompressionLevel top = qm::web::kStaticLevel;
  std::vector<Candidate> once = {
      {gzip_name(top.zlib_level), ContentCoding::Gzip, top},
      {"br q" + std::to_string(top.brotli_quality), ContentCoding::Brotli, top}};
  measure(once, inputs[1].data, 3);
  std::printf("front-end script, compressed once and kept:\n");
  print_header();
  for (const auto& c : once) print_row(c, inputs[1].data.size());
  return 0;
}

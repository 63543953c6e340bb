// The problem report with three images as large as a report takes: how long
// attaching and sending them takes, how large the request is, and the longest
// time the main loop went without running (a 2 ms tick measures it), against
// a plain POST of the same body by curl to the same local site.
//
//   report_upload_bench [FOLDER]   (images are made in FOLDER, default a temp folder)
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/report/report_problem.h"
#include "core/report/report_site.h"
#include "core/settings/settings_store.h"
#include "gtk/glib_executor.h"
#include "gtk/pixbuf_codec.h"
#include "gtk/soup_report_uploader.h"

namespace fs = std::filesystem;
using namespace qm::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// A site that reads each request whole and answers 201 with an id.
class Site {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  Site() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Site() {
    // The flag is set before the shutdown, which wakes a blocked accept; the loop then sees it and
    // ends. Without the shutdown the join could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t lastBody() const { return lastBody_; }

 private:
  // Serves one connection at a time on its own thread, so the reading does not load the main loop
  // being measured.
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buffer[1 << 16];
      // The length of the whole request, header and body together; npos until the header has
      // arrived in full.
      std::size_t want = std::string::npos;
      for (;;) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        const auto head = data.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
          std::string lower = data.substr(0, head);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto at = lower.find("content-length:");
          // With the blank line found at 100 and a length of 500, want is 100 + 4 + 500 = 604. The
          // name searched for has 15 characters, and a request without it counts as having no
          // body.
          want = head + 4 + (at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15)));
        }
        if (want != std::string::npos && data.size() >= want) break;
      }
      lastBody_ = want == std::string::npos ? 0 : want;
      const std::string reply =
          "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
          "Connection: close\r\n\r\n{\"id\":\"R-1\"}";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the server thread writes it while the main thread reads it.
  std::atomic<std::size_t> lastBody_{0};
  std::thread thread_;
};

// A noise picture of w × h pixels as PNG.
void writeNoise(const fs::path& file, int w, int h, unsigned seed) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  // Noise hardly compresses, so the PNG stays near its raw size of w × h × 3 bytes. A fixed seed
  // gives the same picture on every run.
  std::mt19937 random(seed);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; ++y) {
    // Rows may be padded, so each one starts at y * stride and not at y * w * 3.
    for (int x = 0; x < w * 3; ++x) pixels[y * stride + x] = static_cast<guchar>(random() >> 24);
  }
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// Holds the time of the last tick and the longest gap between two ticks.
struct Stall {
  Clock::time_point last = Clock::now();
  Clock::duration longest{0};
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the main loop on the calling thread until the task is done. Each iteration blocks until
// some source is ready, and the tick set in runCase keeps waking it.
template <class T>
T await(Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return *task.result();
  }
}

void runCase(const char* name, const std::vector<fs::path>& files, const fs::path& folder) {
  // The site, store, codec and uploader are declared before the report, which holds pointers to
  // some of them, so they are destroyed after it.
  Site site;
  auto executor = GlibExecutor::create();
  SettingsStore store(folder, "bench-settings");
  PixbufCodec codec;
  SoupReportUploader uploader;
  ReportProblem::Setup s;
  s.executor = executor;
  s.codec = &codec;
  s.uploader = &uploader;
  s.store = &store;
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  s.siteUrl = [base] { return std::optional<std::string>(base); };
  s.recentLog = [] { return std::string(); };
  s.appText = reportAppText("bench", "0");
  s.osText = "6.1.0";
  s.userAgent = reportUserAgent("bench");
  ReportProblem report(std::move(s));
  report.setNote("three large images");

  Stall stall;
  // The tick runs only when the main loop is free, so a gap shows how long something held it.
  // Ticks at 10 ms and 75 ms give a gap of 65 ms, the timer's own 2 ms included.
  const guint tick = g_timeout_add(2, +[](gpointer data) -> gboolean {
    auto* st = static_cast<Stall*>(data);
    const auto now = Clock::now();
    st->longest = std::max(st->longest, now - st->last);
    st->last = now;
    return G_SOURCE_CONTINUE;
  }, &stall);

  const auto start = Clock::now();
  for (const auto& f : files) {
    auto adding = spawn(executor, report.addFile(f));
    // A file that is refused is named, and the case goes on with the others.
    if (!await(adding)) std::printf("  %s: not attached\n", f.c_str());
  }
  const auto added = Clock::now();
  const auto attachStall = stall.longest;
  // Starts a new maximum for the sending. The last tick's time stays, so a block still under way
  // here counts towards the sending.
  stall.longest = Clock::duration{0};
  std::size_t bytes = 0;
  for (const auto& a : report.images()) bytes += a.data.size();
  auto sending = spawn(executor, report.send());
  await(sending);
  const auto sent = Clock::now();
  // The timer points at the local stall, so it has to go before this function returns; the next
  // case runs the same main context.
  g_source_remove(tick);

  // The same body posted by curl, for comparison.
  const auto buildStart = Clock::now();
  // The boundary must equal the one in curl's Content-Type below, or the parts could not be told
  // apart.
  const UploadRequest request = report.request(base, "quillmere-BENCH");
  std::printf("  building the request body alone: %.0f ms\n", ms(Clock::now() - buildStart));
  const fs::path body = folder / "body.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(body, std::ios::binary) << request.body;
  // The empty Expect header stops curl from waiting for a 100 Continue, which the site never
  // sends.
  const std::string curl = "curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: multipart/form-data; boundary=quillmere-BENCH' "
                           "--data-binary @" + body.string() + " " + base + "/api/report";
  const auto curlStart = Clock::now();
  // The time measured includes starting the shell and curl itself.
  const int rc = std::system(curl.c_str());
  const auto curlEnd = Clock::now();

  std::printf("%s\n  images attached: %zu (types", name, report.images().size());
  for (const auto& a : report.images()) std::printf(" %s", a.type.c_str());
  std::printf("), image bytes %zu, request body %zu bytes\n", bytes, site.lastBody());
  std::printf("  attach %.0f ms, send %.0f ms (%s), curl POST of the same body %.0f ms%s\n",
              ms(added - start), ms(sent - added), report.phase().describe().c_str(),
              ms(curlEnd - curlStart), rc == 0 ? "" : " (curl failed)");
  std::printf("  longest main-loop stall: attaching %.1f ms, sending %.1f ms (target under 100 ms)\n",
              ms(attachStall), ms(stall.longest));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "report_upload_bench";
  fs::create_directories(folder);
  // PNG files just under the limit (kept as they are): 1670 × 1670 RGB noise.
  std::vector<fs::path> kept, large;
  for (unsigned i = 0; i < 3; ++i) {
    kept.push_back(folder / ("kept-" + std::to_string(i) + ".png"));
    // Raw pixels take 1670 × 1670 × 3 = 8,366,700 bytes, a little under the 8,388,608 of 8 MiB.
    writeNoise(kept.back(), 1670, 1670, i);
    large.push_back(folder / ("large-" + std::to_string(i) + ".png"));
    // Raw pixels take 2560 × 1600 × 3 = 12,288,000 bytes, well over 8 MiB. Seeds from 10 up keep
    // these pictures apart from the kept ones.
    writeNoise(large.back(), 2560, 1600, 10 + i);
  }
  for (const auto& f : kept) std::printf("%s: %ju bytes\n", f.c_str(), static_cast<std::uintmax_t>(fs::file_size(f)));
  runCase("three PNG files under 8 MiB, sent as they are", kept, folder);
  runCase("three 2560x1600 noise PNGs over 8 MiB, re-encoded", large, folder);
  // Removes the folder with everything in it, also one named on the command line, so FOLDER should
  // hold nothing else.
  fs::remove_all(folder);
  return 0;
}

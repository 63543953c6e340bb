// Times settings writes: each one a locked re-read, a temporary file with its
// fsync, a rename and the folder's fsync. Usage: settings_write_bench [folder] [count]
// (default: a fresh folder under /tmp, 1000 writes). Prints p50, p99 and max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/settings_store.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using qm::desktop::SettingsStore;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-settings-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  fs::remove_all(dir);
  SettingsStore store(dir, "settings");
  // A file of realistic size: the eight settings and a few keys of other parts.
  store.set("codeRoot", std::string("/home/someone/Code"));
  store.set("extraEnvironment", std::string("NO_COLOR=1\nVELDMARK_POLL_INTERVAL_MS=1000\n"));
  store.set("openTabs", std::string(400, 'x'));

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    store.set("pageZoom", 1.0 + i % 10 / 10.0);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf("settings writes: %d to %s\n  p50 %.0f us  p99 %.0f us  max %.0f us\n", count,
              store.file().c_str(), at(0.50), at(0.99), micros.back());
  fs::remove_all(dir);
  return 0;
}

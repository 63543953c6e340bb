#pragma once
// Adding a repository to a benchmark's server and waiting for its code index.
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/bench_http.h"

namespace qm::bench {

// Polls the index status of `slug` every `poll` until its first fill is done
// with every listed file indexed (also when an earlier run of the server did it).
inline void wait_indexed(testing::HttpConnection& client, const std::string& slug,
                         std::chrono::milliseconds poll) {
  for (;;) {
    const auto reply = client.request("GET", "/api/r/" + slug + "/index");
    if (reply.status == 200) {
      const auto s = nlohmann::json::parse(reply.body);
      if (s.value("first_scan_done", false) && s.value("files_total", 0) > 0 &&
          s["files_indexed"] == s["files_total"]) {
        return;
      }
    }
    std::this_thread::sleep_for(poll);
  }
}

// Adds the code folder's `rel_path` (its slug the same) over POST /api/repos,
// then waits as above.
inline void add_and_wait_indexed(testing::HttpConnection& client, const std::string& rel_path,
                                 std::chrono::milliseconds poll) {
  const auto added =
      client.request("POST", "/api/repos", nlohmann::json{{"rel_path", rel_path}}.dump());
  if (added.status != 200) throw std::runtime_error("add failed: " + added.body);
  wait_indexed(client, rel_path, poll);
}

}  // namespace qm::bench

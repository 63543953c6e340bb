#pragma once
// The repository every view endpoint test reads, served over real HTTP: main
// has a.txt (20 lines) and README.md; feature rewrites lines 10-12 and adds
// b.py; main then gets one more commit. Fixed dates, null global config, TZ=UTC.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "support/git_recorder.h"

namespace qm::testing {

using nlohmann::json;

inline constexpr const char* kImmutable = "private, max-age=31536000, immutable";

inline std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The top-level keys of a JSON object text, in the order written.
inline std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(body);
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

inline bool has_arg(const GitCall& call, const std::string& arg) {
  return std::find(call.args.begin(), call.args.end(), arg) != call.args.end();
}

class ViewFixture : public RepoWritesTest {
 protected:
  explicit ViewFixture(std::function<void(Config&)> adjust = nullptr)
      : RepoWritesTest(true, std::move(adjust)) {}

  void SetUp() override {
    repo_.write("a.txt", numbered_lines(1, 20));
    repo_.write("README.md", "hello\n");
    root_ = repo_.commit_all("first");
    repo_.git("checkout -q -b feature");
    repo_.write("a.txt", numbered_lines(1, 9) + "ten\neleven\ntwelve\n" + numbered_lines(13, 20));
    repo_.write("b.py", "x = 1\ny = 2\n");
    feature_ = repo_.commit_all("feature");
    repo_.git("checkout -q main");
    repo_.write("README.md", "hello again\n");
    main_ = repo_.commit_all("main moves");
    ASSERT_EQ(add("v"), "v");
    ASSERT_TRUE(becomes_ready("v"));
  }

  HttpReply get(const std::string& query, const std::string& slug = "v") {
    return call("GET", "/api/r/" + slug + "/diff?" + query);
  }
  json get_json(const std::string& query) {
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json::object();
  }
  static std::string cache_control(const HttpReply& r) {
    return r.header("cache-control").value_or("(none)");
  }

  GitRepo repo_{code() / "v"};
  std::string root_, feature_, main_;
};

}  // namespace qm::testing

// The view endpoints together, over real HTTP with a recording git first on
// PATH: one git run shared by the diff, rows and preview of a view and by the
// rows and blob of a file, the order of their first refusals, error replies
// never kept by browsers nor by the caches, and clients that leave while a
// computation runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/view_fixture.h"
#include "support/exec_fake_programs.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::has_arg;

std::size_t count_calls(const std::vector<testing::GitCall>& calls,
                        std::initializer_list<const char*> args) {
  std::size_t n = 0;
  for (const testing::GitCall& call : calls) {
    bool all = true;
    for (const char* arg : args) all = all && has_arg(call, arg);
    if (all) ++n;
  }
  return n;
}

class ViewEndpoints : public testing::ViewFixture {
 protected:
  using ViewFixture::ViewFixture;

  std::uint64_t blocking_inflight() {
    const auto reply = call("GET", "/api/health");
    return json::parse(reply.body).at("blocking_inflight").get<std::uint64_t>();
  }
  std::uint16_t port() const { return s_.port(); }
};

TEST_F(ViewEndpoints, OneViewOneDiffRunOneFileOneRead) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const json diff = get_json("kind=branch&key=feature");
  const std::string head = diff["head"], base = diff["base"];
  const auto rows =
      call("GET", "/api/r/v/rows?kind=branch&path=a.txt&head=" + head + "&base=" + base);
  EXPECT_EQ(rows.status, 200) << rows.body;
  const auto preview =
      call("GET", "/api/r/v/preview?kind=branch&key=feature&path=a.txt&from=11&to=11");
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(count_calls(recorder.calls(), {"diff", "-U3"}), 1u);

  const std::size_t before_rows = recorder.calls().size();
  const auto tree_rows = call("GET", "/api/r/v/rows?kind=tree&path=README.md&head=" + main_);
  EXPECT_EQ(tree_rows.status, 200) << tree_rows.body;
  const auto blob = call("GET", "/api/r/v/blob?path=README.md&ref=" + main_);
  EXPECT_EQ(blob.status, 200) << blob.body;
  EXPECT_EQ(json::parse(blob.body)["content"], "hello again\n");
  const std::vector<testing::GitCall> calls = recorder.calls();
  EXPECT_EQ(count_calls({calls.begin() + static_cast<long>(before_rows), calls.end()},
                        {"cat-file", "blob"}),
            1u);
}

TEST_F(ViewEndpoints, FirstRefusalsOnAnUnknownRepository) {
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/diff?kind=bad", 400},
      {"/preview?kind=branch&path=a.txt&from=5&to=4", 400},
      {"/commit/preview?sha=xyz", 400},
      {"/blob?path=a.txt&ref=xyz", 404},
      {"/rows?kind=bad&path=a.txt", 404},
      {"/rows/full?kind=bad&path=a.txt", 404},
  };
  for (const Case& c : cases) {
    const auto reply = call("GET", "/api/r/nope" + c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << c.target;
  }
}

// A value the option check keeps from git can never succeed on a retry: every
// route answers it alike, 400 naming the value, and git never starts.
TEST_F(ViewEndpoints, ARefusedArgumentIsTheClientsMistake) {
  const std::string refused =
      R"({"detail":"refusing to pass \"-x\" to git: a value that begins with '-' is an option, )"
      R"(not a revision","kind":"bad_request"})";
  const std::string targets[] = {
      "/rows/full?kind=commit&path=-x&head=" + feature_,
      "/rows/full?kind=branch&path=-x&head=" + feature_ + "&base=" + root_,
      "/rows/full?kind=working&path=-x",
  };
  for (const std::string& target : targets) {
    const auto reply = call("GET", "/api/r/v" + target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, refused) << target;
  }
}

TEST_F(ViewEndpoints, ErrorsAreNeverKept) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const std::string missing(40, 'e');
  // Ids that name fixed commits, or none at all: only the outcome decides.
  const std::string targets[] = {
      "/diff?kind=commit&key=" + missing,
      "/diff?kind=tree&key=" + missing,
      "/rows?kind=commit&path=a.txt&head=" + missing,
      "/rows?kind=commit&path=nofile&head=" + feature_,
      "/rows?kind=tree&path=nofile&head=" + feature_,
      "/rows/full?kind=commit&path=nofile&head=" + feature_,
      "/blob?path=nofile&ref=" + feature_,
      "/preview?kind=commit&key=" + feature_ + "&path=nofile&from=1&to=1",
      "/preview?kind=tree&key=" + feature_ + "&path=a.txt&from=30&to=30",
      "/commit/preview?sha=" + missing,
  };
  for (const std::string& target : targets) {
    const auto reply = call("GET", "/api/r/v" + target);
    EXPECT_GE(reply.status, 400) << target << ": " << reply.body;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << target;
  }
  // A failed load is computed again by the next request.
  const std::size_t shows = count_calls(recorder.calls(), {"show", "-U3"});
  EXPECT_EQ(call("GET", "/api/r/v/commit/preview?sha=" + missing).status, 404);
  EXPECT_EQ(count_calls(recorder.calls(), {"show", "-U3"}), shows + 1);
  EXPECT_FALSE(repo_of("v")->commit_cache.contains(missing));
}

TEST_F(ViewEndpoints, ClientsThatLeaveAComputation) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  recorder.hold_calls_with("-U3");
  const std::string request =
      testing::request_text("GET", "/api/r/v/diff?kind=commit&key=" + feature_);
  const auto& cache = repo_of("v")->commit_cache;

  testing::HttpConnection computing(port());
  computing.send(request);
  ASSERT_TRUE(testing::eventually([&] { return recorder.held() == 1; }));
  testing::HttpConnection waiting(port());
  waiting.send(request);
  ASSERT_TRUE(testing::eventually([&] { return cache.stats().misses == 2; }));
  EXPECT_EQ(blocking_inflight(), 2u);

  // The waiter's job ends while the computation it waited for still runs.
  waiting.close();
  EXPECT_TRUE(testing::eventually([&] { return blocking_inflight() == 1; }));
  EXPECT_FALSE(cache.contains(feature_));

  // The computing client leaves too: the server answers it and stops waiting,
  // yet the computation goes on for the cache.
  computing.shutdown_send();
  EXPECT_TRUE(computing.read_until_close().has_value());
  recorder.release();
  EXPECT_TRUE(testing::eventually([&] { return cache.contains(feature_); }));
  EXPECT_TRUE(testing::eventually([&] { return blocking_inflight() == 0; }));

  const std::size_t before = recorder.started();
  const json again = get_json("kind=commit&key=" + feature_);
  EXPECT_EQ(again["head"], feature_);
  EXPECT_EQ(recorder.started(), before);
}

class ViewEndpointsUncached : public ViewEndpoints {
 protected:
  ViewEndpointsUncached() : ViewEndpoints([](Config& c) { c.diff_cache_bytes = 0; }) {}
};

TEST_F(ViewEndpointsUncached, EveryRequestComputesYetConcurrentOnesShare) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const std::string query = "kind=commit&key=" + feature_;
  const std::string first = get(query).body;
  EXPECT_EQ(get(query).body, first);
  EXPECT_EQ(count_calls(recorder.calls(), {"show", "-U3"}), 2u);

  recorder.hold_calls_with("-U3");
  const auto& cache = repo_of("v")->commit_cache;
  const std::uint64_t misses = cache.stats().misses;
  const std::string request = testing::request_text("GET", "/api/r/v/diff?" + query);
  testing::HttpConnection a(port()), b(port());
  a.send(request);
  b.send(request);
  ASSERT_TRUE(testing::eventually([&] { return recorder.held() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return cache.stats().misses == misses + 2; }));
  recorder.release();
  EXPECT_EQ(a.read_reply().body, first);
  EXPECT_EQ(b.read_reply().body, first);
  EXPECT_EQ(count_calls(recorder.calls(), {"show", "-U3"}), 3u);
  const cache::CacheStats stats = cache.stats();
  EXPECT_EQ(stats.budget, 0u);
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.hits, 0u);
}

}  // namespace
}  // namespace qm::api

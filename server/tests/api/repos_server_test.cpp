// The repository list of the real server binary, fresh from start-up: the
// local source row rewritten to the code root, nothing watched, default limits.
#include <gtest/gtest.h>

#include <string>

#include "http/test_server.h"
#include "support/server_process.h"

namespace qm::api {
namespace {

TEST(RepoListOfAFreshServer, IsExactlyTheEmptyListWithTheLocalSource) {
  testing::ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string r = server.code_root().string();
  // Shown as it is: a temporary folder is neither under /Users/ nor /home/.
  ASSERT_FALSE(r.starts_with("/Users/") || r.starts_with("/home/")) << r;

  const auto reply = testing::exchange(server.port(), testing::request_text("GET", "/api/repos"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.body,
            R"({"repos":[],"code_root":")" + r +
                R"(","sources":[{"id":1,"kind":"local","label":"Local","ssh_host":null,"root":")" +
                r +
                R"(","status":"online","stale":false,"last_connected_at":null,"last_error":null}],)"
                R"("version":"2.0.0","index_limits":{"enabled":true,"max_files":200000,)"
                R"("budget_bytes":536870912,"max_file_bytes":1048576}})");
}

}  // namespace
}  // namespace qm::api

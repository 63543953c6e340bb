#pragma once
// The base of the repository endpoint tests: the one API fixture
// (api/api_server.h), watching real git checkouts with the real watch registry
// and supervisor, under the names those tests use.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "support/git_fixture.h"

namespace qm::testing {

class RepoWritesTest : public ::testing::Test {
 protected:
  explicit RepoWritesTest(bool native = true, std::function<void(Config&)> adjust = nullptr)
      : s_(ApiServer::Options{.native = native, .configure = std::move(adjust)}) {}

  std::shared_ptr<state::AppState> state() const { return s_.state(); }
  std::filesystem::path code() const { return s_.code(); }

  HttpReply call(const std::string& method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt) {
    return s_.call(method, target, body);
  }
  // A body of one string member, escaped as JSON needs.
  static std::string body_of(const std::string& key, const std::string& value) {
    return nlohmann::json{{key, value}}.dump();
  }

  // A committed checkout at code/<rel>.
  GitRepo make_repo(const std::string& rel) {
    GitRepo repo(code() / rel);
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    return repo;
  }
  // Adds code/<rel> over HTTP; fails the test unless it answers 200.
  std::string add(const std::string& rel, const std::optional<std::string>& slug = {}) {
    return s_.watch(rel, slug);
  }
  // The events sent since the last call, as the socket would write them.
  std::vector<std::string> sent_events() { return s_.events(); }

  std::shared_ptr<state::RepoState> repo_of(const std::string& slug) const {
    return s_.repo_of(slug);
  }
  bool becomes_ready(const std::string& slug) const { return s_.becomes_ready(slug); }

  // The value of a scalar query as text ("NULL" for null or no row), through
  // the server's own pool.
  std::string sql_value(const std::string& query) { return s_.pool_value(query); }
  void sql(const std::string& statement) { s_.pool_exec(statement); }

  static constexpr const char* kReposChanged = R"({"type":"repos_changed"})";

  ApiServer s_;
};

}  // namespace qm::testing

/*
 * Checks the list that repo_summaries builds from the watched repositories and the JSON text that
 * write_repo_summary makes of one entry. The list is compared field by field, the JSON as exact
 * text, so a change in key order, spacing or escaping fails the test.
 */
#include "api/repos/repo_summaries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_server.h"

namespace qm::api {
namespace {

TEST(RepoSummaries, OneCopyPerWatchedRepositoryWithItsCurrentAvailability) {
  testing::ApiServer f;
  EXPECT_TRUE(repo_summaries(*f.state()).empty());
  f.add_repo("alpha")->publish_status(state::RepoAvailability::unavailable("moved away"));
  f.add_repo("beta");
  auto list = repo_summaries(*f.state());
  // Sorted so that the checks by index do not depend on the order of the list.
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.slug < b.slug; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].slug, "alpha");
  EXPECT_EQ(list[0].rel_path, "alpha");
  EXPECT_EQ(list[0].source_id, 1);
  EXPECT_EQ(list[0].availability, state::RepoAvailability::unavailable("moved away"));
  // Nothing was published for beta, so it still has its initial state.
  EXPECT_EQ(list[1].availability.state, state::RepoAvailability::State::Starting);
}

// The key order is the contract the front-end and the app read.
TEST(RepoSummaries, JsonFormInKeyOrderWithTheReasonOnlyWhenUnavailable) {
  struct Case {
    state::RepoAvailability availability;
    std::string json;
  };
  // The quotes in the name must come out escaped. The reason key is left out, not null or empty,
  // for the states that have none.
  const Case cases[] = {
      {state::RepoAvailability::starting(),
       R"({"slug":"s","name":"N \"q\"","rel_path":"a/b","source_id":7,)"
       R"("availability":{"state":"starting"}})"},
      {state::RepoAvailability::ready(),
       R"({"slug":"s","name":"N \"q\"","rel_path":"a/b","source_id":7,)"
       R"("availability":{"state":"ready"}})"},
      {state::RepoAvailability::unavailable("no git repository at /x"),
       R"({"slug":"s","name":"N \"q\"","rel_path":"a/b","source_id":7,)"
       R"("availability":{"state":"unavailable","reason":"no git repository at /x"}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_repo_summary(out, {"s", "N \"q\"", "a/b", 7, c.availability});
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace qm::api

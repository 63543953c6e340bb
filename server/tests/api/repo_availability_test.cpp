/*
 * Checks that repo_availability_json gives an empty list when nothing is watched and otherwise one
 * entry per repository, with the status last published.
 */
#include "api/repo_availability.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/app_state_fixture.h"

namespace qm::api {
namespace {

TEST(RepoAvailabilitySummaries, OneCopyPerWatchedRepositoryWithItsCurrentAvailability) {
  testing::AppStateFixture f;
  EXPECT_TRUE(repo_availability_json(*f.state()).empty());
  f.add_repo("alpha")->publish_status(app::RepoAvailability::unavailable("moved away"));
  f.add_repo("beta");
  auto list = repo_availability_json(*f.state());
  // Sorted first, so the test does not depend on the order of the list.
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.slug < b.slug; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].slug, "alpha");
  EXPECT_EQ(list[0].rel_path, "alpha");
  EXPECT_EQ(list[0].source_id, 1);
  EXPECT_EQ(list[0].availability, app::RepoAvailability::unavailable("moved away"));
  // No status was published for beta, so it keeps its initial one.
  EXPECT_EQ(list[1].availability.state, app::RepoAvailability::State::Starting);
}

}  // namespace
}  // namespace qm::api

/*
 * Runs choose_slug over a table of wanted names and taken slugs. A requested slug comes first and
 * gives a conflict if it cannot be had; next comes the slug the folder already has; otherwise the
 * display name is tried, then the name with its source label, then that with a counter. The taken
 * slugs reach the search through a callback, which also records the questions asked so that their
 * number can be bounded.
 */
#include "repos/slug_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qm::repos {
namespace {

struct Case {
  const char* what;
  // Filled by position in the rows: requested slug, the folder's own slug, display name, source
  // label.
  SlugWanted wanted;
  std::set<std::string> taken;  // slugs held by other folders' rows
  std::string slug;             // the choice, or the slug quoted by the conflict
  bool conflict = false;
};

TEST(ChooseSlug, Table) {
  const SlugWanted api{std::nullopt, std::nullopt, "api", "Local"};
  // The display name stays "api", so a search that ignored the request and fell back to the name
  // would show up in the result.
  auto requested = [](const char* slug) {
    return SlugWanted{std::string(slug), std::nullopt, "api", "Local"};
  };
  auto existing = [](const char* slug) {
    return SlugWanted{std::nullopt, std::string(slug), "api", "Local"};
  };
  // The gap row traced: api and api-local are taken, api-local-2 is free, so the search ends there
  // and never reaches api-local-3.
  const std::vector<Case> cases = {
      {"a free name", api, {}, "api"},
      {"a taken name gets the source label", api, {"api"}, "api-local"},
      {"then a counter from 2", api, {"api", "api-local"}, "api-local-2"},
      {"counting on", api, {"api", "api-local", "api-local-2"}, "api-local-3"},
      {"a gap is filled", api, {"api", "api-local", "api-local-3"}, "api-local-2"},
      {"another source's label",
       {std::nullopt, std::nullopt, "api", "Dev Box"},
       {"api"},
       "api-dev-box"},
      {"a display name that slugifies",
       {std::nullopt, std::nullopt, "My Repo!", "Local"},
       {},
       "my-repo"},
      {"a requested slug is slugified", requested("My Repo!"), {}, "my-repo"},
      {"a requested slug beats the folder's own", {"new", "old", "api", "Local"}, {}, "new"},
      {"a requested slug taken elsewhere", requested("api"), {"api"}, "api", true},
      {"nothing left of a request is repo", requested("!!!"), {"repo"}, "repo", true},
      {"a re-add keeps the folder's own slug", existing("team-api"), {"api"}, "team-api"},
      {"browse is never chosen for a name",
       {std::nullopt, std::nullopt, "browse", "Local"},
       {},
       "browse-local"},
      {"nor requested", requested("Browse"), {}, "browse", true},
      {"but a folder that had it keeps it", existing("browse"), {}, "browse"},
      {"and counted past",
       {std::nullopt, std::nullopt, "browse", "Local"},
       {"browse-local"},
       "browse-local-2"},
      {"requesting the folder's own slug again", {"api", "api", "api", "Local"}, {}, "api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each taken slug may be asked about once, plus the free one that ends the search. With
    // "browse" wanted and browse-local taken the limit is two, used up by browse-local and
    // browse-local-2, so "browse" must be ruled out without asking.
    std::vector<std::string> asked;
    auto taken = [&](std::string_view slug) {
      asked.emplace_back(slug);
      return c.taken.contains(std::string(slug));
    };
    const auto choice = choose_slug(c.wanted, taken);
    if (c.conflict) {
      // Asserted first because std::get throws on the wrong alternative; a failure here ends the
      // whole table.
      ASSERT_TRUE(std::holds_alternative<SlugInUse>(choice));
      EXPECT_EQ(std::get<SlugInUse>(choice).slug, c.slug);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(choice));
      EXPECT_EQ(std::get<std::string>(choice), c.slug);
      EXPECT_FALSE(c.taken.contains(std::get<std::string>(choice)));
    }
    // The search stops at the first free candidate.
    EXPECT_LE(asked.size(), c.taken.size() + 1);
  }
}

}  // namespace
}  // namespace qm::repos

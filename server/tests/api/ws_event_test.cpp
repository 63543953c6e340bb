/*
 * Pins the JSON text that encode_event produces for change events. A table pairs an event with the
 * full string expected for it, and one loop encodes and compares them. Since whole strings are
 * compared, key order, spacing and the choice between null and a left-out key are all part of what
 * clients are promised here.
 */
#include "api/ws/ws_event.h"

#include <gtest/gtest.h>

namespace qm::api::ws {
namespace {

using E = events::ChangeEvent;

// Absent values follow two rules. An operation without a message drops the "message" key
// altogether, while an absent operation, branch or described flag is written as null. A false flag
// stays false and is not merged with null.
TEST(EncodeEvent, EveryVariantIsWrittenByteExact) {
  // Filled before the table, because a row takes it as its payload. The archive section's position
  // of -1 must come out as a plain negative number. The later row with a default state shows the
  // empty forms: revision 0, [] for sections and {} for memberships.
  events::SectionsState sections;
  sections.revision = 3;
  sections.sections = {{"s1", "Review", "custom", 0}, {"arch", "Archive", "archive", -1}};
  sections.memberships = {{"feature/x", "s1"}};

  struct Case {
    E event;
    std::string json;
  };
  const Case cases[] = {
      {E::Resync{}, R"({"type":"resync"})"},
      {E::Changed{"demo", {"refs/heads/main", "HEAD"}},
       R"({"type":"changed","slug":"demo","refs":["refs/heads/main","HEAD"]})"},
      {E::Changed{"demo", {}}, R"({"type":"changed","slug":"demo","refs":[]})"},
      {E::GitOperation{"demo", git::GitOperation{"merge", "Merge in progress", "Merge branch 'x'"}},
       R"({"type":"git_operation","slug":"demo","operation":{"kind":"merge","label":"Merge in progress","message":"Merge branch 'x'"}})"},
      {E::GitOperation{"demo", git::GitOperation{"rebase", "Rebase in progress", {}}},
       R"({"type":"git_operation","slug":"demo","operation":{"kind":"rebase","label":"Rebase in progress"}})"},
      {E::GitOperation{"demo", std::nullopt},
       R"({"type":"git_operation","slug":"demo","operation":null})"},
      {E::ComparisonBaseChanged{"demo", "feature/x"},
       R"({"type":"comparison_base_changed","slug":"demo","branch":"feature/x"})"},
      {E::ComparisonBaseChanged{"demo", std::nullopt},
       R"({"type":"comparison_base_changed","slug":"demo","branch":null})"},
      {E::BranchActivityChanged{"demo", "main", 1700000000123, std::nullopt},
       R"({"type":"branch_activity_changed","slug":"demo","branch":"main","touched_at":1700000000123,"described":null})"},
      {E::BranchActivityChanged{"demo", "main", -5, true},
       R"({"type":"branch_activity_changed","slug":"demo","branch":"main","touched_at":-5,"described":true})"},
      {E::BranchActivityChanged{"demo", "main", 0, false},
       R"({"type":"branch_activity_changed","slug":"demo","branch":"main","touched_at":0,"described":false})"},
      {E::BranchSectionsChanged{"demo", sections},
       R"({"type":"branch_sections_changed","slug":"demo","state":{"revision":3,"sections":[{"id":"s1","name":"Review","kind":"custom","position":0},{"id":"arch","name":"Archive","kind":"archive","position":-1}],"memberships":{"feature/x":"s1"}}})"},
      {E::BranchSectionsChanged{"demo", events::SectionsState{}},
       R"({"type":"branch_sections_changed","slug":"demo","state":{"revision":0,"sections":[],"memberships":{}}})"},
      {E::Indexed{"demo", 4, 120, -1, true},
       R"({"type":"indexed","slug":"demo","generation":4,"files_total":120,"files_indexed":-1,"files_changed":true})"},
      {E::ReposChanged{}, R"({"type":"repos_changed"})"},
      {E::WorkstreamsChanged{}, R"({"type":"workstreams_changed"})"},
      // Escapes: quotation mark, backslash, control characters; the slash and
      // non-ASCII letters go out unchanged.
      {E::Changed{"a\"b\\c", {"refs/heads/t\u00e9st\t\x01/x"}},
       "{\"type\":\"changed\",\"slug\":\"a\\\"b\\\\c\",\"refs\":[\"refs/heads/t\u00e9st\\t\\u0001/"
       "x\"]}"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(encode_event(c.event), c.json);
}

}  // namespace
}  // namespace qm::api::ws

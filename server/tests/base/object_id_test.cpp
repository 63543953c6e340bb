// The two forms of an object id, side by side over one table: every reader of
// ids (ref files, request revisions, cached views, batch reads) takes its
// answer from these.
#include "base/object_id.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::base {
namespace {

TEST(ObjectId, FullIdsAndAbbreviations) {
  struct Case {
    std::string text;
    bool full;
    bool abbreviation;
  };
  const Case cases[] = {
      {"abcdef1", false, true},
      {"ABCDEF0123", false, true},
      {"0123456789", false, true},
      {std::string(39, 'a'), false, true},
      {std::string(40, 'a'), true, true},
      {std::string(40, 'A'), true, true},
      {std::string(20, 'a') + std::string(20, 'F'), true, true},
      {std::string(41, 'a'), false, true},
      {std::string(63, 'f'), false, true},
      {std::string(64, 'F'), true, true},
      {std::string(65, 'a'), false, false},
      {"abcdef", false, false},  // six digits: shorter than git abbreviates
      {"", false, false},
      {"main", false, false},
      {"abcdefg", false, false},
      {"HEAD~1", false, false},
      {"-abcdef1", false, false},
      {"abcdef1 ", false, false},
      {std::string(39, 'a') + "g", false, false},
      {std::string(39, 'a') + " ", false, false},
      {std::string(39, 'a') + '\0', false, false},
      {std::string(39, 'a') + "\xc3", false, false},
      // Characters std::isxdigit may take in some locales are never digits here.
      {std::string(6, 'a') + "\xb2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_full_object_id(c.text), c.full) << c.text.size() << " " << c.text;
    EXPECT_EQ(is_object_id_or_abbreviation(c.text), c.abbreviation)
        << c.text.size() << " " << c.text;
  }
}

}  // namespace
}  // namespace qm::base

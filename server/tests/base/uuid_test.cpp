/*
 * Makes 200 ids and checks the layout of each, that uuid_hex drops the dashes, and that no id
 * repeats.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm::base {
namespace {

TEST(NewUuidV4, FormVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      // The dashes separate groups of 8, 4, 4, 4 and 12 digits.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // The top two bits of this digit are fixed at 10, which leaves 1000 to 1011, or 8 to b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);

    const std::string hex = uuid_hex(u);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find('-'), std::string::npos);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qm::base

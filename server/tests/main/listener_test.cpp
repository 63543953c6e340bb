#include "main/listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace qm::main {
namespace {

// A low soft limit (the default of some systems is 256) is raised towards the
// hard one, so that the HTTP server's connection cap is not a few hundred.
TEST(Listener, RaisesALowDescriptorLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  const rlim_t expected =
      original.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(original.rlim_max, 65536);
  EXPECT_EQ(raised.rlim_cur, expected);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace qm::main

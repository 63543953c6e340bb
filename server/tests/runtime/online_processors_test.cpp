// The processor count caps the online count by the affinity mask, which is
// per thread on Linux: a thread pinned to one processor sees 1.
#include "runtime/online_processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace qm::runtime {
namespace {

TEST(OnlineProcessors, AtMostOnlineAndCappedByAffinity) {
  auto all = online_processors();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 1u);
  EXPECT_LE(*all, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));

  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
  std::optional<std::size_t> first;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && !first; ++cpu)
    if (CPU_ISSET(cpu, &mine)) first = cpu;
  ASSERT_TRUE(first);

  std::optional<std::size_t> pinned;
  int set_result = -1;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*first, &one);
    set_result = ::sched_setaffinity(0, sizeof(one), &one);
    pinned = online_processors();
  });
  t.join();
  ASSERT_EQ(set_result, 0);
  EXPECT_EQ(pinned, std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace qm::runtime

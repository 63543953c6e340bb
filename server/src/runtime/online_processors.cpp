#include "runtime/online_processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace qm::runtime {

std::optional<std::size_t> online_processors() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::optional<std::size_t> count;
  if (online > 0) count = static_cast<std::size_t>(online);
  cpu_set_t set;
  CPU_ZERO(&set);
  // A mask wider than cpu_set_t fails with EINVAL; the online count stands then.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int allowed = CPU_COUNT(&set);
    if (allowed > 0) {
      auto a = static_cast<std::size_t>(allowed);
      count = count ? std::min(*count, a) : a;
    }
  }
  return count;
}

}  // namespace qm::runtime

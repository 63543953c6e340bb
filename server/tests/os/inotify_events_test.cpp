// The inotify buffer reader on hand-made buffers (names bounded by their
// length, NUL padding, cut reads) and on a real read of an inotify descriptor.
#include "os/inotify_events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace qm::os {
namespace {

// One event as the kernel lays it out: the header, then `len` bytes holding
// the name and NUL padding.
std::string event_bytes(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name,
                        std::uint32_t len) {
  // All four fixed fields are set below, and `len` is written as given, so a case can announce
  // more name bytes than it then supplies.
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = cookie;
  head.len = len;
  // The name is a flexible array member, so `sizeof head` counts only the 16 bytes of fixed
  // fields.
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  std::string padded = name;
  // Sizing to exactly `len` gives both shapes of name: "a.c" with 16 gets 13 NULs after it, while
  // "abcdefgh" with 8 gets none, so only `len` can end it.
  padded.resize(len, '\0');
  return out + padded;
}

struct Seen {
  std::vector<InotifyEvent> events;
  bool cut_short = false;
};

Seen read_all(const std::string& bytes) {
  InotifyEvents reader({bytes.data(), bytes.size()});
  Seen seen;
  while (auto e = reader.next()) seen.events.push_back(*e);
  // Asked only once next() has run dry, because the flag tells a clean end of the buffer from an
  // incomplete last event.
  seen.cut_short = reader.cut_short();
  return seen;
}

TEST(InotifyEvents, ReadsNamesWithinTheirLengthAndStopsAtACut) {
  const std::string folder_gone = event_bytes(1, IN_DELETE_SELF, 0, "", 0);
  const std::string padded = event_bytes(2, IN_CREATE, 0, "a.c", 16);
  const std::string unpadded = event_bytes(3, IN_MOVED_TO, 7, "abcdefgh", 8);
  const std::string moved = event_bytes(4, IN_MOVED_FROM, 7, "old", 16);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    bool cut_short;
  };
  // The cut cases put a whole event first, to show that it still comes out. `moved` is 32 bytes,
  // so dropping one loses only a padding NUL, yet the event must not be reported. The last case
  // has a complete header announcing 16 bytes that are not there.
  const std::vector<Case> cases = {
      {"nothing read", "", {}, false},
      {"an event with no name", folder_gone, {""}, false},
      {"a name padded with NULs", padded, {"a.c"}, false},
      {"a name filling its length with no NUL", unpadded + padded, {"abcdefgh", "a.c"}, false},
      {"events back to back", folder_gone + padded + moved, {"", "a.c", "old"}, false},
      {"cut inside the header", padded + moved.substr(0, 5), {"a.c"}, true},
      {"cut inside the name", padded + moved.substr(0, moved.size() - 1), {"a.c"}, true},
      {"a header whose length runs past the end",
       event_bytes(5, IN_CREATE, 0, "", 16).substr(0, sizeof(inotify_event)),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen seen = read_all(c.bytes);
    std::vector<std::string> names;
    for (const InotifyEvent& e : seen.events) names.emplace_back(e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(seen.cut_short, c.cut_short);
  }

  // The header's fields come through, whatever the buffer's alignment.
  const std::string shifted = "x" + unpadded + moved;
  const Seen seen = read_all(shifted.substr(1));
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].wd, 3);
  EXPECT_EQ(seen.events[0].mask, std::uint32_t{IN_MOVED_TO});
  EXPECT_EQ(seen.events[0].cookie, 7u);
  EXPECT_EQ(seen.events[1].wd, 4);
  EXPECT_EQ(seen.events[1].mask, std::uint32_t{IN_MOVED_FROM});
}

TEST(InotifyEvents, ReadsWhatTheKernelWrote) {
  testing::TempDir dir;
  // Non-blocking, so that with nothing queued the read below fails and the test ends instead of
  // hanging.
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Writes and closes are left out of the mask, which keeps the expected total at one event for
  // each of the three changes.
  const int wd = ::inotify_add_watch(fd.get(), dir.path().c_str(), IN_CREATE | IN_DELETE);
  ASSERT_GE(wd, 0);
  // Names of 9 and 29 characters make records of different sizes, so finding the next one depends
  // on `len`.
  testing::write_file(dir.path() / "first.txt", "1");
  testing::write_file(dir.path() / "a-much-longer-second-name.txt", "2");
  std::filesystem::remove(dir.path() / "first.txt");
  // The events are queued before the calls that made them return.
  char buffer[4096];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const Seen seen = read_all(std::string(buffer, static_cast<std::size_t>(n)));
  EXPECT_FALSE(seen.cut_short);
  ASSERT_EQ(seen.events.size(), 3u);
  EXPECT_EQ(seen.events[0].name, "first.txt");
  EXPECT_EQ(seen.events[1].name, "a-much-longer-second-name.txt");
  EXPECT_EQ(seen.events[2].name, "first.txt");
  // This name also belongs to the first event; the delete bit tells the two apart.
  EXPECT_TRUE(seen.events[2].mask & IN_DELETE);
  for (const InotifyEvent& e : seen.events) EXPECT_EQ(e.wd, wd);
}

}  // namespace
}  // namespace qm::os

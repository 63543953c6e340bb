#pragma once
// InotifyEvents: the events in the bytes one read() of an inotify descriptor
// gave, one at a time. The one reader of that buffer for every watcher here
// (stable_paths, tree_watch): the walk is bounded by the bytes read, each name
// by its event's length (the kernel pads names with NULs; the padding is not
// part of the name), and the header is copied out, so the buffer needs no
// particular alignment. Views into the buffer: an event lives as long as it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::os {

struct InotifyEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  // Empty when the event is about the watched folder itself (or the queue).
  std::string_view name;
};

class InotifyEvents {
 public:
  explicit InotifyEvents(std::span<const char> bytes) : bytes_(bytes) {}

  // The next whole event; none at the end of the bytes, or when they end
  // inside an event (cut_short() then says so and the rest is not read).
  std::optional<InotifyEvent> next();
  // True when the bytes ended inside an event: what followed is lost, as if
  // the queue had overflowed. The kernel never cuts an event, so this means
  // the buffer was not one read's whole output.
  bool cut_short() const { return cut_short_; }

 private:
  std::span<const char> bytes_;
  std::size_t at_ = 0;
  bool cut_short_ = false;
};

}  // namespace qm::os

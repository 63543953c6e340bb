/*
 * Each next() decodes the event at at_ and moves past it; once the bytes end inside an event,
 * cut_short_ stays set and later calls give nothing.
 */
#include "os/inotify_events.h"

#include <sys/inotify.h>

#include <cstring>

namespace qm::os {

std::optional<InotifyEvent> InotifyEvents::next() {
  const std::size_t left = bytes_.size() - at_;
  if (left == 0 || cut_short_) return std::nullopt;
  inotify_event head;
  if (left < sizeof head) {
    cut_short_ = true;
    return std::nullopt;
  }
  std::memcpy(&head, bytes_.data() + at_, sizeof head);
  // left is at least sizeof head here, so the subtraction cannot wrap.
  if (head.len > left - sizeof head) {
    cut_short_ = true;
    return std::nullopt;
  }
  const char* name = bytes_.data() + at_ + sizeof head;
  const void* nul = std::memchr(name, '\0', head.len);
  const std::size_t name_size =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : head.len;
  at_ += sizeof head + head.len;
  return InotifyEvent{head.wd, head.mask, head.cookie, std::string_view(name, name_size)};
}

}  // namespace qm::os

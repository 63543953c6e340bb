#pragma once
// The one reader of git output framed by NUL bytes ("-z", "%x00", "%00").
// git never prints a NUL inside a field (it stops a message at one; names,
// paths and ids cannot hold one), so no content can forge a field or a record,
// whatever other bytes it holds. Reads in place; the text must outlive it.
#include <string_view>

namespace qm::git {

class NulFields {
 public:
  explicit NulFields(std::string_view text) : rest_(text) {}

  // True when every byte has been read.
  bool empty() const { return rest_.empty(); }

  // The bytes before the next NUL; the rest of the text when no NUL ends it
  // (output cut short), and "" once everything has been read.
  std::string_view next();

 private:
  std::string_view rest_;
};

}  // namespace qm::git

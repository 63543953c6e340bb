#include "base/slug.h"

namespace qm::base {

std::string slugify(std::string_view name) {
  // Bytes of a non-ASCII character are all >= 0x80, so working on bytes gives
  // the same result as working on characters: each is "other" and a run of
  // others writes a single "-".
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "repo";
  return out;
}

}  // namespace qm::base

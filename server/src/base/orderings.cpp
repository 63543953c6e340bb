#include "base/orderings.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/ascii.h"

namespace qm::ordering {
bool by_ascii_lowercase(std::string_view a, std::string_view b) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), so UTF-8
  // sequences sort after ASCII, as byte comparison requires.
  return base::ascii_lowercase(a) < base::ascii_lowercase(b);
}

bool by_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.filename().native() < b.filename().native();
}

bool by_file_name(const std::filesystem::directory_entry& a,
                  const std::filesystem::directory_entry& b) {
  return by_file_name(a.path(), b.path());
}

std::string unicode_lowercase(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qm::ordering

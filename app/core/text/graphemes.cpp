#include "core/text/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "base/utf8.h"

namespace qm::desktop {
namespace {

// Calls `piece(begin, end)` with the byte range of each cluster of valid UTF-8.
template <typename Piece>
void for_each_cluster(std::string_view text, Piece&& piece) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // Cluster rules do not depend on the locale; the root locale avoids loading
  // locale data that could differ between machines.
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it || ut == nullptr) {
    if (ut != nullptr) utext_close(ut);
    // Without break data every code point stands alone: never lose text.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t len = base::decode_utf8(text, pos).length;
      piece(pos, pos + len);
      pos += len;
    }
    return;
  }
  it->setText(ut, status);
  // With UTF-8 text the boundaries are byte offsets into `text`.
  int32_t begin = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; begin = end, end = it->next())
    piece(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  utext_close(ut);
}

}  // namespace

std::vector<std::string> graphemes(std::string_view utf8) {
  std::string valid;
  if (!base::is_valid_utf8(utf8)) {
    valid = base::lossy_utf8(utf8);
    utf8 = valid;
  }
  std::vector<std::string> out;
  for_each_cluster(utf8,
                   [&](std::size_t b, std::size_t e) { out.emplace_back(utf8.substr(b, e - b)); });
  return out;
}

std::size_t grapheme_count(std::string_view utf8) {
  std::string valid;
  if (!base::is_valid_utf8(utf8)) {
    valid = base::lossy_utf8(utf8);
    utf8 = valid;
  }
  std::size_t n = 0;
  for_each_cluster(utf8, [&](std::size_t, std::size_t) { ++n; });
  return n;
}

}  // namespace qm::desktop

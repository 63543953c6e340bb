/*
 * Checks and rewrites a tar stream that arrives in pieces of any length, one 512-byte header at a
 * time. feed() moves the bytes on by phase: a full header goes to take_header(), which settles
 * whether the entry passes and how many bytes follow it; extended content goes to take_extended(),
 * whose findings wait in fields until the next entry's header uses and clears them. A failed check
 * ends in refuse(), after which feed() returns false. finish() must follow the last feed(), since
 * a stream cut short shows only there.
 */
#include "remote/archive_filter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qm::remote {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxExtendedBytes = std::size_t{1} << 20;

// Offsets and lengths of the ustar header fields the filter reads or writes.
constexpr std::size_t kNameAt = 0, kNameLength = 100;
constexpr std::size_t kModeAt = 100, kModeLength = 8;
constexpr std::size_t kSizeAt = 124, kSizeLength = 12;
constexpr std::size_t kSumAt = 148, kSumLength = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;

// Rounds a content size up to whole blocks: 0 stays 0, 1 gives 512 and 513 gives 1024. The sizes
// passed in are below 2^63, so the addition cannot wrap.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// A numeric field as tar reads it: octal digits after optional blanks, ended
// by a blank or NUL, or (GNU) a base-256 number whose first byte is 0x80.
std::optional<std::uint64_t> field_number(std::string_view field) {
  const auto first = static_cast<unsigned char>(field.front());
  if (first == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Stopping once the value passes 55 bits keeps the result below 2^63, which the signed cast
      // of the checksum in take_header() and the rounding in padded() rely on. The octal branch
      // keeps the same bound.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 9)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  // Other bytes after the digits make the field unreadable, and so does a field without digits;
  // neither is taken as zero.
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return value;
}

// The sums tar accepts, with the checksum field counted as blanks.
std::pair<std::int64_t, std::int64_t> header_sums(std::string_view header) {
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  // The two sums differ once a byte is above 127: 0xE9 adds 233 to the first and takes 23 from the
  // second.
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = i >= kSumAt && i < kSumAt + kSumLength ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return {unsigned_sum, signed_sum};
}

// The text of a NUL-terminated field or content.
std::string_view until_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

bool ends_with_slash(std::string_view name) { return !name.empty() && name.back() == '/'; }

// Writes `value` as tar does: octal digits filling the field but its last byte, then NUL.
void put_octal(std::string& header, std::size_t at, std::size_t length, std::uint64_t value) {
  std::array<char, 32> digits{};
  // The value must fit in length - 1 digits, since the copy below would cut off the last digits of
  // a longer one. Mode 0755 in an 8-byte field becomes "0000755" and a NUL.
  std::snprintf(digits.data(), digits.size(), "%0*llo", static_cast<int>(length - 1),
                static_cast<unsigned long long>(value));
  header.replace(at, length - 1, std::string_view(digits.data(), length - 1));
  header[at + length - 1] = '\0';
}

}  // namespace

bool ArchiveFilter::refuse(std::string reason) {
  phase_ = Phase::Refused;
  refusal_ = std::move(reason);
  return false;
}

bool ArchiveFilter::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    switch (phase_) {
      case Phase::Refused:
        return false;
      case Phase::Ended:
        return true;
      case Phase::Header: {
        // A header may be split over calls. With 300 bytes gathered, a piece of 400 gives 212 to
        // complete it, and the loop goes on with the other 188.
        const std::size_t n = std::min(kBlock - header_.size(), bytes.size());
        header_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (header_.size() == kBlock) {
          if (!take_header(out)) return false;
          header_.clear();
        }
        break;
      }
      case Phase::Data: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) phase_ = Phase::Header;
        break;
      }
      case Phase::Extended: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        extended_.append(bytes.substr(0, n));
        // The bytes are kept twice: extended_ is parsed and then replaced, while held_ gathers
        // what is passed on unchanged if the entry is kept.
        held_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          if (!take_extended()) return false;
          phase_ = Phase::Header;
        }
        break;
      }
    }
  }
  return phase_ != Phase::Refused;
}

std::optional<std::string> ArchiveFilter::finish() {
  if (phase_ == Phase::Refused) return refusal_;
  if (phase_ == Phase::Ended) return std::nullopt;
  // Held extended headers whose entry never came also count as a cut. A stream that stops between
  // entries without a zero block is accepted.
  if (phase_ != Phase::Header || !header_.empty() || !held_.empty()) {
    refuse("an archive that ends inside an entry");
    return refusal_;
  }
  return std::nullopt;
}

bool ArchiveFilter::take_header(std::string& out) {
  if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
    // tar stops reading at the first zero block; the rest is padding.
    if (!held_.empty()) return refuse("an extended header without its entry");
    out.append(2 * kBlock, '\0');
    phase_ = Phase::Ended;
    return true;
  }
  const std::optional<std::uint64_t> recorded =
      field_number(std::string_view(header_).substr(kSumAt, kSumLength));
  const auto [unsigned_sum, signed_sum] = header_sums(header_);
  if (!recorded || (static_cast<std::int64_t>(*recorded) != unsigned_sum &&
                    static_cast<std::int64_t>(*recorded) != signed_sum)) {
    return refuse("a header whose checksum does not match");
  }
  if (header_.compare(kMagicAt, 5, "ustar") != 0 ||
      (header_[kMagicAt + 5] != '\0' && header_[kMagicAt + 5] != ' ')) {
    return refuse("a header in another format than ustar");
  }
  const std::optional<std::uint64_t> header_size =
      field_number(std::string_view(header_).substr(kSizeAt, kSizeLength));
  const std::optional<std::uint64_t> mode =
      field_number(std::string_view(header_).substr(kModeAt, kModeLength));
  if (!header_size || !mode) return refuse("a header with an unreadable number");

  const char type = header_[kTypeAt];
  switch (type) {
    case 'L':  // GNU long name
    case 'K':  // GNU long link target
    case 'x': {
      // The limit covers all extended headers held for one entry, with their header blocks, so
      // even a single one may bring at most 1048064 bytes of content.
      if (*header_size > kMaxExtendedBytes ||
          held_.size() + kBlock + padded(*header_size) > kMaxExtendedBytes) {
        return refuse("an extended header past 1 MiB");
      }
      held_ += header_;
      extended_.clear();
      extended_type_ = type;
      extended_size_ = static_cast<std::size_t>(*header_size);
      left_ = padded(*header_size);
      phase_ = left_ == 0 ? Phase::Header : Phase::Extended;
      // The Extended phase needs bytes to read before it finishes, so an extended header without
      // content is taken here at once.
      return left_ != 0 || take_extended();
    }
    case 'g':
      return refuse("a global extended header");
    default:
      break;
  }

  // A pax size wins over the header's own field. With 1000 there and 0 in the header, 1024 bytes
  // follow as content; going by the header would take them for headers.
  const std::uint64_t size = pax_size_.value_or(*header_size);
  const bool regular = type == '0' || type == '\0' || type == '7';
  const bool kept = regular || type == '1' || type == '2' || type == '5';
  const bool dropped = type == '3' || type == '4' || type == '6';
  if (!kept && !dropped) {
    return refuse("an entry of another type than file, folder, link, FIFO or device (" +
                  std::to_string(static_cast<unsigned char>(type)) + ")");
  }
  // Both sizes are tested because a pax size of 0 would hide a header field that is not 0. Past
  // this point only regular files have content.
  if (!regular && (size != 0 || *header_size != 0)) {
    return refuse("a folder, link or special file with content");
  }
  // tar takes a file whose name ends in "/" for a folder, and would read
  // its content as headers.
  if (regular && size != 0 &&
      (named_as_folder_ ||
       ends_with_slash(until_nul(std::string_view(header_).substr(kNameAt, kNameLength))))) {
    return refuse("a file named as a folder");
  }

  if (kept) {
    // The mask turns 04755 into 0755. The owner bits then turn a folder's 0555 into 0755 and a
    // file's 0040 into 0440.
    std::uint64_t kept_mode = *mode & 0777;
    if (type == '5') {
      kept_mode |= 0700;
    } else if (regular) {
      kept_mode |= 0400;
    }
    put_octal(header_, kModeAt, kModeLength, kept_mode);
    // The new mode makes the old checksum wrong. The sum is at most 512 * 255 = 130560, octal
    // 377000, so it fits the six digits before the NUL and the blank.
    const auto [sum, signed_unused] = header_sums(header_);
    (void)signed_unused;
    put_octal(header_, kSumAt, kSumLength - 1, static_cast<std::uint64_t>(sum));
    header_[kSumAt + kSumLength - 1] = ' ';
    out += held_;
    out += header_;
  }
  // This runs for dropped entries too; otherwise the name or size given for a dropped FIFO would
  // apply to the next entry.
  held_.clear();
  pax_size_.reset();
  named_as_folder_ = false;
  left_ = regular ? padded(size) : 0;
  phase_ = left_ == 0 ? Phase::Header : Phase::Data;
  return true;
}

bool ArchiveFilter::take_extended() {
  // Cuts off the padding, which would not parse as a record: for 700 bytes of content, extended_
  // holds 1024.
  const std::string_view content = std::string_view(extended_).substr(0, extended_size_);
  if (extended_type_ == 'L') {
    // Once set, the flag stays set for this entry, even when a later name has no slash.
    named_as_folder_ = named_as_folder_ || ends_with_slash(until_nul(content));
    return true;
  }
  if (extended_type_ != 'x') return true;
  // Records of "{length} {key}={value}\n", the length counting the whole record.
  std::string_view rest = content;
  // In "18 path=some/dir/\n" the blank is at 2, so the record is the 14 characters from 3 on,
  // without the line feed.
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) {
      return refuse("a malformed extended header");
    }
    std::uint64_t length = 0;
    for (char c : rest.substr(0, space)) {
      if (c < '0' || c > '9') return refuse("a malformed extended header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The bounds are tested before rest[length - 1] is read, and they keep the subtraction below
    // from going under zero.
    if (length <= space + 1 || length > rest.size() || rest[length - 1] != '\n') {
      return refuse("a malformed extended header");
    }
    const std::string_view record = rest.substr(space + 1, length - space - 2);
    rest.remove_prefix(length);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return refuse("a malformed extended header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key.starts_with("GNU.sparse")) return refuse("a sparse file");
    if (key == "path") named_as_folder_ = named_as_folder_ || ends_with_slash(value);
    if (key == "size") {
      std::uint64_t size = 0;
      // At most 18 digits keep the size below 10^18, so neither this loop nor padded() can
      // overflow. When the key repeats, the last value counts.
      if (value.empty() || value.size() > 18) return refuse("a malformed extended header");
      for (char c : value) {
        if (c < '0' || c > '9') return refuse("a malformed extended header");
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      pax_size_ = size;
    }
  }
  return true;
}

}  // namespace qm::remote

/*
 * Targets and queries are taken apart as views into the caller's string, which must outlive them;
 * only decoding copies. target_form() builds on target_authority(), and parse_query() is
 * parse_query_fields() without the validity flag. Malformed text is no error here: a broken escape
 * stays as it is, and an unusable target is reported as Invalid.
 */
#include "http/url.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace qm::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme of an absolute-form target, ASCII case ignored: http or https.
std::optional<std::size_t> authority_start(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (base::ascii_starts_with_ignoring_case(target, scheme)) return scheme.size();
  }
  return std::nullopt;
}

}  // namespace

TargetForm target_form(std::string_view target) {
  if (target.starts_with('/')) return TargetForm::Origin;
  if (target == "*") return TargetForm::Asterisk;
  if (auto authority = target_authority(target); authority && !authority->empty()) {
    return TargetForm::Absolute;
  }
  return TargetForm::Invalid;
}

std::optional<std::string_view> target_authority(std::string_view target) {
  auto start = authority_start(target);
  if (!start) return std::nullopt;
  target.remove_prefix(*start);
  // With no delimiter the search gives npos and substr() takes the whole rest.
  return target.substr(0, target.find_first_of("/?#"));
}

TargetParts split_target(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form: skip the scheme and the authority.
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme + 3);
      target =
          path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    }
  }
  TargetParts parts;
  auto q = target.find('?');
  parts.path = target.substr(0, q);
  // "/p?" gets an empty query, while "/p" gets none. A later "?" belongs to the query.
  if (q != std::string_view::npos) parts.query = target.substr(q + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text, so a trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters. Decoded bytes are not scanned
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (QueryField& field : parse_query_fields(query)) {
    pairs.emplace_back(std::move(field.key), std::move(field.value));
  }
  return pairs;
}

std::vector<QueryField> parse_query_fields(std::string_view query) {
  std::vector<QueryField> fields;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an encoded separator stays in its value: "a=1%262" gives
    // "1&2". Only the first "=" splits: "a=b=c" has the value "b=c".
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string bytes = percent_decode(value, true);
    // Checked on the decoded bytes, before the replacement below hides what was invalid.
    const bool valid = base::is_valid_utf8(bytes);
    fields.push_back({base::lossy_utf8(percent_decode(key, true)),
                      valid ? std::move(bytes) : base::lossy_utf8(bytes), valid});
  }
  return fields;
}

}  // namespace qm::http

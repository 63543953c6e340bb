/*
 * Reads header text by consuming a string_view from the front: the small helpers take what they
 * recognise and leave the rest in the caller's view, so the order of the calls is the grammar.
 * Media types and dispositions share parse_params for what follows their first token. Syntax
 * errors travel up as an empty optional; only a malformed header line makes parse_part_headers
 * return false, while a bad value leaves the matching fields unset.
 */
#include "http/multipart_headers.h"

#include <vector>

#include "base/ascii.h"

namespace qm::http {

namespace {

// The apostrophe, percent sign and star belong to the set, which lets "filename*" be read as a
// name and an unquoted "UTF-8''a%20b" as a single value.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

void skip_ows(std::string_view& s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}

// Returns an empty view and leaves `s` as it was when no token stands at the front; callers test
// for that. The view points into the caller's text.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

struct Param {
  std::string name;   // lower case
  std::string value;  // escapes undone
  // The value as sent, with its quotes and backslashes. It is a view into the text given to
  // parse_params and must not outlive it.
  std::string_view raw;
};

// A quoted string at the front of `s` (which starts with '"'), unescaped.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string out;
  // Starts behind the opening quote. In "a\"b" the backslash makes the next byte literal, so the
  // inner quote does not end the string and the result is a"b.
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') break;
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out.push_back(s[i]);
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  // The loop ran out without a closing quote. Otherwise `i` stands on that quote, and i + 1
  // characters are consumed.
  if (i == s.size()) return std::nullopt;
  s.remove_prefix(i + 1);
  return out;
}

// `*( OWS ";" OWS name "=" value )` to the end of `s`; none on a syntax error.
// Empty parameters (";;") are allowed, as senders write them.
std::optional<std::vector<Param>> parse_params(std::string_view s) {
  std::vector<Param> out;
  for (;;) {
    skip_ows(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_ows(s);
    // A trailing ";" is accepted this way, and a following ";" is left for the next round to
    // consume.
    if (s.empty() || s.front() == ';') continue;
    const std::string_view name = take_token(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    // Marks the start of the value before it is consumed; how far `s` has moved on afterwards is
    // the length of raw.
    const char* start = s.data();
    Param p{base::ascii_lowercase(name), {}, {}};
    if (!s.empty() && s.front() == '"') {
      auto value = take_quoted(s);
      if (!value) return std::nullopt;
      p.value = std::move(*value);
    } else {
      const std::string_view value = take_token(s);
      // An unquoted value cannot be empty, but a quoted one can, which is why multipart_boundary
      // tests for that itself.
      if (value.empty()) return std::nullopt;
      p.value = std::string(value);
    }
    p.raw = std::string_view(start, static_cast<std::size_t>(s.data() - start));
    out.push_back(std::move(p));
  }
}

// The first of several equal names wins. `name` must be given in lower case, as the stored names
// are.
const Param* find_param(const std::vector<Param>& params, std::string_view name) {
  for (const Param& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

struct MediaType {
  std::string type;  // "type/subtype", lower case
  std::vector<Param> params;
};

std::optional<MediaType> parse_media_type(std::string_view s) {
  skip_ows(s);
  const std::string_view type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view subtype = take_token(s);
  if (subtype.empty()) return std::nullopt;
  auto params = parse_params(s);
  if (!params) return std::nullopt;
  return MediaType{base::ascii_lowercase(type) + "/" + base::ascii_lowercase(subtype),
                   std::move(*params)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended value "charset'language'percent-encoded": the decoded bytes.
// The charset is not converted: senders use UTF-8, the text the server keeps.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must be there: for a value ending in "%4", i + 2 reaches the size and the value
    // is refused.
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex_value(v[i + 1]);
    const int lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, one byte; a UTF-8 character of several bytes is built from
    // several escapes.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto media = parse_media_type(content_type);
  if (!media || media->type != "multipart/form-data") return std::nullopt;
  const Param* boundary = find_param(media->params, "boundary");
  if (!boundary || boundary->value.empty() || boundary->value.size() > 70) return std::nullopt;
  return boundary->value;
}

std::optional<std::string> normalized_media_type(std::string_view value) {
  auto media = parse_media_type(value);
  if (!media) return std::nullopt;
  std::string out = std::move(media->type);
  for (const Param& p : media->params) {
    out += "; ";
    out += p.name;
    out += '=';
    // Writing raw keeps the quoting, which the unescaped value has lost: `Text/Plain
    // ;Charset="UTF-8"` becomes `text/plain; charset="UTF-8"`.
    out += p.raw;
  }
  return out;
}

bool parse_part_headers(std::string_view block, PartHeaders& out) {
  // The parser passes the same object for each part, so the previous part's names must be cleared
  // first.
  out = PartHeaders{};
  bool seen_disposition = false;
  bool seen_type = false;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    // Without a further CRLF `end` is npos: the line is all that remains, and the block is then
    // emptied, which ends the loop.
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (line.empty() || is_ows(line.front())) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view probe = name;
    // The token must cover the whole name, so a space before the colon refuses the block.
    if (take_token(probe).size() != name.size() || name.empty()) return false;
    std::string_view value = line.substr(colon + 1);
    skip_ows(value);
    while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);

    if (base::ascii_equal_ignoring_case(name, "content-disposition") && !seen_disposition) {
      // Set before the value is parsed, so a second disposition is ignored even when the first did
      // not parse.
      seen_disposition = true;
      std::string_view rest = value;
      if (take_token(rest).empty()) continue;
      auto params = parse_params(rest);
      if (!params) continue;
      if (const Param* n = find_param(*params, "name")) out.name = n->value;
      if (const Param* ext = find_param(*params, "filename*")) {
        out.filename = decode_ext_value(ext->value);
      }
      // Also reached when filename* was given but did not decode, so the plain filename serves as
      // the fallback.
      if (!out.filename) {
        if (const Param* f = find_param(*params, "filename")) out.filename = f->value;
      }
    } else if (base::ascii_equal_ignoring_case(name, "content-type") && !seen_type) {
      seen_type = true;
      out.content_type = normalized_media_type(value);
    }
  }
  return true;
}

}  // namespace qm::http

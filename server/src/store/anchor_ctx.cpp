/*
 * Decides whether a stored text can be handed out byte for byte or has to be parsed and written
 * again. The checker walks the text once with a single cursor, each grammar method consuming what
 * it accepts, and stops at the first departure from the expected form. A refusal does not mean bad
 * JSON, only that read_anchor_ctx must take the slow path through the JSON library, which settles
 * the final text.
 */
#include "store/anchor_ctx.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace qm::store {
namespace {

// A recursive-descent check over the text; depth is bounded, so the
// recursion is too.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text) : s_(text) {}

  // The outermost array counts as depth 1. Comparing the cursor with the size refuses anything
  // after the closing bracket, even a newline.
  bool whole_array() {
    if (peek() != '[') return false;
    return value(1) && pos_ == s_.size();
  }

 private:
  // The end of the text reads as '\0', which no grammar rule accepts, so a truncated text fails in
  // integer() with no digits.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    switch (peek()) {
      case '[':
        // Depth 128 passes and 129 is refused before the recursion goes deeper.
        return depth <= kAnchorCtxMaxDepth && array(depth);
      case '{':
        return depth <= kAnchorCtxMaxDepth && object(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return integer();
    }
  }

  bool array(int depth) {
    ++pos_;
    if (peek() == ']') return ++pos_, true;
    for (;;) {
      if (!value(depth + 1)) return false;
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return false;
      // After a comma a value is required, so "[1,]" fails: the bracket reaches integer(), which
      // finds no digit.
      ++pos_;
    }
  }

  bool object(int depth) {
    ++pos_;
    if (peek() == '}') return ++pos_, true;
    std::string_view previous;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (peek() != '"' || !string(&key)) return false;
      // Raw bytes compare like the decoded keys only without escapes.
      if (key.find('\\') != std::string_view::npos) return false;
      // Strict order also refuses duplicate keys. `first` is needed because `previous` starts
      // empty, and a legitimate first key "" would not compare greater than it.
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (peek() != ':') return false;
      ++pos_;
      if (!value(depth + 1)) return false;
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  // The writer escapes '"', '\\' and the control characters only: \b \t \n
  // \f \r by name, the rest as \u00xx with lower-case digits.
  bool string(std::string_view* inner) {
    const std::size_t start = ++pos_;
    // Start of the current run of unescaped bytes. UTF-8 is checked per run, up to a backslash or
    // the closing quote; neither byte occurs inside a valid multi-byte character, so the cut
    // splits none.
    std::size_t raw_from = start;
    auto raw_ok = [&](std::size_t end) {
      return is_valid_utf8(s_.substr(raw_from, end - raw_from));
    };
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (!raw_ok(pos_)) return false;
        if (inner) *inner = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!raw_ok(pos_)) return false;
        const char e = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
        if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
          pos_ += 2;
        } else if (e == 'u') {
          if (!control_escape(s_.substr(pos_ + 2, 4))) return false;
          pos_ += 6;
        } else {
          return false;
        }
        raw_from = pos_;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  static bool control_escape(std::string_view hex) {
    if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0') return false;
    auto digit = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    const int hi = digit(hex[2]);
    const int lo = digit(hex[3]);
    if (hi < 0 || hi > 1 || lo < 0) return false;
    const int c = hi * 16 + lo;
    return c != '\b' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
  }

  // Integers that every reader keeps exact; fractions and exponents have more
  // than one spelling and go the slow way.
  bool integer() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    const std::size_t digits_from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - digits_from;
    // Eighteen digits always fit in a signed 64-bit integer, whose maximum has nineteen, so the
    // value need not be computed.
    if (digits == 0 || digits > 18) return false;
    // "0" passes, while "01" and "-0" are refused. For "1.5" this method accepts the 1, and the
    // caller then fails on the dot.
    if (s_[digits_from] == '0' && (digits > 1 || digits_from > start)) return false;
    return true;
  }

  static bool is_valid_utf8(std::string_view bytes) { return base::is_valid_utf8(bytes); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Thrown by the parse callback to abandon the parse at once; it is not a JSON exception, so it
// needs its own catch.
struct TooDeep {};

}  // namespace

bool is_canonical_json_array(std::string_view text) { return CanonicalCheck(text).whole_array(); }

void assign_anchor_ctx(std::string_view stored, std::string& out) {
  if (is_canonical_json_array(stored)) {
    out.assign(stored);
  } else {
    // The check runs a second time inside read_anchor_ctx, a cost only non-canonical texts pay.
    out = read_anchor_ctx(stored);
  }
}

std::string read_anchor_ctx(std::string_view stored) {
  if (is_canonical_json_array(stored)) return std::string(stored);
  auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    // The library passes depth 0 for the outermost container, so 128 here is the 129th level, the
    // same limit as in the checker.
    if ((event == E::object_start || event == E::array_start) && depth >= kAnchorCtxMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(stored, bound);
    if (!value.is_array()) return "[]";
    // No indentation, and non-ASCII text is left unescaped, as the checker expects: "[1, 2]"
    // becomes "[1,2]". The result is only returned, not stored, so such a row is rewritten on
    // every read.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const TooDeep&) {
    return "[]";
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

}  // namespace qm::store

#include "index/glob_match.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qm::index {
namespace {

using Size = std::size_t;
constexpr Size npos = std::string_view::npos;

// Besides a plain yes and no, two verdicts let an outer "*" stop trying
// further splits when no split can succeed, which keeps patterns with many
// stars linear instead of exponential in practice.
enum class Verdict { match, no_match, give_up, give_up_to_double_star };

bool is_wildcard(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  auto between = [c](unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  bool upper = between('A', 'Z'), lower = between('a', 'z'), digit = between('0', '9');
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return between(0x21, 0x7e);
  if (name == "lower") return lower;
  if (name == "print") return between(0x20, 0x7e);
  if (name == "punct") return between(0x21, 0x7e) && !(upper || lower || digit);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || between('a', 'f') || between('A', 'F');
  known = false;
  return false;
}

// Matches the set that opens at p[pi] == '[' against c; leaves pi on its "]".
Verdict match_set(std::string_view p, Size& pi, unsigned char c) {
  auto at = [&](Size i) -> int { return i < p.size() ? static_cast<unsigned char>(p[i]) : -1; };
  ++pi;
  bool negated = at(pi) == '!' || at(pi) == '^';
  if (negated) ++pi;
  bool matched = false;
  int prev = -1;  // the last single character, a possible range start
  // The first character is taken literally even when it is "]".
  for (bool first = true; first || at(pi) != ']'; first = false, ++pi) {
    int pc = at(pi);
    if (pc < 0) return Verdict::give_up;
    if (pc == '\\') {
      pc = at(++pi);
      if (pc < 0) return Verdict::give_up;
      if (c == pc) matched = true;
      prev = pc;
    } else if (pc == '-' && prev >= 0 && at(pi + 1) >= 0 && at(pi + 1) != ']') {
      int hi = at(++pi);
      if (hi == '\\') {
        hi = at(++pi);
        if (hi < 0) return Verdict::give_up;
      }
      if (c >= prev && c <= hi) matched = true;
      prev = -1;
    } else if (pc == '[' && at(pi + 1) == ':') {
      Size start = pi + 2;
      Size close = p.find(']', start);
      if (close == npos) return Verdict::give_up;
      if (close == start || p[close - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        if (c == '[') matched = true;
        prev = '[';
        continue;
      }
      bool known = false;
      if (in_class(p.substr(start, close - 1 - start), c, known)) matched = true;
      if (!known) return Verdict::give_up;
      pi = close;
      prev = -1;
    } else {
      if (c == pc) matched = true;
      prev = pc;
    }
  }
  if (matched == negated || c == '/') return Verdict::no_match;
  return Verdict::match;
}

// One match of a pattern against a text. The verdict of a position pair
// (pattern index, text index) never changes, so when a match takes many
// nested tries (chains of "**/" against a deep path grow exponentially) it is
// run again remembering each pair's verdict, which bounds it by the number of
// pairs.
class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, bool remember)
      : p(pattern), t(text), remember_(remember) {}

  // Nothing when a match without memory ran out of its budget of nested tries.
  std::optional<Verdict> run() {
    Verdict v = from(0, 0);
    if (over_budget_) return std::nullopt;
    return v;
  }

 private:
  static constexpr std::size_t NESTED_BUDGET = 4096;

  Verdict from(Size pi, Size ti);

  Verdict nested(Size pi, Size ti) {
    if (!remember_) {
      if (++nested_ > NESTED_BUDGET) over_budget_ = true;
      if (over_budget_) return Verdict::give_up;
      return from(pi, ti);
    }
    std::uint64_t key = static_cast<std::uint64_t>(pi) * (t.size() + 1) + ti;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    Verdict v = from(pi, ti);
    memo_.emplace(key, v);
    return v;
  }

  std::string_view p, t;
  bool remember_;
  bool over_budget_ = false;
  std::size_t nested_ = 0;
  std::unordered_map<std::uint64_t, Verdict> memo_;
};

Verdict Matcher::from(Size pi, Size ti) {
  for (; pi < p.size(); ++pi, ++ti) {
    auto pc = static_cast<unsigned char>(p[pi]);
    if (ti == t.size() && pc != '*') return Verdict::give_up;
    auto tc = static_cast<unsigned char>(ti < t.size() ? t[ti] : '\0');
    switch (pc) {
      case '\\':
        // A trailing backslash escapes nothing and matches nothing.
        if (++pi == p.size() || tc != static_cast<unsigned char>(p[pi])) return Verdict::no_match;
        break;
      case '?':
        if (tc == '/') return Verdict::no_match;
        break;
      case '[': {
        Verdict v = match_set(p, pi, tc);
        if (v != Verdict::match) return v;
        break;
      }
      case '*': {
        Size first_star = pi;
        bool crosses = false;
        while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
        Size rest = pi + 1;
        if (pi > first_star) {
          bool open_before = first_star == 0 || p[first_star - 1] == '/';
          bool open_after = rest == p.size() || p[rest] == '/' ||
                            (p[rest] == '\\' && rest + 1 < p.size() && p[rest + 1] == '/');
          if (open_before && open_after) {
            // "**/" may stand for no folder at all.
            if (rest < p.size() && p[rest] == '/' && nested(rest + 1, ti) == Verdict::match)
              return Verdict::match;
            crosses = true;
          }
        }
        if (rest == p.size()) {
          if (!crosses && t.find('/', ti) != npos) return Verdict::no_match;
          return Verdict::match;
        }
        if (!crosses && p[rest] == '/') {
          // One star then a slash: the star takes the rest of this name.
          Size slash = t.find('/', ti);
          if (slash == npos) return Verdict::no_match;
          pi = rest;
          ti = slash;
          break;
        }
        for (;;) {
          if (ti == t.size()) break;
          auto next = static_cast<unsigned char>(p[rest]);
          if (!is_wildcard(next)) {
            // Skip straight to the next place the literal that follows occurs.
            while (ti < t.size() && (crosses || t[ti] != '/') &&
                   static_cast<unsigned char>(t[ti]) != next)
              ++ti;
            if (ti == t.size() || static_cast<unsigned char>(t[ti]) != next)
              return Verdict::no_match;
          }
          Verdict v = nested(rest, ti);
          if (v != Verdict::no_match) {
            if (!crosses || v != Verdict::give_up_to_double_star) return v;
          } else if (!crosses && t[ti] == '/') {
            return Verdict::give_up_to_double_star;
          }
          ++ti;
        }
        return Verdict::give_up;
      }
      default:
        if (tc != pc) return Verdict::no_match;
        break;
    }
  }
  return ti == t.size() ? Verdict::match : Verdict::no_match;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  if (auto v = Matcher(pattern, text, false).run()) return *v == Verdict::match;
  return Matcher(pattern, text, true).run() == Verdict::match;
}

std::size_t literal_prefix_length(std::string_view pattern) {
  Size i = 0;
  while (i < pattern.size() && !is_wildcard(static_cast<unsigned char>(pattern[i]))) ++i;
  return i;
}

}  // namespace qm::index

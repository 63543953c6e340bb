#include "index/tag_generator.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "index/tree_sitter_handles.h"

namespace qm::index::tags {

namespace {

struct Scope {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool inherits = false;
  // The scope it was pushed inside (the last pushed scope containing it), -1
  // for the root.
  std::int64_t parent = -1;
  std::unordered_set<std::string_view> definitions;

  bool contains(std::uint32_t from, std::uint32_t to) const { return start <= from && to <= end; }
};

// The last pushed scope that contains [from, to). Scopes are syntax nodes, so
// two of them nest or are apart, and the cursor gives them in document order:
// a scope pushed after P that does not contain a later range lies inside P or
// ended before it, so the walk may jump from a scope that does not contain the
// range straight to the one it was pushed inside. That keeps each lookup to
// the depth of the nesting instead of every scope of the file (a file of many
// blocks would otherwise cost its blocks times its names).
// The root, at index 0, contains every range and is never left out, so only
// the root has no parent.
std::size_t innermost(const std::vector<Scope>& scopes, std::uint32_t from, std::uint32_t to) {
  std::size_t i = scopes.size() - 1;
  while (i > 0 && !scopes[i].contains(from, to)) i = static_cast<std::size_t>(scopes[i].parent);
  return i;
}

struct Candidate {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t pattern = 0;
  bool ignored = false;
  const CaptureInfo* tag = nullptr;
};

std::string_view node_text(std::string_view content, TSNode node) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > content.size()) return {};
  return content.substr(start, end - start);
}

bool text_predicate_holds(const TextPredicate& p, const TSQueryMatch& match,
                          std::string_view content) {
  using Op = TextPredicate::Op;
  // Every node of the capture must pass (a quantified capture may have several,
  // or none, in which case nothing is tested).
  for (std::uint16_t i = 0; i < match.capture_count; ++i) {
    const TSQueryCapture& c = match.captures[i];
    if (c.index != p.capture) continue;
    const std::string_view text = node_text(content, c.node);
    bool ok = true;
    switch (p.op) {
      case Op::Eq:
      case Op::NotEq: {
        bool equal = false;
        if (p.other_capture) {
          for (std::uint16_t j = 0; j < match.capture_count; ++j) {
            if (match.captures[j].index == *p.other_capture) {
              equal = node_text(content, match.captures[j].node) == text;
              break;
            }
          }
        } else {
          equal = !p.values.empty() && p.values.front() == text;
        }
        ok = (p.op == Op::Eq) == equal;
        break;
      }
      case Op::Match:
      case Op::NotMatch:
        ok = (p.op == Op::Match) == std::regex_search(text.begin(), text.end(), *p.regex);
        break;
      case Op::AnyOf:
      case Op::NotAnyOf: {
        const bool found = std::find(p.values.begin(), p.values.end(), text) != p.values.end();
        ok = (p.op == Op::AnyOf) == found;
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// Lines and UTF-16 columns of byte offsets. Offsets are asked for in mostly
// rising order, so the column count of a line continues from the last offset
// asked for on it instead of starting again at the line's start.
class Positions {
 public:
  explicit Positions(std::string_view content) : content_(content) {
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\n') line_feeds_.push_back(static_cast<std::uint32_t>(i));
    }
  }

  // 1 + the line feeds before `offset`.
  std::uint32_t line(std::uint32_t offset) const {
    return 1 + static_cast<std::uint32_t>(
                   std::lower_bound(line_feeds_.begin(), line_feeds_.end(), offset) -
                   line_feeds_.begin());
  }

  // UTF-16 units from the start of the line of `offset` to `offset`.
  std::uint32_t column(std::uint32_t offset) {
    const std::uint32_t line_index = line(offset) - 1;
    const std::uint32_t line_start = line_index == 0 ? 0 : line_feeds_[line_index - 1] + 1;
    if (line_start != memo_line_start_ || offset < memo_offset_) {
      memo_line_start_ = line_start;
      memo_offset_ = line_start;
      memo_column_ = 0;
    }
    memo_column_ += utf16_length(content_.substr(memo_offset_, offset - memo_offset_));
    memo_offset_ = offset;
    return memo_column_;
  }

  static std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const unsigned char byte = static_cast<unsigned char>(text[pos]);
      if (byte < 0x80) {
        ++units;
        ++pos;
        continue;
      }
      const base::Utf8Step step = base::decode_utf8(text, pos);
      units += step.code_point > 0xFFFF ? 2 : 1;
      pos += step.length;
    }
    return units;
  }

 private:
  std::string_view content_;
  std::vector<std::uint32_t> line_feeds_;
  std::uint32_t memo_line_start_ = UINT32_MAX;
  std::uint32_t memo_offset_ = 0;
  std::uint32_t memo_column_ = 0;
};

}  // namespace

std::optional<std::vector<Tag>> generate_tags(const TagConfig& config, std::string_view content) {
  if (content.size() > UINT32_MAX) return std::nullopt;
  const ParserHandle parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), config.language)) return std::nullopt;
  const TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, content.data(),
                                               static_cast<std::uint32_t>(content.size())));
  if (tree == nullptr) return std::nullopt;
  const CursorHandle cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), config.query, ts_tree_root_node(tree.get()));

  std::vector<Scope> scopes;
  scopes.push_back({0, static_cast<std::uint32_t>(content.size()), false, -1, {}});
  std::vector<Candidate> candidates;
  std::unordered_map<std::uint64_t, std::size_t> by_range;

  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    const PatternInfo& pattern = config.patterns[match.pattern_index];
    bool passes = true;
    for (const TextPredicate& p : pattern.predicates) {
      if (!text_predicate_holds(p, match, content)) {
        passes = false;
        break;
      }
    }
    if (!passes) continue;

    if (pattern.is_locals) {
      for (std::uint16_t i = 0; i < match.capture_count; ++i) {
        const TSQueryCapture& c = match.captures[i];
        const CaptureRole role = config.captures[c.index].role;
        const std::uint32_t start = ts_node_start_byte(c.node);
        const std::uint32_t end = ts_node_end_byte(c.node);
        if (role == CaptureRole::LocalScope) {
          const auto parent = static_cast<std::int64_t>(innermost(scopes, start, end));
          scopes.push_back({start, end, pattern.scope_inherits, parent, {}});
        } else if (role == CaptureRole::LocalDefinition) {
          scopes[innermost(scopes, start, end)].definitions.insert(node_text(content, c.node));
        }
      }
      continue;
    }

    std::optional<TSNode> name;
    bool ignored = false;
    const CaptureInfo* tag = nullptr;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& c = match.captures[i];
      const CaptureInfo& info = config.captures[c.index];
      switch (info.role) {
        case CaptureRole::Name:
          name = c.node;
          break;
        case CaptureRole::Ignore:
          name = c.node;
          ignored = true;
          break;
        case CaptureRole::Tag:
          tag = &info;
          break;
        default:
          break;
      }
    }
    if (!name || (tag == nullptr && !ignored)) continue;
    if (ts_node_has_error(*name)) continue;
    const std::uint32_t start = ts_node_start_byte(*name);
    const std::uint32_t end = ts_node_end_byte(*name);
    if (pattern.non_local) {
      const std::string_view text = node_text(content, *name);
      bool local = false;
      for (std::size_t i = innermost(scopes, start, end);;
           i = static_cast<std::size_t>(scopes[i].parent)) {
        if (scopes[i].definitions.contains(text)) {
          local = true;
          break;
        }
        if (!scopes[i].inherits || scopes[i].parent < 0) break;
      }
      if (local) continue;
    }
    const std::uint64_t key = (static_cast<std::uint64_t>(start) << 32) | end;
    const auto [it, inserted] = by_range.try_emplace(key, candidates.size());
    Candidate candidate{start, end, match.pattern_index, ignored, ignored ? nullptr : tag};
    if (inserted) {
      candidates.push_back(candidate);
    } else if (match.pattern_index < candidates[it->second].pattern) {
      candidates[it->second] = candidate;
    }
  }

  Positions positions(content);
  std::vector<Tag> tags;
  tags.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    if (c.ignored || c.tag == nullptr) continue;
    const std::string_view text = content.substr(c.start, c.end - c.start);
    if (!base::is_valid_utf8(text)) continue;
    Tag t;
    t.name = std::string(text);
    t.kind = c.tag->kind;
    t.is_definition = c.tag->is_definition;
    t.start_line = positions.line(c.start);
    t.end_line = positions.line(c.end);
    t.start_col = positions.column(c.start);
    t.end_col = t.start_col + Positions::utf16_length(text);
    tags.push_back(std::move(t));
  }
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) {
    return std::tie(a.start_line, a.start_col, a.end_col) <
           std::tie(b.start_line, b.start_col, b.end_col);
  });
  std::vector<Tag> kept;
  kept.reserve(tags.size());
  for (Tag& t : tags) {
    if (!kept.empty()) {
      const Tag& last = kept.back();
      if (last.start_line == t.start_line && last.start_col == t.start_col &&
          last.end_col == t.end_col && last.name == t.name) {
        continue;
      }
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace qm::index::tags

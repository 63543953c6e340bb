#pragma once
// A compiled tag configuration: one grammar, its locals query and tags query
// compiled together as one query, and what every capture and pattern of it
// means to the tag generator (tag_generator.cpp). The tree-sitter runtime
// returns raw matches and evaluates no predicate, so the text predicates and
// the locals properties are read out of the query here, once, and applied by
// the generator.
//
// Built once per row (tags.cpp), immutable afterwards and shared by every
// thread; the query it owns is never freed.
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;
struct TSQuery;

namespace qm::index::tags {

enum class CaptureRole : std::uint8_t {
  None,  // local.reference and any other capture the generator does not read
  Name,
  Ignore,
  Doc,
  LocalScope,
  LocalDefinition,
  Tag,  // definition.K or reference.K
};

struct CaptureInfo {
  CaptureRole role = CaptureRole::None;
  std::string kind;  // for Tag: K
  bool is_definition = false;
};

// A filter on the texts of a match's captures.
struct TextPredicate {
  enum class Op : std::uint8_t { Eq, NotEq, Match, NotMatch, AnyOf, NotAnyOf };
  Op op = Op::Eq;
  std::uint32_t capture = 0;
  std::optional<std::uint32_t> other_capture;  // #eq? @a @b
  std::vector<std::string> values;             // the literal, or the #any-of? list
  std::shared_ptr<const std::regex> regex;     // #match?, #not-match?
};

struct PatternInfo {
  bool is_locals = false;      // the pattern starts inside the locals text
  bool non_local = false;      // #is-not? local: names that are locals are not tags
  bool scope_inherits = true;  // #set! local.scope-inherits false turns it off
  std::vector<TextPredicate> predicates;
};

struct TagConfig {
  const TSLanguage* language = nullptr;
  TSQuery* query = nullptr;
  std::vector<CaptureInfo> captures;  // by capture id
  std::vector<PatternInfo> patterns;  // by pattern index
};

struct ConfigError {
  std::string what;          // "query", "regex" ...
  std::uint32_t offset = 0;  // byte offset in locals + tags for a query error
};

// Compiles `locals` followed by `tags` (joined with a line feed) for `language`.
// The error names the failure: a query that does not compile, or a #match?
// regex the regex engine refuses.
struct BuiltConfig {
  std::unique_ptr<TagConfig> config;
  std::optional<ConfigError> error;
};
BuiltConfig build_tag_config(const TSLanguage* language, std::string_view locals,
                             std::string_view tags);

}  // namespace qm::index::tags

/*
 * Compiles the locals and tags texts as one tree-sitter query and translates its capture names and
 * predicates into tables indexed by capture id and pattern index, the numbers a match carries.
 * build_tag_config drives the work, handing each capture name to capture_info and each predicate
 * to read_predicate. A query or regex that does not compile abandons the whole configuration,
 * whereas a predicate of unexpected shape is skipped and its pattern then filters less.
 */
#include "index/tag_config.h"

#include <tree_sitter/api.h>

#include <mutex>
#include <utility>

namespace qm::index::tags {

namespace {

// The exact names are tested before the prefixes, and a prefix includes its dot:
// "definition.function" is a Tag of kind "function", but a bare "definition" gets the role None.
CaptureInfo capture_info(std::string_view name) {
  constexpr std::string_view kDefinition = "definition.";
  constexpr std::string_view kReference = "reference.";
  if (name == "name") return {CaptureRole::Name};
  if (name == "ignore") return {CaptureRole::Ignore};
  if (name == "doc") return {CaptureRole::Doc};
  if (name == "local.scope") return {CaptureRole::LocalScope};
  if (name == "local.definition") return {CaptureRole::LocalDefinition};
  if (name.starts_with(kDefinition)) {
    return {CaptureRole::Tag, std::string(name.substr(kDefinition.size())), true};
  }
  if (name.starts_with(kReference)) {
    return {CaptureRole::Tag, std::string(name.substr(kReference.size())), false};
  }
  return {};
}

// The id is a capture id or a string id depending on is_capture; the two number ranges overlap, so
// it means nothing without the flag.
struct Step {
  bool is_capture;
  std::uint32_t id;
};

// The view points into storage owned by the query, so text that is to be kept must be copied.
std::string_view string_value(const TSQuery* query, std::uint32_t id) {
  std::uint32_t length = 0;
  const char* text = ts_query_string_value_for_id(query, id, &length);
  return {text, length};
}

// Reads one predicate (its steps without the closing Done) into `pattern`.
// Unknown operators and the directives the generator does not need (#strip!,
// #select-adjacent!, #set-adjacent!, any other #set!) are ignored.
std::optional<ConfigError> read_predicate(const TSQuery* query, const std::vector<Step>& steps,
                                          PatternInfo& pattern) {
  if (steps.empty() || steps[0].is_capture) return std::nullopt;
  const std::string_view op = string_value(query, steps[0].id);
  // Gives nothing for a missing step or a capture, so the comparisons below are simply false for a
  // short or odd predicate.
  auto text_at = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i >= steps.size() || steps[i].is_capture) return std::nullopt;
    return string_value(query, steps[i].id);
  };
  if (op == "is-not?") {
    if (text_at(1) == "local") pattern.non_local = true;
    return std::nullopt;
  }
  if (op == "set!") {
    if (text_at(1) == "local.scope-inherits" && text_at(2) == "false") {
      pattern.scope_inherits = false;
    }
    return std::nullopt;
  }
  using Op = TextPredicate::Op;
  std::optional<Op> kind;
  if (op == "eq?") kind = Op::Eq;
  if (op == "not-eq?") kind = Op::NotEq;
  if (op == "match?") kind = Op::Match;
  if (op == "not-match?") kind = Op::NotMatch;
  if (op == "any-of?") kind = Op::AnyOf;
  if (op == "not-any-of?") kind = Op::NotAnyOf;
  if (!kind || steps.size() < 2 || !steps[1].is_capture) return std::nullopt;
  TextPredicate predicate;
  predicate.op = *kind;
  predicate.capture = steps[1].id;
  if (*kind == Op::Eq || *kind == Op::NotEq) {
    // The operator counts as a step: #eq? @a "x" is three steps, with the capture at 1 and the
    // literal or second capture at 2.
    if (steps.size() != 3) return std::nullopt;
    if (steps[2].is_capture) {
      predicate.other_capture = steps[2].id;
    } else {
      predicate.values.emplace_back(string_value(query, steps[2].id));
    }
  } else if (*kind == Op::Match || *kind == Op::NotMatch) {
    const std::optional<std::string_view> source = text_at(2);
    if (!source || steps.size() != 3) return std::nullopt;
    try {
      // The regex compiler fills the shared locale's narrowing cache as it
      // scans; rows built at once on several threads would write it together.
      static std::mutex compile_lock;
      std::lock_guard lock(compile_lock);
      predicate.regex = std::make_shared<const std::regex>(std::string(*source));
    } catch (const std::regex_error&) {
      // The offset stays 0 because it is only meaningful for query errors; the message carries the
      // regex text instead.
      return ConfigError{"regex " + std::string(*source), 0};
    }
  } else {
    for (std::size_t i = 2; i < steps.size(); ++i) {
      const std::optional<std::string_view> value = text_at(i);
      if (value) predicate.values.emplace_back(*value);
    }
  }
  pattern.predicates.push_back(std::move(predicate));
  return std::nullopt;
}

}  // namespace

BuiltConfig build_tag_config(const TSLanguage* language, std::string_view locals,
                             std::string_view tags) {
  std::string source;
  source.reserve(locals.size() + 1 + tags.size());
  source.append(locals);
  // The line feed keeps a comment on the last locals line from swallowing the first line of tags.
  // It also shifts offsets: with 100 bytes of locals, the tags begin at 101.
  source.push_back('\n');
  source.append(tags);
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* query = ts_query_new(language, source.data(), static_cast<std::uint32_t>(source.size()),
                                &error_offset, &error);
  if (query == nullptr) return {nullptr, ConfigError{"query", error_offset}};

  auto config = std::make_unique<TagConfig>();
  config->language = language;
  config->query = query;
  const std::uint32_t capture_count = ts_query_capture_count(query);
  config->captures.reserve(capture_count);
  // Ids are visited in rising order, so each entry's place in the vector is its capture id.
  for (std::uint32_t id = 0; id < capture_count; ++id) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(query, id, &length);
    config->captures.push_back(capture_info({name, length}));
  }
  // The locals text comes first, so a pattern is a locals pattern exactly when
  // it starts before the locals text ends.
  const std::uint32_t pattern_count = ts_query_pattern_count(query);
  // Patterns without predicates keep the defaults set here: no filter, and scopes that inherit.
  config->patterns.resize(pattern_count);
  for (std::uint32_t index = 0; index < pattern_count; ++index) {
    PatternInfo& pattern = config->patterns[index];
    pattern.is_locals = ts_query_start_byte_for_pattern(query, index) < locals.size();
    std::uint32_t step_count = 0;
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query, index, &step_count);
    std::vector<Step> current;
    for (std::uint32_t i = 0; i < step_count; ++i) {
      // The steps of all predicates of a pattern come as one flat array, each predicate closed by
      // a Done step. It is read only at that point, and the buffer is then emptied for the next
      // one.
      if (steps[i].type == TSQueryPredicateStepTypeDone) {
        if (auto failed = read_predicate(query, current, pattern)) {
          // TagConfig has no destructor that frees the query, so this early exit must delete it;
          // the pointer is cleared so that the discarded config does not hold a dangling one.
          ts_query_delete(query);
          config->query = nullptr;
          return {nullptr, std::move(failed)};
        }
        current.clear();
      } else {
        current.push_back({steps[i].type == TSQueryPredicateStepTypeCapture, steps[i].value_id});
      }
    }
  }
  return {std::move(config), std::nullopt};
}

}  // namespace qm::index::tags

// The tag generator over the pinned grammars and their shipped queries: the
// semantics the C runtime leaves to us (text predicates, locals and their
// scopes, ignore captures, one tag per name range by pattern order), the
// columns and lines of names, the choice of grammar by path, and the one-time
// build of the configurations under many threads.
#include "index/tags.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "index/tag_config.h"
#include "index/tag_queries.h"
#include "index/tags_seams.h"

extern "C" {
// The grammar libraries export these as plain C functions, so the declarations need C linkage to
// link. The tests call them to parse, compare or build with one grammar directly, without the
// choice by path.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_typescript();
}

namespace qm::index::tags {
namespace {

// "name kind def|ref line:start-end" (end line added when it differs).
std::string show(const Tag& t) {
  // Lines count from 1, columns from 0 with the end exclusive: in `struct Config` the name takes
  // columns 7 to 12, shown as 1:7-13.
  std::string out = t.name + " " + t.kind + (t.is_definition ? " def " : " ref ") +
                    std::to_string(t.start_line) + ":" + std::to_string(t.start_col) + "-" +
                    std::to_string(t.end_col);
  if (t.end_line != t.start_line) out += " to line " + std::to_string(t.end_line);
  return out;
}

// Keeps "no grammar for this path" apart from "no tags found": both return an empty list, but the
// first also fails the test. Comparing with an empty Lines therefore still proves that the
// extraction ran.
std::vector<std::string> tags_of(std::string_view path, std::string_view content) {
  const std::optional<std::vector<Tag>> tags = extract_tags(path, content);
  EXPECT_TRUE(tags.has_value()) << path;
  std::vector<std::string> out;
  if (tags) {
    for (const Tag& t : *tags) out.push_back(show(t));
  }
  return out;
}

using Lines = std::vector<std::string>;

// The parser yields a tree even for broken source, so failure shows only in the error flag, which
// the root carries for any error below it.
bool parses_with_errors(const TSLanguage* language, std::string_view source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  // Read before the tree is deleted, because a node only points into its tree.
  const bool errors = ts_node_has_error(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return errors;
}

TEST(TagSemantics, RustMethodsInsideImplAndFunctionsOutside) {
  const char* source =
      "struct Config { n: u32 }\n"
      "impl Config {\n"
      "    fn load(&self) -> u32 { helper(self.n) }\n"
      "}\n"
      "fn helper(n: u32) -> u32 { n }\n"
      "trait Shape {}\n"
      "impl Shape for Config {}\n";
  EXPECT_EQ(tags_of("src/lib.rs", source), (Lines{
                                               "Config class def 1:7-13",
                                               "Config implementation ref 2:5-11",
                                               "load method def 3:7-11",
                                               "helper call ref 3:28-34",
                                               "helper function def 5:3-9",
                                               "Shape interface def 6:6-11",
                                               "Shape implementation ref 7:5-10",
                                           }));
}

// `constructor` is a method and `require` a call by their syntax, so only the text predicates keep
// them out of the list. For `fs.writeFileSync` the tag is on the called property, not on the
// object.
TEST(TagSemantics, JavaScriptPredicatesDropConstructorsAndRequire) {
  const char* source =
      "const fs = require(\"fs\");\n"
      "class Store {\n"
      "  constructor() { this.x = 1; }\n"
      "  save() { fs.writeFileSync(\"a\", \"b\"); }\n"
      "}\n"
      "function main() {\n"
      "  const s = new Store();\n"
      "  s.load();\n"
      "}\n";
  EXPECT_EQ(tags_of("app/main.js", source), (Lines{
                                                "Store class def 2:6-11",
                                                "save method def 4:2-6",
                                                "writeFileSync call ref 4:14-27",
                                                "main function def 6:9-13",
                                                "Store class ref 7:16-21",
                                                "load call ref 8:4-8",
                                            }));
}

// The assignment makes `x` a local, so the `x` in `puts x` is no call. `def show` opens a scope
// that does not see it, and there the same bare `x` becomes a call. The setter gives one tag over
// all of `name=`, with none for the inner `name`; the block parameter `y` gives none either.
TEST(TagSemantics, RubyLocalsScopesAndIgnoredSetterNames) {
  const char* source =
      "x = 1\n"
      "puts x\n"
      "def show\n"
      "  x\n"
      "end\n"
      "def name=(v)\n"
      "  @name = v\n"
      "end\n"
      "obj.size\n"
      "[1].each { |y| y }\n";
  EXPECT_EQ(tags_of("lib/a.rb", source), (Lines{
                                             "puts call ref 2:0-4",
                                             "show method def 3:4-8",
                                             "x call ref 4:2-3",
                                             "name= method def 6:4-9",
                                             "obj call ref 9:0-3",
                                             "size call ref 9:4-8",
                                             "each call ref 10:4-8",
                                         }));
}

TEST(TagSemantics, RubyBlocksSeeOuterLocalsAndMethodsDoNot) {
  const char* source =
      "items.each do |a|\n"
      "  [1].map { |b| a + b }\n"
      "end\n"
      "def m\n"
      "  [1].each { |c| a }\n"
      "end\n"
      "a\n";
  EXPECT_EQ(tags_of("lib/b.rb", source), (Lines{
                                             "items call ref 1:0-5",
                                             "each call ref 1:6-10",
                                             "map call ref 2:6-9",
                                             "m method def 4:4-5",
                                             "each call ref 5:6-10",
                                             "a call ref 5:17-18",
                                             "a call ref 7:0-1",
                                         }));
}

// Plain functions and classes give no definitions here, because the JavaScript queries are not
// added to this row. Uses of a class still count, once as a type and once after `new`.
TEST(TagSemantics, TypeScriptRunsItsOwnQueriesAlone) {
  EXPECT_EQ(tags_of("a.ts", "function f() {}\n"), Lines{});
  EXPECT_EQ(tags_of("a.ts", "interface P {}\n"), Lines{"P interface def 1:10-11"});
  EXPECT_EQ(tags_of("a.ts", "class C {}\nconst c: C = new C();\n"),
            (Lines{"C type ref 2:9-10", "C class ref 2:17-18"}));
}

// One language name maps to two rows, and the extension alone decides between them. A language
// without a row gives nullopt.
TEST(TagSemantics, TsxIsChosenByExtensionInAnyCase) {
  EXPECT_EQ(row_for("typescript", "ui/View.TSX"), TagRow::Tsx);
  EXPECT_EQ(row_for("typescript", "ui/view.tsx"), TagRow::Tsx);
  EXPECT_EQ(row_for("typescript", "ui/view.ts"), TagRow::TypeScript);
  EXPECT_EQ(row_for("markdown", "README.md"), std::nullopt);
  // The TSX row runs the TSX grammar, under which JSX parses without errors
  // (the TypeScript grammar fails on it).
  const char* source = "const v = <div className=\"a\">hi</div>;\ninterface P {}\n";
  const TagConfig* tsx = tags_config(TagRow::Tsx);
  ASSERT_NE(tsx, nullptr);
  EXPECT_EQ(tsx->language, tree_sitter_tsx());
  EXPECT_FALSE(parses_with_errors(tree_sitter_tsx(), source));
  EXPECT_TRUE(parses_with_errors(tree_sitter_typescript(), source));
  // Runs the upper-case extension through the whole extraction, not just through row_for.
  EXPECT_EQ(tags_of("ui/View.TSX", source), Lines{"P interface def 2:10-11"});
  EXPECT_EQ(extract_tags("README.md", "# x\n"), std::nullopt);
  EXPECT_EQ(extract_tags("Makefile.unknown-ext", "x"), std::nullopt);
}

// The 11 units are 5 for `s = "`, 2 and 1 for the two characters, and 3 for `"; `; counted in
// bytes, the column would be 14.
TEST(TagPositions, ColumnsCountUtf16AndLinesCountLineFeedsOnly) {
  // U+1F600 is 4 bytes and 2 UTF-16 units; é is 2 bytes and 1 unit: 11 units
  // before "run".
  EXPECT_EQ(tags_of("a.py", "s = \"\xF0\x9F\x98\x80\xC3\xA9\"; run()\n"),
            (Lines{"s constant def 1:0-1", "run call ref 1:11-14"}));
  EXPECT_EQ(tags_of("a.py", "def \xC3\xA9t\xC3\xA9():\r\n    pass\r\n\r\ndef b():\r\n    pass\r\n"),
            (Lines{"\xC3\xA9t\xC3\xA9 function def 1:4-7", "b function def 4:4-5"}));
  EXPECT_EQ(tags_of("a.py", ""), Lines{});
  EXPECT_EQ(tags_of("a.c", ""), Lines{});
}

TEST(TagPositions, SameNameAtSamePlaceFromTwoPatternsIsOneTag) {
  // Go's type_spec pattern and its catch-all type_identifier pattern both
  // capture T's name in the declaration; the earlier pattern's tag stays.
  EXPECT_EQ(tags_of("a.go", "package main\ntype T struct{}\nvar x T\n"),
            (Lines{"T type def 2:5-6", "T type ref 3:6-7"}));
}

TEST(TagPositions, BrokenSourceStillGivesTheNamesThatParsed) {
  EXPECT_EQ(tags_of("a.py", "def ok():\n    pass\ndef (:\n"), Lines{"ok function def 1:4-6"});
  // The grammar recovers with a missing attribute name; it is not a name.
  EXPECT_EQ(tags_of("a.py", "obj.()\nf()\n"), Lines{"f call ref 2:0-1"});
}

// A null configuration means that a row's query or one of its regexes did not compile, so this
// covers each row's shipped queries.
TEST(TagConfigs, EveryRowCompilesLocalsThenTagsAndEveryRegexCompiles) {
  for (TagRow row : kAllTagRows) {
    SCOPED_TRACE(std::string(row_name(row)));
    const TagConfig* config = tags_config(row);
    ASSERT_NE(config, nullptr);
    for (const PatternInfo& p : config->patterns) {
      for (const TextPredicate& t : p.predicates) {
        // Only these two operators are expected to hold a compiled regex.
        if (t.op == TextPredicate::Op::Match || t.op == TextPredicate::Op::NotMatch) {
          EXPECT_NE(t.regex, nullptr);
        }
      }
    }
  }
  // The locals patterns come first and are told apart from the tags patterns.
  const TagConfig* ruby = tags_config(TagRow::Ruby);
  ASSERT_NE(ruby, nullptr);
  // The first locals pattern opens a scope that does not inherit, in line with Ruby methods not
  // seeing outer locals.
  EXPECT_TRUE(ruby->patterns.front().is_locals);
  EXPECT_FALSE(ruby->patterns.front().scope_inherits);
  EXPECT_FALSE(ruby->patterns.back().is_locals);
  EXPECT_TRUE(ruby->patterns.back().non_local);
}

// A failed build returns an error and no configuration, never a partial one.
TEST(TagConfigs, ABrokenQueryOrRegexMakesNoConfiguration) {
  const BuiltConfig bad_node = build_tag_config(tree_sitter_c(), "", "(no_such_node) @name");
  EXPECT_EQ(bad_node.config, nullptr);
  ASSERT_TRUE(bad_node.error.has_value());
  EXPECT_EQ(bad_node.error->what, "query");
  // With empty locals, the line feed is at offset 0 and the parenthesis at 1, so the unknown node
  // name starts at 2.
  EXPECT_EQ(bad_node.error->offset, 2u);  // after the locals text and its line feed
  // This query is valid for the grammar; only the unclosed group in its predicate fails, and the
  // error names that pattern.
  const BuiltConfig bad_regex = build_tag_config(
      tree_sitter_c(), "", "((identifier) @name @reference.call (#match? @name \"(\"))");
  EXPECT_EQ(bad_regex.config, nullptr);
  ASSERT_TRUE(bad_regex.error.has_value());
  EXPECT_EQ(bad_regex.error->what, "regex (");
}

TEST(TagConfigs, ThirtyTwoThreadsAtFirstUseBuildEachRowOnce) {
  // Holds each thread until all 32 have arrived, so that their first requests overlap.
  std::latch start(32);
  std::atomic<int> without_config{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 32; ++i) {
    // `i` is copied because the loop goes on changing it; the latch and the counter are shared by
    // reference and must outlive the threads.
    threads.emplace_back([&start, &without_config, i] {
      start.arrive_and_wait();
      // Every thread asks for every row, each starting at a different one.
      for (std::size_t k = 0; k < std::size(kAllTagRows); ++k) {
        // Thread 0 starts at row 0, thread 1 at row 1, and the index wraps around, so different
        // rows are requested at once as well as the same one.
        const TagRow row = kAllTagRows[(k + i) % std::size(kAllTagRows)];
        if (tags_config(row) == nullptr) without_config.fetch_add(1);
        if (!extract_tags_for_row(row, "x\n")) without_config.fetch_add(1);
      }
    });
  }
  // All threads must be finished before the counter and the build counts are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(without_config.load(), 0);
  for (TagRow row : kAllTagRows) {
    EXPECT_EQ(seams::config_builds(row), 1u) << row_name(row);
  }
}

}  // namespace
}  // namespace qm::index::tags

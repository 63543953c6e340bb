// The JSON text of replies: escaping, field writers, free values, builders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::http {
namespace {

using namespace json_fields;

// The string starts empty, so the result is exactly what write_escaped_str appends. That includes
// the surrounding quotation marks, which is why the empty input is expected back as two quotes.
std::string escaped(std::string_view text) {
  std::string out;
  write_escaped_str(out, text);
  return out;
}

TEST(JsonEscape, EscapesExactlyWhatTheStandardRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character case passes an explicit length of 3, because a string built from the
  // bare literal would stop at its leading NUL. The number of U+FFFD depends on whether a prefix
  // could still begin a valid character: E2 82 could, so the pair gives one replacement before z;
  // C0 starts nothing and A0 cannot follow ED, so C0 AF gives two and ED A0 80 gives three.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash / and del \x7f stay", "\"slash / and del \x7f stay\""},
      {"accents \xC3\xA9\xC3\xA0 and \xE2\x82\xAC and \xF0\x9F\x98\x80",
       "\"accents \xC3\xA9\xC3\xA0 and \xE2\x82\xAC and \xF0\x9F\x98\x80\""},
      // The comment-body case: quotation mark, backslash, tab and 0x01 escaped;
      // the slash and the letters unchanged.
      {"a\"b\\c\td\x01/\xC3\xA9", "\"a\\\"b\\\\c\\td\\u0001/\xC3\xA9\""},
      // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated at the end
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},                            // truncated in the middle
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong form
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\x80\"", "\"\xEF\xBF\xBD\\\"\""},  // lone continuation then a quote
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << "input: " << c.in;
}

// A record with every kind of entry, written the way subsystem writers do.
struct TestRecord {
  // The cases below fill this struct by position, so adding or moving a field means changing each
  // initialiser as well.
  std::string id;
  std::optional<std::string> author;
  std::optional<std::int64_t> line;
  bool resolved;
  std::int64_t delta;
  std::uint64_t big;
  std::uint32_t count;
  std::size_t size;
  std::vector<std::string> tags;
  std::optional<std::string> lang;  // left out when absent
};

// The calls between begin_object and end_object fix the order of the keys in the text, and the
// writers put the commas in. The string is returned only after end_object, since the closing brace
// is missing until then.
std::string write_record(const TestRecord& r) {
  std::string out;
  JsonObject obj = begin_object(out);
  write_str_field(obj, "id", r.id);
  write_opt_str_field(obj, "author", r.author);
  write_opt_i64_field(obj, "line", r.line);
  write_bool_field(obj, "resolved", r.resolved);
  write_i64_field(obj, "delta", r.delta);
  write_u64_field(obj, "big", r.big);
  write_u32_field(obj, "count", r.count);
  write_usize_field(obj, "size", r.size);
  write_str_list_field(obj, "tags", r.tags);
  write_view_field(obj, "branch", "", std::nullopt);
  // The test here is what leaves the key out. write_lang_field itself writes null for an absent
  // value, so without the condition the first and third records would gain "lang":null.
  if (r.lang) write_lang_field(obj, r.lang);
  end_object(obj);
  return out;
}

TEST(JsonFields, RecordEntriesInCallOrderNullVersusLeftOut) {
  struct Case {
    TestRecord record;
    std::string json;
  };
  // The first record has its optionals absent and expects null; the third has them present but
  // holding "" and 0, and expects those values, so a writer must ask whether a value is there and
  // not whether it is empty or zero. The second takes the integer fields to their limits:
  // 18446744073709551615 has to come out digit for digit, which a detour through double would not
  // give.
  const std::vector<Case> cases = {
      {{"c1", std::nullopt, std::nullopt, false, -1, 0, 0, 0, {}, std::nullopt},
       R"({"id":"c1","author":null,"line":null,"resolved":false,"delta":-1,"big":0,"count":0,)"
       R"("size":0,"tags":[],"view":{"kind":"branch","key":"","branch":null}})"},
      {{"c2",
        "agent",
        42,
        true,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::uint32_t>::max(),
        7,
        {"a", "b\"c"},
        "rust"},
       R"({"id":"c2","author":"agent","line":42,"resolved":true,"delta":-9223372036854775808,)"
       R"("big":18446744073709551615,"count":4294967295,"size":7,"tags":["a","b\"c"],)"
       R"("view":{"kind":"branch","key":"","branch":null},"lang":"rust"})"},
      {{"",
        std::string(""),
        0,
        false,
        std::numeric_limits<std::int64_t>::max(),
        1,
        1,
        1,
        {""},
        std::nullopt},
       R"({"id":"","author":"","line":0,"resolved":false,"delta":9223372036854775807,"big":1,)"
       R"("count":1,"size":1,"tags":[""],"view":{"kind":"branch","key":"","branch":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_record(c.record), c.json);
}

TEST(JsonFields, ViewStatusRowsAnchorAndNestedObjects) {
  std::string out;
  JsonObject obj = begin_object(out);
  write_view_field(obj, "branch_pair", "main...topic", "main");
  write_file_status_field(obj, "renamed");
  std::vector<int> rows = {1, 2};
  // The row callback gets the output string and not the enclosing object, so it opens and closes
  // an object of its own. The brackets and the comma between rows come from write_rows_field.
  write_rows_field(obj, rows, [](std::string& o, int n) {
    JsonObject row = begin_object(o);
    write_i64_field(row, "n", n);
    end_object(row);
  });
  // nlohmann::json keeps object keys sorted, so the parsed z, a order comes out as a, z. Entries
  // made by the field writers keep their call order instead.
  write_anchor_ctx_field(obj, nlohmann::json::parse(R"([{"z":1,"a":"x"}])"));
  // Unlike the row callback, this one receives an object that is already open and must not end it;
  // write_object_field does both.
  write_object_field(obj, "description", [](JsonObject& d) {
    write_str_field(d, "body", "b");
    write_null_field(d, "author");
  });
  write_lang_field(obj, std::nullopt);
  end_object(obj);
  EXPECT_EQ(out, R"({"view":{"kind":"branch_pair","key":"main...topic","branch":"main"},)"
                 R"("status":"renamed","rows":[{"n":1},{"n":2}],"anchor_ctx":[{"a":"x","z":1}],)"
                 R"("description":{"body":"b","author":null},"lang":null})");
}

TEST(JsonValue, FreeValuesSortKeysAndFormatNumbers) {
  // The keys are assigned out of alphabetical order on purpose, so that the expected text shows
  // the sorting.
  nlohmann::json v;
  v["ok"] = true;
  v["version"] = "2.0.0";
  v["degraded"] = false;
  std::string out;
  write_json_value(out, v);
  EXPECT_EQ(out, R"({"degraded":false,"ok":true,"version":"2.0.0"})");

  struct Case {
    nlohmann::json value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {nlohmann::json(nullptr), "null"},
      {nlohmann::json(-1), "-1"},
      {nlohmann::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {nlohmann::json(0.1), "0.1"},
      {nlohmann::json(2.0), "2.0"},
      {nlohmann::json(1e300), "1e+300"},
      {nlohmann::json::parse(R"({"b":[1,{"y":null,"x":"\u0001"}],"B":{},"a":[]})"),
       R"({"B":{},"a":[],"b":[1,{"x":"\u0001","y":null}]})"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::array(), "[]"},
  };
  for (const auto& c : cases) {
    std::string o;
    write_json_value(o, c.value);
    EXPECT_EQ(o, c.json);
  }
}

TEST(JsonResponses, BuildersAnswerJsonOr500PlainText) {
  HttpResponse ok = json_value_response(nlohmann::json{{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(ok[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(ok.body(), R"({"a":null,"b":1})");

  // A value without a JSON form: the partial text is dropped, 500 in plain text.
  HttpResponse bad = json_value_response(nlohmann::json{{"a", 1}, {"n", std::nan("")}});
  // NaN has no JSON number form. Since keys are written in sorted order, "a":1 comes before the
  // failing "n", so there is text to discard when the failure occurs.
  EXPECT_EQ(bad.result_int(), 500u);
  EXPECT_EQ(bad[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  // A leftover of the abandoned object would begin with a brace, so its absence shows that the
  // body was replaced and not added to.
  EXPECT_EQ(bad.body().find('{'), std::string::npos);
  EXPECT_FALSE(bad.body().empty());

  // The callback writes entries only; json_object_response supplies both braces around them.
  HttpResponse obj = json_object_response([](JsonObject& o) { write_null_field(o, "base"); });
  EXPECT_EQ(obj.body(), R"({"base":null})");
}

}  // namespace
}  // namespace qm::http

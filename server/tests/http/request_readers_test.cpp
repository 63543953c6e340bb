// Reading queries and JSON bodies into records, and their refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/api_error.h"
#include "http/json_body.h"
#include "http/query_reader.h"
#include "http/rejection.h"
#include "http/url.h"

namespace qm::http {
namespace {

namespace beast_http = boost::beast::http;

// A record in the form read_query expects: a static from_query that pulls each field from the
// reader by key and by type. The optional fields tell an absent key from a present one.
struct RowsQuery {
  std::string path;
  std::optional<std::uint32_t> from;
  std::optional<bool> disk;
  static RowsQuery from_query(QueryReader& q) {
    // The initialisers fill an aggregate by position, so they must stay in the order of the
    // members above. Braces also fix the evaluation order, so path is asked for first.
    return {q.required_str("path"), q.optional_u32("from"), q.optional_bool("disk")};
  }
};

TEST(QueryReader, ReadsRecordsAndRefusesWhatDoesNotFit) {
  struct Case {
    std::optional<std::string> query;
    std::string outcome;  // "path|from|disk" or "400: <body>"
  };
  // The bounds of from are tried on both sides: %2B4294967295 decodes to +4294967295, the largest
  // 32-bit value, and is read, while 4294967296 is refused as too large. An empty path is a value,
  // but an empty from is an error, since no digits remain to parse. Empty pairs, as in &&, are
  // skipped.
  const std::vector<Case> cases = {
      {"path=a.txt", "a.txt|-|-"},
      {"path=a%20b+c%2Bd&from=7&disk=true", "a b c+d|7|true"},
      {"path=x&disk=false&unknown=1&unknown=2", "x|-|false"},  // unknown keys ignored
      {"path=%C3%A9", "\xC3\xA9|-|-"},
      // Invalid UTF-8 would read as U+FFFD, merging distinct values: refused,
      // where the record asks for the key only.
      {"path=%FF",
       "400: Failed to deserialize query string: invalid value for field `path`: not valid "
       "UTF-8"},
      {"path=a&from=%FE%FF",
       "400: Failed to deserialize query string: invalid value for field `from`: not valid "
       "UTF-8"},
      {"path=a&other=%FF&%FF=1", "a|-|-"},
      {"&&path=&from=%2B4294967295", "|4294967295|-"},  // "+" itself means a space
      {std::nullopt, "400: Failed to deserialize query string: missing field `path`"},
      {"from=1", "400: Failed to deserialize query string: missing field `path`"},
      {"path=a&path=b", "400: Failed to deserialize query string: duplicate field `path`"},
      {"path=a&from=1&from=1", "400: Failed to deserialize query string: duplicate field `from`"},
      {"path=a&from=-1",
       "400: Failed to deserialize query string: invalid value for field "
       "`from`: invalid digit found in string"},
      {"path=a&from=4294967296",
       "400: Failed to deserialize query string: invalid value for "
       "field `from`: number too large to fit in target type"},
      {"path=a&from=",
       "400: Failed to deserialize query string: invalid value for field "
       "`from`: cannot parse integer from empty string"},
      {"path=a&disk=1",
       "400: Failed to deserialize query string: invalid value for field "
       "`disk`: provided string was not `true` or `false`"},
      {"path=a&disk=True",
       "400: Failed to deserialize query string: invalid value for field "
       "`disk`: provided string was not `true` or `false`"},
  };
  // The string got holds either the record or the refusal in one notation, so a row that should
  // fail but is read, or the reverse, shows up as a plain mismatch.
  for (const auto& c : cases) {
    std::string got;
    try {
      auto q =
          read_query<RowsQuery>(c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
      // A dash marks an absent optional, which keeps disk=false apart from no disk at all.
      got = q.path + "|" + (q.from ? std::to_string(*q.from) : "-") + "|" +
            (q.disk ? (*q.disk ? "true" : "false") : "-");
    } catch (const Rejection& r) {
      // Only Rejection is turned into text. An exception of an unrelated type leaves the loop and
      // fails the test.
      got = std::to_string(static_cast<int>(r.status())) + ": " + std::string(r.text());
    }
    EXPECT_EQ(got, c.outcome) << "query: " << c.query.value_or("<none>");
  }
}

// The nested record of NewComment, read through required_record. Its refusals show how a path such
// as view.kind is put before the message.
struct ViewRef {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  enum class Kind { Branch, Commit } kind;
  std::string key;
  std::optional<std::string> branch;
  static ViewRef from_json(JsonObjectReader& r) {
    // The pairs map the accepted spellings to values, and a refusal lists those spellings: kind
    // "tag" gives "expected `branch` or `commit`". An absent key becomes an empty string, whereas
    // branch stays an optional.
    return {r.required_enum<Kind>("kind", {{"branch", Kind::Branch}, {"commit", Kind::Commit}}),
            r.optional_str("key").value_or(""), r.optional_str("branch")};
  }
};

// Covers the common member types in one record: a nested record, a string, an integer, a boolean
// and a list. Only view and body are required.
struct NewComment {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  ViewRef view;
  std::string body;
  std::optional<std::int64_t> line;
  std::optional<bool> resolved;
  std::vector<std::string> tags;
  static NewComment from_json(JsonObjectReader& r) {
    // As in the other aggregates, the order must follow the members. Missing tags collapse to an
    // empty list, so the record cannot tell them from an empty array; both would show as 0.
    return {r.required_record<ViewRef>("view"), r.required_str("body"), r.optional_i64("line"),
            r.optional_bool("resolved"),
            r.optional_str_list("tags").value_or(std::vector<std::string>{})};
  }
};

// The counterpart to the records that ignore unknown members: with Refuse, one extra member makes
// the whole body fail, even when revision is valid.
struct Import {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Refuse;
  std::int64_t revision;
  static Import from_json(JsonObjectReader& r) { return {r.required_i64("revision")}; }
};

// An empty content_type leaves the header out altogether instead of sending an empty one, which is
// how the test of content types covers a missing header. The 11 is Beast's notation for HTTP/1.1.
HttpRequest json_request(std::string body, std::string content_type = "application/json") {
  HttpRequest req{beast_http::verb::post, "/x", 11};
  if (!content_type.empty()) req.set(beast_http::field::content_type, content_type);
  req.body() = std::move(body);
  return req;
}

// Reads the body as T and returns either what show makes of the record or "status: text" of the
// Rejection. T has to be named by the caller, since no argument carries it; Show is deduced from
// the lambda.
template <class T, class Show>
std::string outcome(const HttpRequest& req, Show show) {
  try {
    return show(read_json_body<T>(req));
  } catch (const Rejection& r) {
    return std::to_string(static_cast<int>(r.status())) + ": " + std::string(r.text());
  }
}

TEST(JsonBody, ReadsRecordsAndRefusesWhatDoesNotFit) {
  // Joins kind, key, branch, body, line, resolved and the number of tags with bars. An empty key
  // leaves nothing between two bars, while an absent branch prints a dash, hence
  // "commit||-|b|-|-|0".
  auto show = [](const NewComment& c) {
    return std::string(c.view.kind == ViewRef::Kind::Branch ? "branch" : "commit") + "|" +
           c.view.key + "|" + c.view.branch.value_or("-") + "|" + c.body + "|" +
           (c.line ? std::to_string(*c.line) : "-") + "|" +
           (c.resolved ? (*c.resolved ? "true" : "false") : "-") + "|" +
           std::to_string(c.tags.size());
  };
  // Shared opening of the refusals for JSON that parses but does not fit the record; these have
  // status 422, while unreadable JSON has 400.
  const std::string d = "422: Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Wrong types are reported with the path to the value, counting list items from zero: the 1 in
  // ["a",1] is tags[1]. Missing and duplicate members are reported by bare name, even inside view.
  // The line values 9223372036854775807 and 9223372036854775808 lie on either side of the 64-bit
  // limit: the first is read, the second is a 422.
  const std::vector<Case> cases = {
      {R"({"view":{"kind":"branch","key":"main"},"body":"hi"})", "branch|main|-|hi|-|-|0"},
      // null counts as absent for optional members; unknown members are ignored
      {R"({"view":{"kind":"commit","branch":null,"x":1},"body":"b","line":null,"resolved":null,"extra":[1]})",
       "commit||-|b|-|-|0"},
      {R"({"view":{"kind":"branch"},"body":"b","line":-3,"resolved":true,"tags":["a","b"]})",
       "branch||-|b|-3|true|2"},
      {R"({"view":{"kind":"branch"},"body":"b","line":9223372036854775807})",
       "branch||-|b|9223372036854775807|-|0"},
      {R"({"view":{"kind":"branch"}})", d + "missing field `body`"},
      {R"({"view":{"kind":"branch"},"body":null})",
       d + "body: invalid type: null, expected a string"},
      {R"({"view":{"kind":"branch"},"body":5})",
       d + "body: invalid type: integer `5`, expected a string"},
      {R"({"view":{"kind":"branch"},"body":"b","line":1.5})",
       d + "line: invalid type: floating point `1.5`, expected i64"},
      {R"({"view":{"kind":"branch"},"body":"b","line":9223372036854775808})",
       d + "line: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"view":{"kind":"branch"},"body":"b","resolved":"yes"})",
       d + "resolved: invalid type: a string, expected a boolean"},
      {R"({"view":{"kind":"branch"},"body":"b","tags":["a",1]})",
       d + "tags[1]: invalid type: integer `1`, expected a string"},
      {R"({"view":{"kind":"tag"},"body":"b"})",
       d + "view.kind: unknown variant `tag`, expected `branch` or `commit`"},
      {R"({"view":"main","body":"b"})", d + "view: invalid type: a string, expected an object"},
      {R"({"view":{"kind":"branch"},"body":"a","body":"b"})", d + "duplicate field `body`"},
      {R"({"view":{"kind":"branch","key":"a","key":"b"},"body":"b"})", d + "duplicate field `key`"},
      {R"([1,2])", d + "invalid type: a sequence, expected an object"},
      {R"({"view":)", "400: Failed to parse the request body as JSON: "},
      {"", "400: Failed to parse the request body as JSON: "},
      {"{\"body\":\"\xFF\"}", "400: Failed to parse the request body as JSON: "},
      // A number beyond a double's range is as unreadable as a syntax error.
      {R"({"view":{"kind":"branch"},"body":"b","line":1e999})",
       "400: Failed to parse the request body as JSON: "},
      {std::string(200, '[') + std::string(200, ']'),
       "400: Failed to parse the request body as JSON: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string got = outcome<NewComment>(json_request(c.body), show);
    // Rows with status 400 are compared by prefix only, because most of them leave out the detail
    // that follows it. All other rows must match in full.
    if (c.outcome.starts_with("400: ")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.body;
    }
  }
}

// Both bodies hold a valid revision, so the extra sections member alone decides the outcome.
TEST(JsonBody, RecordsThatRefuseUnknownMembers) {
  auto show = [](const Import& i) { return std::to_string(i.revision); };
  EXPECT_EQ(outcome<Import>(json_request(R"({"revision":3})"), show), "3");
  EXPECT_EQ(outcome<Import>(json_request(R"({"revision":3,"sections":[]})"), show),
            "422: Failed to deserialize the JSON body into the target type: unknown field "
            "`sections`");
}

// Members that have a default when left out but are not optional: absence
// takes the default, null is refused like any other wrong type.
struct Defaulted {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::string text;
  std::vector<std::string> list;
  std::size_t values = 0;
  static Defaulted from_json(JsonObjectReader& r) {
    // The defaulted readers return an empty optional when the member is absent, and value_or
    // supplies the default. A null is refused inside the reader, so it does not reach value_or.
    // The third member is left out of the braces and starts at its own initialiser, 0.
    Defaulted d{r.defaulted_str("text").value_or("<default>"),
                r.defaulted_str_list("list").value_or(std::vector<std::string>{"<default>"})};
    // Here null does count as absent: the pointer is null in both cases and values stays 0. The
    // elements are counted without a type check, so [1,"x",null] gives 3.
    if (const auto* array = r.optional_array("values")) d.values = array->size();
    return d;
  }
};

TEST(JsonBody, DefaultedMembersRefuseNull) {
  auto show = [](const Defaulted& d) {
    std::string out = d.text + "|";
    // The comma after each item, the last included, makes empty strings visible: ["b",""] prints
    // "b,," and an empty list prints nothing.
    for (const auto& item : d.list) out += item + ",";
    return out + "|" + std::to_string(d.values);
  };
  const std::string d = "422: Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Present but empty values must not be replaced by the defaults: "text":"" with "list":[] prints
  // "||0", whereas {} prints "<default>|<default>,|0".
  const std::vector<Case> cases = {
      {"{}", "<default>|<default>,|0"},
      {R"({"text":"","list":[],"values":null})", "||0"},
      {R"({"text":"a","list":["b",""],"values":[1,"x",null]})", "a|b,,|3"},
      {R"({"text":null})", d + "text: invalid type: null, expected a string"},
      {R"({"text":1})", d + "text: invalid type: integer `1`, expected a string"},
      {R"({"list":null})", d + "list: invalid type: null, expected a sequence"},
      {R"({"list":"a"})", d + "list: invalid type: a string, expected a sequence"},
      {R"({"list":[null]})", d + "list[0]: invalid type: null, expected a string"},
      {R"({"values":{}})", d + "values: invalid type: a map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Defaulted>(json_request(c.body), show), c.outcome) << c.body;
  }
}

TEST(JsonBody, ContentTypeMustBeJson) {
  auto show = [](const Import&) { return std::string("ok"); };
  // The body is valid for Import, so the header alone can cause a refusal.
  const std::string body = R"({"revision":1})";
  struct Case {
    std::string content_type;
    bool accepted;
  };
  // The media type is compared without regard to case and without its parameters, and a +json
  // suffix is accepted. The row application/jsonx rules out a mere prefix match.
  const std::vector<Case> cases = {
      {"application/json", true},           {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},   {"text/plain", false},
      {"text/plain; charset=utf-8", false}, {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},         {"", false},  // no header at all
  };
  for (const auto& c : cases) {
    std::string got = outcome<Import>(json_request(body, c.content_type), show);
    if (c.accepted) {
      EXPECT_EQ(got, "ok") << c.content_type;
    } else {
      EXPECT_EQ(got, "415: Expected request with `Content-Type: application/json`")
          << c.content_type;
    }
  }
}

// A record of every kind of name, read from a query and from a body alike.
struct Names {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::string path;
  std::optional<std::string> worktree, branch, ref, sha, head, key;
  // One template serves both readers, so a query and a body cannot drift apart in keys or kinds.
  // It relies on QueryReader and JsonObjectReader offering required_name and optional_name with
  // the same arguments.
  template <class Reader>
  static Names read(Reader& r) {
    Names n;
    // The wording of a refusal follows the NameKind, not the key: a bad sha is reported as "commit
    // must be a hexadecimal object ID", and a bad head as "head and base must be resolved object
    // ids".
    n.path = r.required_name("path", NameKind::FilePath);
    n.worktree = r.optional_name("worktree", NameKind::Worktree);
    n.branch = r.optional_name("branch", NameKind::Branch);
    n.ref = r.optional_name("ref", NameKind::ObjectId);
    n.sha = r.optional_name("sha", NameKind::CommitId);
    n.head = r.optional_name("head", NameKind::PinnedId);
    n.key = r.optional_name("key", NameKind::ViewKey);
    return n;
  }
  static Names from_query(QueryReader& q) { return read(q); }
  static Names from_json(JsonObjectReader& r) { return read(r); }
};

// Covers the list form, where one bad name refuses the whole request.
struct BranchList {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::vector<std::string> branches;
  static BranchList from_json(JsonObjectReader& r) {
    return {r.required_name_list("branches", NameKind::Branch)};
  }
};

TEST(RequestNames, EachKindRefusesItsBytesInItsRoutesWords) {
  // Built by count, because a string made from the literal "\0" would stop at the NUL and be
  // empty.
  const std::string nul(1, '\0');
  struct Case {
    std::string key;
    std::string value;
    std::string outcome;  // "ok" or "<status> <detail>"
  };
  // Statuses differ by kind: a bad worktree is a 404, the other refusals are 400. Line feeds and
  // carriage returns pass in a file path, though a NUL does not. Where the message quotes the
  // name, it carries the offending byte unchanged.
  const std::vector<Case> cases = {
      {"path", "a" + nul + "b", "400 path must be a relative repository file path"},
      {"path", "a\nb", "ok"},  // a file name may hold a line feed
      {"path", "a\rb", "ok"},
      {"worktree", "wt" + nul, "404 no worktree 'wt" + nul + "' in this repo"},
      {"worktree", "wt\n", "404 no worktree 'wt\n' in this repo"},
      {"branch", "main" + nul + "x", "400 no such branch 'main" + nul + "x'"},
      {"branch", "main\r", "400 no such branch 'main\r'"},
      {"branch", "feature/x y", "ok"},  // anything else is git's to judge
      {"ref", "abc\n", "400 ref must be a resolved object id"},
      {"sha", nul, "400 commit must be a hexadecimal object ID"},
      {"head", "a\nb", "400 head and base must be resolved object ids"},
      {"key", "a..b" + nul, "400 unknown view key 'a..b" + nul + "'"},
      {"key", "main..feature", "ok"},
  };
  auto show = [](const ApiError& e) { return std::to_string(e.status()) + " " + e.text(); };
  for (const Case& c : cases) {
    // Names requires path, so the requests for other keys carry a harmless path=a. When path
    // itself is under test it is cleared from the query, since a second one would be refused as a
    // duplicate. The JSON object needs no such step: assigning body["path"] replaces the value.
    std::string query = "path=a";
    nlohmann::json body{{"path", "a"}};
    if (c.key == "path") query.clear();
    query += (query.empty() ? "" : "&") + c.key + "=";
    for (const char raw : c.value) {
      // Without the cast, a byte from 0x80 up could be negative as a char and print as more than
      // two hex digits.
      const auto ch = static_cast<unsigned char>(raw);
      // Room for the percent sign, two digits and the terminator. Escaping every byte, so that a
      // line feed becomes %0A, keeps characters such as & or + in a value from being taken as
      // query syntax.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      query += hex;
    }
    body[c.key] = c.value;
    std::string from_query = "ok";
    std::string from_body = "ok";
    // Refused names arrive as ApiError, whose text stands without the "Failed to deserialize"
    // opening seen in the Rejection cases. If nothing is thrown, the result stays "ok".
    try {
      read_query<Names>(query);
    } catch (const ApiError& e) {
      from_query = show(e);
    }
    try {
      // The dump writes control characters as JSON escapes, so the reader meets them only after
      // parsing.
      read_json_body<Names>(json_request(body.dump()));
    } catch (const ApiError& e) {
      from_body = show(e);
    }
    // Both sources are held to the same expected text, which is what ties the query and body
    // readers together.
    EXPECT_EQ(from_query, c.outcome) << c.key << "=" << query;
    EXPECT_EQ(from_body, c.outcome) << body.dump();
  }
  // A list member is checked name by name.
  try {
    // The first name is acceptable and the second is not, so the refusal must come from checking
    // past the first item, and it quotes the failing name.
    read_json_body<BranchList>(
        json_request(nlohmann::json{{"branches", nlohmann::json::array({"ok", "b" + nul})}}.dump()));
    // Reached only if the read returned normally; without it, a reader that accepted the list
    // would pass unnoticed.
    ADD_FAILURE() << "a branch with a NUL in a list was read";
  } catch (const ApiError& e) {
    EXPECT_EQ(show(e), "400 no such branch 'b" + nul + "'");
  }
}

TEST(Url, SplitsTargetsAndDecodes) {
  EXPECT_EQ(split_target("/api/r/x?kind=a").path, "/api/r/x");
  EXPECT_EQ(*split_target("/api/r/x?kind=a").query, "kind=a");
  EXPECT_FALSE(split_target("/a").query.has_value());
  // A target in absolute form loses its scheme and authority, and one with no path after the
  // authority reads as "/".
  EXPECT_EQ(split_target("http://localhost:8788/api/health?x").path, "/api/health");
  EXPECT_EQ(split_target("http://localhost:8788").path, "/");
  // Malformed escapes are kept as they stand: %2F becomes a slash, while %zz and the cut-off %4
  // pass through.
  EXPECT_EQ(percent_decode("a%2Fb%zz%4", false), "a/b%zz%4");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // The second argument selects the query rule, where a plus sign means a space; in a path it
  // stays a plus.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
}

}  // namespace
}  // namespace qm::http

// The ticket list, read and creation routes over real HTTP on a real database
// file: the exact JSON of rows written by hand (odd ones included), creation
// with every kind of input, the list's filters and its statement count, and
// one event per created ticket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "support/db_fixture.h"

namespace qm::api {
namespace {

using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;
using Ids = std::vector<std::string>;

// Writes rows the way a hand-edited or older database may hold them: the
// CHECK constraints do not stop texts outside their lists.
std::string lenient(const std::string& statements) {
  return "PRAGMA ignore_check_constraints = ON;" + statements;
}

// Keeps the order of the reply, which the list tests compare. at() throws on a missing key, so a
// reply of another shape fails the test instead of giving a shorter list.
Ids ticket_ids(const std::string& body) {
  Ids out;
  const auto list = nlohmann::json::parse(body);
  for (const auto& t : list.at("tickets")) out.push_back(t.at("id"));
  return out;
}

TEST(WorkstreamTicketRows, OddRowsReadLeniently) {
  ApiServer board;
  // One row per oddity, each under its own ticket id, so that all of them can sit on one board and
  // be read one by one.
  struct Case {
    std::string id;
    std::string row;                    // the values after id
    std::vector<std::string> expected;  // texts the reply contains
  };
  // The last three columns for rows that do not test them: position, created_at and updated_at.
  const std::string tail = "1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'";
  // A lock is reported when agent, acquired and expiry are all set; with one of the three NULL it
  // is null. An unknown status reads as open. Labels that are not a JSON array read as [], and an
  // array loses its elements that are not texts, so ["a",1,"b"] gives ["a","b"]. SQLite reads
  // 1e999 as infinity, which JSON cannot write, hence null. A stored 2 is written as 2.0.
  const std::vector<Case> cases = {
      {"no-expiry",
       "'t', 'open', 'inbox', '[]', 'ag', '2026-01-01T00:00:00Z', NULL, " + tail,
       {R"("lock":null)"}},
      {"no-agent", "'t', 'open', 'inbox', '[]', NULL, 'a', 'b', " + tail, {R"("lock":null)"}},
      {"no-acquired", "'t', 'open', 'inbox', '[]', 'ag', NULL, 'b', " + tail, {R"("lock":null)"}},
      {"locked",
       "'t', 'in_progress', 'inbox', '[]', 'ag', 'a', 'b', " + tail,
       {R"("lock":{"agent_id":"ag","acquired_at":"a","expires_at":"b"})"}},
      {"weird-status",
       "'t', 'weird', 'inbox', '[]', NULL, NULL, NULL, " + tail,
       {R"("status":"open")"}},
      {"mixed-labels",
       R"('t', 'open', 'inbox', '["a",1,"b"]', NULL, NULL, NULL, )" + tail,
       {R"("labels":["a","b"])"}},
      {"string-labels",
       R"('t', 'open', 'inbox', '"a"', NULL, NULL, NULL, )" + tail,
       {R"("labels":[])"}},
      {"object-labels",
       "'t', 'open', 'inbox', '{}', NULL, NULL, NULL, " + tail,
       {R"("labels":[])"}},
      {"text-labels",
       "'t', 'open', 'inbox', 'nope', NULL, NULL, NULL, " + tail,
       {R"("labels":[])"}},
      {"julian",
       "'t', 'open', 'inbox', '[]', NULL, NULL, NULL, 2461034.5, 'c', 'u'",
       {R"("position":2461034.5,)"}},
      {"infinite",
       "'t', 'open', 'inbox', '[]', NULL, NULL, NULL, 1e999, 'c', 'u'",
       {R"("position":null,)"}},
      {"integer-position",
       "'t', 'open', 'inbox', '[]', NULL, NULL, NULL, 2, 'c', 'u'",
       {R"("position":2.0,)"}},
      {"unclaimed-in-progress",
       "'t', 'in_progress', 'inbox', '[]', NULL, NULL, NULL, " + tail,
       {R"("status":"in_progress","project_id":"inbox","labels":[],"lock":null,"entries":[])"}},
  };
  for (const auto& c : cases) {
    // The INSERT names no columns, so the values follow the table's column order; a change to that
    // order breaks these rows.
    board.sql(lenient("INSERT INTO workstream_ticket VALUES ('" + c.id + "', " + c.row + ")"));
  }
  // Odd entry and artifact texts.
  board.sql(lenient(
      "INSERT INTO workstream_entry VALUES ('e1', 'weird-status', 'bot', NULL, 'x', 'b', 'c');"
      "INSERT INTO workstream_artifact VALUES ('a1', 'e1', 'video', 'n', 'u', NULL, NULL, 'c');"));

  for (const auto& c : cases) {
    // The raw text is searched, not a parsed reply, because parsing would hide the key order, and
    // 2 and 2.0 would compare equal.
    const auto reply = board.get("/api/workstreams/tickets/" + c.id);
    ASSERT_EQ(reply.status, 200) << c.id << "\n" << reply.body;
    for (const auto& text : c.expected) {
      EXPECT_NE(reply.body.find(text), std::string::npos) << c.id << " lacks " << text << "\n"
                                                          << reply.body;
    }
  }
  // The ticket with the odd status also carries the odd entry: the unknown author 'bot' reads as
  // user, the unknown kind 'x' as note and the unknown artifact type 'video' as file.
  const auto odd = board.get("/api/workstreams/tickets/weird-status").body;
  EXPECT_NE(odd.find(R"("author":"user","author_id":null,"kind":"note")"), std::string::npos)
      << odd;
  EXPECT_NE(odd.find(R"("type":"file")"), std::string::npos) << odd;

  // The whole board still lists, every row in it.
  const auto list = board.get("/api/workstreams/tickets");
  ASSERT_EQ(list.status, 200) << list.body;
  // As many tickets as rows inserted: an odd value must not drop its ticket from the list or make
  // the whole list fail.
  EXPECT_EQ(ticket_ids(list.body).size(), cases.size());
  EXPECT_NE(list.body.find(R"("position":null,)"), std::string::npos);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamTicketRows, AWholeBoardIsWrittenExactly) {
  ApiServer board;
  // Entries and artifacts go in against their time order; a ticket with no
  // entries and an entry with no artifacts.
  board.sql(
      "INSERT INTO workstream_ticket VALUES "
      "('T1', 'Fix \"it\"' || char(10), 'waiting_user', 'inbox', '[\"ui\",\"ui\",\"\"]', "
      "  'agent-7', '2026-03-01T10:00:00Z', '2026-03-01T10:15:00.5Z', 3.25, "
      "  '2026-03-01T09:00:00Z', '2026-03-01T10:00:00Z'),"
      "('T0', 'Zero', 'open', 'inbox', '[]', NULL, NULL, NULL, 1, "
      "  '2026-02-01T00:00:00Z', '2026-02-01T00:00:00Z');"
      "INSERT INTO workstream_entry VALUES "
      "('e2', 'T1', 'agent', 'agent-7', 'report', 'done: see **shot**', '2026-03-01T10:05:00Z'),"
      "('e1', 'T1', 'user', NULL, 'issue', 'please', '2026-03-01T09:00:00Z');"
      "INSERT INTO workstream_artifact VALUES "
      "('a2', 'e2', 'link', 'site', 'https://example.test/x', NULL, NULL, "
      "  '2026-03-01T10:05:02Z'),"
      "('a1', 'e2', 'image', 'shot.png', '/workstream-files/shot.png', 'image/png', 2048, "
      "  '2026-03-01T10:05:01Z');");
  // Compared as text, so the key order, the explicit nulls and the number format all count. The
  // entries are in time order (e1 at 09:00, e2 at 10:05), and so are the artifacts of e2.
  const std::string t1 =
      R"({"id":"T1","title":"Fix \"it\"\n","status":"waiting_user","project_id":"inbox",)"
      R"("labels":["ui","ui",""],)"
      R"("lock":{"agent_id":"agent-7","acquired_at":"2026-03-01T10:00:00Z",)"
      R"("expires_at":"2026-03-01T10:15:00.5Z"},)"
      R"("entries":[)"
      R"({"id":"e1","ticket_id":"T1","author":"user","author_id":null,"kind":"issue",)"
      R"("body":"please","artifacts":[],"created_at":"2026-03-01T09:00:00Z"},)"
      R"({"id":"e2","ticket_id":"T1","author":"agent","author_id":"agent-7","kind":"report",)"
      R"("body":"done: see **shot**","artifacts":[)"
      R"({"id":"a1","type":"image","name":"shot.png","url":"/workstream-files/shot.png",)"
      R"("mime":"image/png","size":2048,"created_at":"2026-03-01T10:05:01Z"},)"
      R"({"id":"a2","type":"link","name":"site","url":"https://example.test/x",)"
      R"("mime":null,"size":null,"created_at":"2026-03-01T10:05:02Z"}],)"
      R"("created_at":"2026-03-01T10:05:00Z"}],)"
      R"("position":3.25,"created_at":"2026-03-01T09:00:00Z","updated_at":"2026-03-01T10:00:00Z"})";
  // With no entries the field is an empty array and not left out, and the stored position 1 is
  // written as 1.0.
  const std::string t0 =
      R"({"id":"T0","title":"Zero","status":"open","project_id":"inbox","labels":[],"lock":null,)"
      R"("entries":[],"position":1.0,"created_at":"2026-02-01T00:00:00Z",)"
      R"("updated_at":"2026-02-01T00:00:00Z"})";

  const auto list = board.get("/api/workstreams/tickets");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type"), "application/json");
  // T0 comes first by its position, 1 against 3.25. The same text for T1 is used for the list and
  // the single read, so the two routes must write a ticket alike.
  EXPECT_EQ(list.body, R"({"tickets":[)" + t0 + "," + t1 + "]}");
  const auto one = board.get("/api/workstreams/tickets/T1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"ticket":)" + t1 + "}");

  const auto missing = board.get("/api/workstreams/tickets/T2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"ticket not found","kind":"not_found"})");
  EXPECT_EQ(board.events(), Events{});
}

// The timeline queries pass the ids as one JSON array: ids that need escaping
// there, and bytes that are not UTF-8, still find their entries and artifacts.
TEST(WorkstreamTicketRows, AnyIdFindsItsTimeline) {
  ApiServer board;
  // These are SQL expressions and not the ids themselves: two build their text with char(9) or
  // from the bytes 66 FF 67, which are not UTF-8. The empty id and one made of JSON punctuation
  // are in the list too.
  const std::vector<std::string> ids = {
      "'q\"uote'",       "'back\\slash'",           "'tab' || char(9) || 'x'",
      "'\u00e9t\u00e9'", "CAST(X'66FF67' AS TEXT)", "''",
      "'[\"]'"};
  std::string statements;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string n = std::to_string(i);
    // The entry's id is the ticket's id plus '/e', so the same awkward bytes also reach the query
    // that looks up artifacts by entry. For i = 1 the rows are title t1, position 1, body b1 and
    // artifact a1.
    statements +=
        "INSERT INTO workstream_ticket (id, title, project_id, position, created_at, "
        "updated_at) VALUES (" +
        ids[i] + ", 't" + n + "', 'inbox', " + n + ", 'c', 'u');" +
        "INSERT INTO workstream_entry VALUES (" + ids[i] + " || '/e', " + ids[i] +
        ", 'user', NULL, 'issue', 'b" + n + "', 'c');" +
        "INSERT INTO workstream_artifact VALUES ('a" + n + "', " + ids[i] +
        " || '/e', 'file', 'n', 'u', NULL, NULL, 'c');";
  }
  board.sql(statements);
  const auto reply = board.get("/api/workstreams/tickets");
  ASSERT_EQ(reply.status, 200);
  // The parser throws on text that is not valid UTF-8, so this also checks that the odd bytes did
  // not go into the reply as they are.
  const auto list = nlohmann::json::parse(reply.body)["tickets"];
  ASSERT_EQ(list.size(), ids.size());
  // Position equals index, so list[i] belongs to ids[i]. Matching by index avoids comparing ids,
  // which matters for the one whose bytes cannot appear in JSON unchanged.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(list[i]["entries"].size(), 1u) << ids[i];
    EXPECT_EQ(list[i]["entries"][0]["body"], "b" + n) << ids[i];
    ASSERT_EQ(list[i]["entries"][0]["artifacts"].size(), 1u) << ids[i];
    EXPECT_EQ(list[i]["entries"][0]["artifacts"][0]["id"], "a" + n) << ids[i];
  }
}

// The creation of one ticket, then the state it left.
struct Created {
  int status = 0;
  nlohmann::json ticket;  // the reply's "ticket" on 200
  // The raw reply, kept for failure messages and for comparing the text exactly.
  std::string body;
};

Created create(ApiServer& board, const std::string& body) {
  const auto r = board.post("/api/workstreams/tickets", body);
  // The ticket stays null after a refusal, so callers must check the status before they read its
  // fields.
  Created c{r.status, nullptr, r.body};
  if (r.status == 200) c.ticket = nlohmann::json::parse(r.body).at("ticket");
  return c;
}

std::string counts(const ApiServer& board) {
  // A snapshot of the three tables as one line, such as "1|1|0\n" after one ticket without
  // artifacts. Comparing two of them shows whether a refused request left any row behind.
  return board.sql(
      "SELECT (SELECT count(*) FROM workstream_ticket), (SELECT count(*) FROM workstream_entry),"
      " (SELECT count(*) FROM workstream_artifact)");
}

TEST(WorkstreamTicketCreate, StoresWhatItWasGivenAndAnnouncesOnce) {
  ApiServer board;
  // The project is made through its route because its id is needed for a case below. Its event is
  // read away so that the first ticket's check sees one event.
  const std::string alpha = nlohmann::json::parse(
      board.post("/api/workstreams/projects", R"({"name":"Alpha"})").body)["project"]["id"];
  board.events();

  // labels_json is both the labels in the reply and the text stored in the column, so the two are
  // compared with one value.
  struct Case {
    std::string body;
    std::string title, project, author;
    std::optional<std::string> author_id;
    std::string labels_json, entry_body;
  };
  // Optional fields fall back quietly where the title does not. An unknown, empty or null
  // project_id gives inbox, and any author but the exact text "agent" seen here gives user, while
  // author_id is kept either way ("Agent" with "bot-1"). Trimming the title also removes the
  // no-break space U+00A0 and the em space U+2003. Labels keep their order, duplicates and blanks,
  // and an unknown field is ignored.
  const std::vector<Case> cases = {
      {R"({"title":" \u00a0 Fix it\u2003"})", "Fix it", "inbox", "user", {}, "[]", ""},
      {R"({"title":"a","author":"Agent","author_id":"bot-1","body":"b"})", "a", "inbox", "user",
       "bot-1", "[]", "b"},
      {R"({"title":"a","author":"agent","author_id":"bot-1"})", "a", "inbox", "agent", "bot-1",
       "[]", ""},
      {R"({"title":"a","author":"","author_id":null})", "a", "inbox", "user", {}, "[]", ""},
      {R"({"title":"a","project_id":")" + alpha + R"("})", "a", alpha, "user", {}, "[]", ""},
      {R"({"title":"a","project_id":"nope"})", "a", "inbox", "user", {}, "[]", ""},
      {R"({"title":"a","project_id":""})", "a", "inbox", "user", {}, "[]", ""},
      {R"({"title":"a","project_id":null,"author":null,"artifacts":null})",
       "a",
       "inbox",
       "user",
       {},
       "[]",
       ""},
      {R"({"title":"a","labels":["b","a","b",""],"unknown":{"x":1}})",
       "a",
       "inbox",
       "user",
       {},
       R"(["b","a","b",""])",
       ""},
  };
  // Starts at 0 because the first ticket on an empty board gets position 1; each further one must
  // be exactly 1 higher.
  double last_position = 0;
  for (const auto& c : cases) {
    const Created r = create(board, c.body);
    ASSERT_EQ(r.status, 200) << c.body << "\n" << r.body;
    const auto& t = r.ticket;
    const std::string id = t.at("id");
    // Decimal digits, a hyphen and six lowercase hex digits. regex_match needs the whole id to
    // fit, not just a part of it.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d+-[0-9a-f]{6})"))) << id;
    EXPECT_EQ(t.at("title"), c.title) << c.body;
    EXPECT_EQ(t.at("status"), "open");
    EXPECT_EQ(t.at("project_id"), c.project) << c.body;
    EXPECT_EQ(t.at("labels").dump(), c.labels_json) << c.body;
    EXPECT_TRUE(t.at("lock").is_null());
    EXPECT_EQ(t.at("created_at"), t.at("updated_at"));
    // Last on the whole board, whatever the project.
    EXPECT_EQ(t.at("position").get<double>(), last_position + 1) << c.body;
    last_position = t.at("position");
    // A ticket gets its issue entry even when the request has no body; the entry's text is then
    // empty.
    ASSERT_EQ(t.at("entries").size(), 1u);
    const auto& e = t.at("entries")[0];
    EXPECT_EQ(e.at("ticket_id"), id);
    EXPECT_EQ(e.at("kind"), "issue");
    EXPECT_EQ(e.at("author"), c.author) << c.body;
    // Null becomes an empty optional, so that a missing author_id and an empty text would not
    // compare equal.
    EXPECT_EQ(e.at("author_id").is_null() ? std::optional<std::string>()
                                          : std::optional<std::string>(e.at("author_id")),
              c.author_id)
        << c.body;
    EXPECT_EQ(e.at("body"), c.entry_body) << c.body;
    EXPECT_EQ(e.at("artifacts").dump(), "[]");
    // Ticket and first entry carry one time stamp, as created_at and updated_at do above.
    EXPECT_EQ(e.at("created_at"), t.at("created_at"));
    // The reply is what was stored.
    EXPECT_EQ(board.get("/api/workstreams/tickets/" + id).body, r.body);
    EXPECT_EQ(board.sql("SELECT title, project_id, labels FROM workstream_ticket WHERE id = '" +
                        id + "'"),
              c.title + "|" + c.project + "|" + c.labels_json + "\n");
    EXPECT_EQ(board.events(), Events{kWorkstreamsChanged}) << c.body;
  }
  // Nine cases, so 9: each creation took one step and none was skipped.
  EXPECT_EQ(last_position, static_cast<double>(cases.size()));
}

TEST(WorkstreamTicketCreate, RefusalsStoreAndAnnounceNothing) {
  ApiServer board;
  // One ticket is stored first, so the snapshot is not all zeros and would also show a refusal
  // that removed rows.
  ASSERT_EQ(create(board, R"({"title":"keep"})").status, 200);
  board.events();
  const std::string before = counts(board);
  // The text that the 422 replies share; after it comes the path of the field, if there is one,
  // and the reason.
  const std::string d = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact for 400, a prefix for the frame's refusals
  };
  const std::string title_required = R"({"detail":"title is required","kind":"bad_request"})";
  // Three kinds of refusal: a title that is blank after trimming is a 400 in JSON, a body of the
  // wrong shape is a 422 in plain text, and broken JSON is a 400 in plain text. Null is refused
  // for body, labels and title, although creation accepts it for project_id, author and artifacts.
  const std::vector<Case> cases = {
      {R"({"title":""})", 400, title_required},
      {R"({"title":" \u00a0"})", 400, title_required},
      {R"({"title":"a","body":null})", 422, d + "body: invalid type: null, expected a string"},
      {R"({"title":"a","labels":null})", 422,
       d + "labels: invalid type: null, expected a sequence"},
      {R"({"title":"a","labels":["x",1]})", 422, d + "labels[1]: invalid type: integer `1`"},
      {R"({"title":"a","artifacts":{"url":"u"}})", 422, d + "artifacts: invalid type: a map"},
      {R"({"title":5})", 422, d + "title: invalid type: integer `5`, expected a string"},
      {R"({"title":null})", 422, d + "title: invalid type: null, expected a string"},
      {R"({"body":"no title"})", 422, d + "missing field `title`"},
      {R"({"title":"a","title":"b"})", 422, d + "duplicate field `title`"},
      {R"({"title":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    const auto r = board.post("/api/workstreams/tickets", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    // A reply that begins with "{" is compared whole; the others are prefixes, because the text
    // after them is not fixed here.
    if (c.reply.starts_with("{")) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << "\n" << r.body;
    }
    EXPECT_EQ(counts(board), before) << c.body;
    EXPECT_EQ(board.events(), Events{}) << c.body;
  }
  // The body is valid JSON, so the content type alone causes the 415.
  const auto plain =
      board.call("POST", "/api/workstreams/tickets", R"({"title":"a"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(counts(board), before);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamTicketCreate, ArtifactDescriptors) {
  ApiServer board;
  // Thirteen descriptors, of which ten are stored: the one without a url, the one whose url is a
  // number and the bare string are dropped without failing the request. In the rest a bad field is
  // replaced and the artifact stays.
  const std::string descriptors = R"([
      {"url":"u-only"},
      {"type":"image","name":"no-url"},
      {"url":5,"name":"numeric-url"},
      "not an object",
      {"url":"i","type":"IMAGE","name":"upper"},
      {"url":"i","type":"image","name":"img","mime":"image/png","size":-3},
      {"url":"s","name":"fraction","size":12.5},
      {"url":"s","name":"text-size","size":"12"},
      {"url":"s","name":"huge","size":18446744073709551615},
      {"url":"s","name":"largest","size":9223372036854775807},
      {"url":"/workstream-files/up.png","type":"image","name":"upload","id":"up-1",
       "created_at":"2026-01-01T00:00:00Z","mime":"image/png","size":12},
      {"url":"l","type":"link","name":"lnk","mime":5},
      {"url":"n","name":7}])";
  const Created r = create(board, R"({"title":"t","artifacts":)" + descriptors + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& entry = r.ticket.at("entries").at(0);
  const std::string at = entry.at("created_at");

  // mime and size are JSON values so that one field can hold a null, a text or a number.
  struct Expected {
    std::string name, type, url;
    nlohmann::json mime, size;
    std::string id, created_at;  // "" : a new id / the entry's time
  };
  // A missing or non-text name falls back to the url ("u-only", "n"). The type is matched exactly,
  // so "IMAGE" becomes file, and a mime that is not text becomes null. A size must be an integer
  // that fits 64 signed bits: 9223372036854775807 is kept, 18446744073709551615 is not, 12.5 and
  // "12" are not, and -3 passes because the sign is not checked.
  const std::vector<Expected> expected = {
      {"u-only", "file", "u-only", nullptr, nullptr, "", ""},
      {"upper", "file", "i", nullptr, nullptr, "", ""},
      {"img", "image", "i", "image/png", -3, "", ""},
      {"fraction", "file", "s", nullptr, nullptr, "", ""},
      {"text-size", "file", "s", nullptr, nullptr, "", ""},
      {"huge", "file", "s", nullptr, nullptr, "", ""},
      {"largest", "file", "s", nullptr, 9223372036854775807LL, "", ""},
      {"upload", "image", "/workstream-files/up.png", "image/png", 12, "up-1",
       "2026-01-01T00:00:00Z"},
      {"lnk", "link", "l", nullptr, nullptr, "", ""},
      {"n", "file", "n", nullptr, nullptr, "", ""},
  };
  const auto& got = entry.at("artifacts");
  // Asserted before got[0] is read; it also shows that the three dropped descriptors left nothing
  // behind.
  ASSERT_EQ(got.size(), expected.size()) << got.dump();
  // The upload's own, earlier created_at puts it first.
  EXPECT_EQ(got[0].at("name"), "upload");
  // Matched by name and not by index: nine of the artifacts share the entry's time, so their order
  // among themselves is not tested. This needs the names in the table to be unique.
  for (const auto& e : expected) {
    const nlohmann::json* a = nullptr;
    for (const auto& g : got) {
      if (g.at("name") == e.name) a = &g;
    }
    ASSERT_NE(a, nullptr) << e.name;
    EXPECT_EQ(a->at("type"), e.type) << e.name;
    EXPECT_EQ(a->at("url"), e.url) << e.name;
    EXPECT_EQ(a->at("mime"), e.mime) << e.name;
    EXPECT_EQ(a->at("size"), e.size) << e.name;
    if (e.id.empty()) {
      EXPECT_TRUE(
          std::regex_match(a->at("id").get<std::string>(), std::regex(R"(\d+-[0-9a-f]{6})")))
          << e.name;
    } else {
      EXPECT_EQ(a->at("id"), e.id);
    }
    EXPECT_EQ(a->at("created_at"), e.created_at.empty() ? at : e.created_at) << e.name;
  }
  // Integer sizes are written as integers.
  EXPECT_NE(r.body.find(R"("size":-3,)"), std::string::npos);
  // Checks the storage class in SQLite: the three integers are -3, 12 and 9223372036854775807, and
  // the other seven sizes are NULL. A size stored as real or text would add a row to the result.
  EXPECT_EQ(
      board.sql("SELECT typeof(size), count(*) FROM workstream_artifact GROUP BY 1 ORDER BY 1"),
      "integer|3\nnull|7\n");
}

TEST(WorkstreamTicketCreate, ADuplicateArtifactIdFailsWholeAndStoresNothing) {
  ApiServer board;
  const std::string before = counts(board);
  // The urls differ, so the shared id alone is the clash. The message names the second descriptor,
  // by its url since it has no name.
  const auto r =
      board.post("/api/workstreams/tickets",
                 R"({"title":"t","artifacts":[{"url":"a","id":"same"},{"url":"b","id":"same"}]})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail":"artifact 'b' (same) is listed twice","kind":"conflict"})");
  // The ticket and its entry must be absent too, not just the artifacts.
  EXPECT_EQ(counts(board), before);
  EXPECT_EQ(board.events(), Events{});
  // An id stored by an earlier ticket fails the same way.
  ASSERT_EQ(create(board, R"({"title":"t","artifacts":[{"url":"a","id":"taken"}]})").status, 200);
  board.events();
  const std::string after_first = counts(board);
  // The url is the same as before and the ticket is another: creating a ticket is not treated as a
  // replay, so this is a 409 and not a 200.
  EXPECT_EQ(create(board, R"({"title":"u","artifacts":[{"url":"a","id":"taken"}]})").status, 409);
  EXPECT_EQ(counts(board), after_first);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamTicketCreate, FollowsTheLargestPositionOfABackfilledBoard) {
  // A board from before positions existed: the upgrade numbers its tickets by
  // their creation time in julian days.
  ApiServer board({.before_open = [](const std::filesystem::path& db) {
    testing::make_main_db_at(db, 5);
    testing::sql(db,
                 "INSERT INTO workstream_ticket (id, title, project_id, created_at, updated_at) "
                 "VALUES ('old1', 'a', 'inbox', '2024-01-01T00:00:00Z', 'u'),"
                 "       ('old2', 'b', 'inbox', '2024-06-01T12:00:00.5Z', 'u')");
  }});
  const Created r = create(board, R"({"title":"new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.ticket.at("id");
  // Compared inside SQLite, so the stored number does not pass through rounded text. The expected
  // value comes from old2, the later of the two tickets, plus 1.
  EXPECT_EQ(board.sql("SELECT position = julianday('2024-06-01T12:00:00.5Z') + 1 FROM "
                      "workstream_ticket WHERE id = '" +
                      id + "'"),
            "1\n");
  // The reply's number is the stored one, digit for digit.
  const std::string body = r.body;
  // 11 is the length of "position": with its quotes and colon, so `from` points at the first
  // digit; the number ends at the next comma.
  const auto from = body.find("\"position\":") + 11;
  const std::string written = body.substr(from, body.find(',', from) - from);
  // The text cut from the reply is put into the SQL as a literal. SQLite must read it back as the
  // same double, which fails if the reply rounds the position.
  EXPECT_EQ(
      board.sql("SELECT position = " + written + " FROM workstream_ticket WHERE id = '" + id + "'"),
      "1\n");
  // The old tickets come in order of creation, as the positions they got are their creation times,
  // and the new one follows.
  EXPECT_EQ(ticket_ids(board.get("/api/workstreams/tickets").body), (Ids{"old1", "old2", id}));
}

TEST(WorkstreamTicketList, FiltersKeepPositionOrder) {
  ApiServer board;
  // Inserted against position order. Locks: expired long ago, expiring in the
  // far future, and one missing its expiry (so no lock at all).
  const std::string past = "'ag', '2000-01-01T00:00:00Z', '2000-01-01T00:15:00Z'";
  const std::string future = "'ag', '2026-01-01T00:00:00Z', '9999-01-01T00:00:00Z'";
  const std::string none = "NULL, NULL, NULL";
  // `lock` holds three SQL values, for agent, acquired and expiry, and is pasted into the INSERT
  // without quotes around it.
  struct Row {
    std::string id, status, project, lock;
    double position;
  };
  // Positions fall from 10 to 1.5 down the table, so the expected lists read it from the bottom
  // up. The statuses and projects are mixed so that each filter has rows to leave out.
  const std::vector<Row> rows = {
      {"d-exp", "done", "inbox", past, 10},
      {"d", "done", "p2", none, 9},
      {"b", "backlog", "inbox", none, 8},
      {"w", "waiting_user", "inbox", none, 7},
      {"p-held", "in_progress", "inbox", past, 6},
      {"p-free", "in_progress", "p2", none, 5},
      {"o-partial", "open", "inbox", "'ag', '2026-01-01T00:00:00Z', NULL", 4},
      {"o-held", "open", "inbox", future, 3},
      {"o-expired", "open", "p2", past, 2},
      {"o-free", "open", "inbox", none, 1.5},
  };
  board.sql("INSERT INTO workstream_project VALUES ('p2', 'Two', '#2', '2026-01-01T00:00:00Z')");
  for (const auto& r : rows) {
    board.sql("INSERT INTO workstream_ticket VALUES ('" + r.id + "', 't', '" + r.status + "', '" +
              r.project + "', '[]', " + r.lock + ", " + std::to_string(r.position) + ", 'c', 'u')");
  }
  // One entry with one artifact gives the unfiltered list something to fetch in all three of its
  // queries, so the statement limit below is really tested.
  board.sql(
      "INSERT INTO workstream_entry VALUES ('e1', 'o-free', 'user', NULL, 'issue', '', 'c');"
      "INSERT INTO workstream_artifact VALUES ('a1', 'e1', 'file', 'n', 'u', NULL, NULL, 'c');");
  const Ids all = {"o-free", "o-expired", "o-held", "o-partial", "p-free",
                   "p-held", "w",         "b",      "d",         "d-exp"};

  struct Case {
    std::string query;
    Ids ids;
  };
  // Available means open and without a live claim. o-held drops out because its claim runs to
  // 9999; o-expired and o-partial stay in, and p-free does not count because it is in_progress.
  // Filters combine, so done with available gives nothing. An unknown or empty project_id matches
  // no ticket here, unlike creation, where it falls back to inbox. Unknown parameters are ignored,
  // even when repeated.
  const std::vector<Case> cases = {
      {"", all},
      {"?available=false", all},
      {"?available=true", {"o-free", "o-expired", "o-partial"}},
      {"?status=open", {"o-free", "o-expired", "o-held", "o-partial"}},
      {"?status=done", {"d", "d-exp"}},
      {"?status=in_progress&available=true", {}},
      {"?status=done&available=true", {}},
      {"?project_id=p2", {"o-expired", "p-free", "d"}},
      {"?project_id=p2&available=true&status=open", {"o-expired"}},
      {"?project_id=nope", {}},
      {"?project_id=", {}},
      {"?unknown=1&unknown=2", all},
  };
  for (const auto& c : cases) {
    const auto before = board.statements();
    const auto r = board.get("/api/workstreams/tickets" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << "\n" << r.body;
    EXPECT_EQ(ticket_ids(r.body), c.ids) << c.query;
    if (c.ids.empty()) {
      EXPECT_EQ(r.body, R"({"tickets":[]})") << c.query;
    }
    // An upper limit and not an exact number, because a list without tickets needs fewer
    // statements.
    EXPECT_LE(board.statements() - before, 3u) << c.query;
  }

  struct Refusal {
    std::string query;
    std::string body;  // exact, or a prefix when it ends in ": "
  };
  // Status texts are matched exactly: %20 is decoded to a space, and "open " is then refused with
  // the space in the message. An empty value is refused for status and for available, and a known
  // parameter may not be given twice, even with the same value.
  const std::vector<Refusal> refusals = {
      {"?status=Open", R"({"detail":"invalid status: Open","kind":"bad_request"})"},
      {"?status=", R"({"detail":"invalid status: ","kind":"bad_request"})"},
      {"?status=open%20", R"({"detail":"invalid status: open ","kind":"bad_request"})"},
      {"?available=yes", "Failed to deserialize query string: "},
      {"?available=", "Failed to deserialize query string: "},
      {"?status=open&status=done", "Failed to deserialize query string: "},
      {"?available=true&available=true", "Failed to deserialize query string: "},
  };
  for (const auto& c : refusals) {
    const auto before = board.statements();
    const auto r = board.get("/api/workstreams/tickets" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    // The two kinds of refusal differ in format: a bad status is answered in JSON, a query string
    // that cannot be read in plain text.
    if (c.body.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << c.query << "\n" << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.query;
    } else {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
    // No statement may run for a refused query, so the checks must stay ahead of the database
    // read.
    EXPECT_EQ(board.statements(), before) << c.query;
  }
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamTicketList, StaysThreeStatementsForAnyNumberOfEntries) {
  ApiServer board;
  // 40,000 tickets of one entry each, and one entry of them with an artifact:
  // both timeline queries carry more ids than SQLite takes parameters.
  board.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO workstream_ticket (id, title, project_id, position, created_at, updated_at) "
      "SELECT 't' || i, 'ticket ' || i, 'inbox', i, 'c', 'u' FROM n;"
      "INSERT INTO workstream_entry (id, ticket_id, author, kind, body, created_at) "
      "SELECT 'e' || substr(id, 2), id, 'user', 'issue', 'x', 'c' FROM workstream_ticket;"
      "INSERT INTO workstream_artifact VALUES ('a', 'e39999', 'file', 'n', 'u', NULL, 1, 'c');");
  const auto before = board.statements();
  const auto r = board.get("/api/workstreams/tickets");
  // The message is cut to 200 characters because a full reply would list 40,000 tickets.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  // Exactly three: one for the tickets, one for their entries and one for the artifacts. Splitting
  // the ids into batches or reading ticket by ticket would raise the number.
  EXPECT_EQ(board.statements() - before, 3u);
  const auto list = nlohmann::json::parse(r.body)["tickets"];
  ASSERT_EQ(list.size(), 40000u);
  // Index 39998 is t39999, as positions start at 1 and indexes at 0. Finding the artifact near the
  // end shows that the ids were not cut off.
  EXPECT_EQ(list[39998]["entries"][0]["artifacts"][0]["id"], "a");
  // The sum over all tickets shows that no entry was lost or attached twice.
  std::size_t entries = 0;
  for (const auto& t : list) entries += t["entries"].size();
  EXPECT_EQ(entries, 40000u);

  // Fewer statements when there is nothing to attach.
  const auto none_before = board.statements();
  EXPECT_EQ(board.get("/api/workstreams/tickets?status=done").body, R"({"tickets":[]})");
  // The ticket query alone: no ticket is done, so there are no ids to look up entries or artifacts
  // for.
  EXPECT_EQ(board.statements() - none_before, 1u);
}

}  // namespace
}  // namespace qm::api

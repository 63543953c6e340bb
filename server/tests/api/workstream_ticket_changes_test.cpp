// Changes to existing tickets over real HTTP on a real database file: status
// changes, timeline entries with the hand-off rules, edits and deletion, with
// the claim rule (only in_progress keeps a claim) and the events they send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "support/temp_dir.h"
#include "workstreams/ticket_writes.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;
namespace wstreams = qm::workstreams;

// GoogleTest builds a new fixture object for each test, so no test sees another's tickets or
// events. The tests below rely on that when they count whole tables or read labels without a WHERE
// clause.
class TicketChanges : public ::testing::Test {
 protected:
  // A new ticket; its events are consumed.
  std::string create(const std::string& body = R"({"title":"t","body":"the issue"})") {
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so work
    // only in void functions.
    const auto r = board_.post("/api/workstreams/tickets", body);
    EXPECT_EQ(r.status, 200) << r.body;
    board_.events();
    return json::parse(r.body)["ticket"]["id"];
  }
  // Puts the ticket in `status` with a claim by "a1" that lasts, written
  // straight into the row.
  void set_row(const std::string& id, const std::string& status, bool claimed) {
    // Going around the routes allows pairs of status and claim that the hand-off rules would not
    // leave behind, and leaves updated_at as it was. The expiry in the year 9999 keeps the claim
    // live however late the test runs; without a claim all three lock columns are cleared
    // together. The texts are pasted into the SQL, so they must not hold a quote.
    board_.sql("UPDATE workstream_ticket SET status = '" + status + "', lock_agent_id = " +
               (claimed ? "'a1', lock_acquired_at = '2026-01-01T00:00:00Z', lock_expires_at = "
                          "'9999-01-01T00:00:00Z'"
                        : "NULL, lock_acquired_at = NULL, lock_expires_at = NULL") +
               " WHERE id = '" + id + "'");
  }
  std::string path(const std::string& id, const std::string& rest = "") {
    return "/api/workstreams/tickets/" + id + rest;
  }

  ApiServer board_;
};

// Calls the rule function directly, with no server. An empty result means "leave the status
// alone", which differs from returning the current status.
TEST(StatusAfterEntry, FirstFittingRuleDecides) {
  using S = wstreams::TicketStatus;
  using A = wstreams::EntryAuthor;
  using K = wstreams::EntryKind;
  // An empty `requested` is an entry sent without a status. An empty `current` is a ticket whose
  // status is not known: a report still gives waiting_user then, but a user's feedback moves
  // nothing.
  struct Case {
    std::optional<S> requested;
    A author;
    K kind;
    std::optional<S> current;
    std::optional<S> after;
  };
  const Case cases[] = {
      // An explicit status wins over every other rule.
      {S::in_progress, A::agent, K::report, S::in_progress, S::in_progress},
      {S::done, A::user, K::feedback, S::waiting_user, S::done},
      {S::open, A::agent, K::progress, std::nullopt, S::open},
      // An agent's report hands the ticket to the user, from anywhere.
      {std::nullopt, A::agent, K::report, S::in_progress, S::waiting_user},
      {std::nullopt, A::agent, K::report, S::backlog, S::waiting_user},
      {std::nullopt, A::agent, K::report, S::done, S::waiting_user},
      {std::nullopt, A::agent, K::report, std::nullopt, S::waiting_user},
      // A user's entry of any kind reopens a ticket waiting for them.
      {std::nullopt, A::user, K::feedback, S::waiting_user, S::open},
      {std::nullopt, A::user, K::note, S::waiting_user, S::open},
      {std::nullopt, A::user, K::report, S::waiting_user, S::open},
      // Nothing else moves the status.
      {std::nullopt, A::user, K::feedback, S::backlog, std::nullopt},
      {std::nullopt, A::user, K::feedback, S::done, std::nullopt},
      {std::nullopt, A::user, K::note, S::in_progress, std::nullopt},
      {std::nullopt, A::agent, K::progress, S::waiting_user, std::nullopt},
      {std::nullopt, A::agent, K::note, S::in_progress, std::nullopt},
      {std::nullopt, A::user, K::feedback, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message names author, kind and current status, so a failing row can be found in the
    // table; "?" stands for an empty current status.
    EXPECT_EQ(wstreams::status_after_entry(c.requested, c.author, c.kind, c.current), c.after)
        << wstreams::to_text(c.author) << " " << wstreams::to_text(c.kind) << " on "
        << (c.current ? wstreams::to_text(*c.current) : "?");
  }
}

// The rules through the route: status and claim afterwards, one event, and the
// entry's created_at as the ticket's updated_at.
TEST_F(TicketChanges, EntriesApplyTheHandOffRulesAndKeepAClaimOnlyInProgress) {
  // `before` and `claimed` are written into the row, `entry` is the request body, and the last two
  // fields are what the reply must show.
  struct Case {
    std::string before;
    bool claimed;
    std::string entry;
    std::string after;
    bool lock_after;
  };
  // The first two rows differ in the explicit status: a plain report moves in_progress to
  // waiting_user and drops the claim, while the same kind of entry with "status":"in_progress"
  // stays and keeps it. The last row reaches in_progress from an unclaimed ticket and must still
  // have no lock, so an entry does not create a claim.
  const std::vector<Case> cases = {
      {"in_progress", true, R"({"author":"agent","kind":"report","body":"done"})", "waiting_user",
       false},
      {"in_progress", true,
       R"({"author":"agent","kind":"report","status":"in_progress","author_id":"a1"})",
       "in_progress", true},
      {"in_progress", true, R"({"author":"agent","kind":"progress"})", "in_progress", true},
      {"done", false, R"({"author":"agent","kind":"report"})", "waiting_user", false},
      {"backlog", false, R"({"author":"agent","kind":"report"})", "waiting_user", false},
      {"waiting_user", false, R"({"author":"user","kind":"note"})", "open", false},
      {"waiting_user", false, R"({"author":"agent","kind":"progress"})", "waiting_user", false},
      {"backlog", false, R"({"author":"user","kind":"feedback"})", "backlog", false},
      {"done", false, R"({"author":"user","kind":"feedback"})", "done", false},
      {"in_progress", true, R"({"author":"user","kind":"feedback","status":"done"})", "done",
       false},
      {"open", false, R"({"author":"user","kind":"note","status":"in_progress"})", "in_progress",
       false},
  };
  for (const auto& c : cases) {
    // A new ticket per row, so the entry count checked below does not depend on the rows before
    // it.
    const std::string id = create();
    set_row(id, c.before, c.claimed);
    const auto r = board_.post(path(id, "/entries"), c.entry);
    // ASSERT, because the lines below read fields that a refusal would not contain.
    ASSERT_EQ(r.status, 200) << c.entry << "\n" << r.body;
    const json reply = json::parse(r.body);
    // "ticket" first, then "entry".
    EXPECT_EQ(r.body.rfind(R"({"ticket":{)", 0), 0u);
    const json& ticket = reply["ticket"];
    EXPECT_EQ(ticket["status"], c.after) << c.before << " + " << c.entry;
    EXPECT_EQ(ticket["lock"].is_null(), !c.lock_after) << c.before << " + " << c.entry;
    const json& entry = reply["entry"];
    EXPECT_EQ(ticket["updated_at"], entry["created_at"]);
    // Creation stored the issue entry, so the posted one is the second, at index 1. The size is
    // asserted first to keep that index in range.
    ASSERT_EQ(ticket["entries"].size(), 2u);
    EXPECT_EQ(ticket["entries"][1], entry);
    // One event, although the request may have added an entry, changed the status and dropped a
    // claim.
    EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});
  }
}

TEST_F(TicketChanges, EntryBodiesAuthorsAndArtifactsAreStoredAsSent) {
  const std::string id = create();
  const auto r = board_.post(path(id, "/entries"), R"({"author":"agent","kind":"note"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json entry = json::parse(r.body)["entry"];
  // Missing fields get defaults: an empty text for the body, null for author_id and an empty array
  // for artifacts.
  EXPECT_EQ(entry["body"], "");
  EXPECT_TRUE(entry["author_id"].is_null());
  EXPECT_EQ(entry["artifacts"], json::array());

  // "body": null is not an empty body: the reader refuses it.
  EXPECT_EQ(
      board_.post(path(id, "/entries"), R"({"author":"user","kind":"note","body":null})").status,
      422);

  // A descriptor attached once more. The same request sent again (a retry
  // whose first reply was lost) gives back the stored entry and changes
  // nothing; any other reuse is a 409 that names the artifact and stores
  // nothing of the request.
  const std::string with =
      R"({"author":"agent","kind":"report","body":"x","artifacts":[{"id":"up-1","url":"/workstream-files/a.png","type":"image","created_at":"2026-01-01T00:00:00Z"}]})";
  // This report is the request that the first table row repeats byte for byte. It also moves the
  // ticket to waiting_user, which the status change below undoes.
  const auto first = board_.post(path(id, "/entries"), with);
  ASSERT_EQ(first.status, 200) << first.body;
  const json stored_entry = json::parse(first.body)["entry"];
  EXPECT_EQ(json::parse(first.body)["ticket"]["status"], "waiting_user");
  // The user answers in between: a replay must not hand the ticket back again.
  ASSERT_EQ(board_.post(path(id, "/status"), R"({"status":"open"})").status, 200);
  const std::string other = create();
  board_.events();
  // Four entries at this point: the issue, the note and the report on the first ticket, and the
  // issue on the second. Each row below must leave that number alone.
  const std::string entries_before = board_.sql("SELECT count(*) FROM workstream_entry");
  // The descriptor has no name, so the message shows its url in the quotes; the "listed twice" row
  // has a name and shows that instead.
  const std::string taken =
      R"({"detail":"artifact '/workstream-files/a.png' (up-1) is already attached to an earlier entry; upload the file again to attach it to another one","kind":"conflict"})";
  struct Case {
    std::string what;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the whole reply when refused
  };
  // The rows run against one board in sequence, which works because none of them may change it.
  // The descriptors of the changed requests leave out created_at, and the new ticket's also leaves
  // out the type, yet the id up-1 is still recognised. In "listed twice" the id up-2 is stored
  // nowhere: the clash is within the request itself.
  const std::vector<Case> cases = {
      {"same request again", path(id, "/entries"), with, 200, ""},
      {"another body", path(id, "/entries"),
       R"({"author":"agent","kind":"report","body":"y","artifacts":[{"id":"up-1","url":"/workstream-files/a.png","type":"image"}]})",
       409, taken},
      {"another kind", path(id, "/entries"),
       R"({"author":"agent","kind":"progress","body":"x","artifacts":[{"id":"up-1","url":"/workstream-files/a.png","type":"image"}]})",
       409, taken},
      {"one artifact more", path(id, "/entries"),
       R"({"author":"agent","kind":"report","body":"x","artifacts":[{"id":"up-1","url":"/workstream-files/a.png","type":"image"},{"url":"/b"}]})",
       409, taken},
      {"another ticket", path(other, "/entries"), with, 409, taken},
      {"a new ticket", "/api/workstreams/tickets",
       R"({"title":"t2","artifacts":[{"id":"up-1","url":"/workstream-files/a.png"}]})", 409, taken},
      {"listed twice", path(id, "/entries"),
       R"({"author":"agent","kind":"note","artifacts":[{"id":"up-2","name":"b.png","url":"/b"},{"id":"up-2","name":"b.png","url":"/b"}]})",
       409, R"({"detail":"artifact 'b.png' (up-2) is listed twice","kind":"conflict"})"},
  };
  for (const Case& c : cases) {
    const auto answer = board_.post(c.target, c.body);
    ASSERT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    // A replay returns the old entry but the ticket as it is now. A status of waiting_user here
    // would mean that the report's hand-off rule had run a second time.
    if (c.status == 200) {
      const json reply = json::parse(answer.body);
      EXPECT_EQ(reply["entry"], stored_entry) << c.what;
      EXPECT_EQ(reply["ticket"]["status"], "open") << c.what;
    } else {
      EXPECT_EQ(answer.body, c.reply) << c.what;
    }
    EXPECT_EQ(board_.sql("SELECT count(*) FROM workstream_entry"), entries_before) << c.what;
    // Still the two tickets made above, so the refused creation of "t2" left no ticket row behind.
    EXPECT_EQ(board_.sql("SELECT count(*) FROM workstream_ticket"), "2\n") << c.what;
    // One artifact row with its original time: neither "/b" nor up-2 was stored, although the
    // requests listed them beside other content.
    EXPECT_EQ(board_.sql("SELECT id, created_at FROM workstream_artifact"),
              "up-1|2026-01-01T00:00:00Z\n")
        << c.what;
    // Holds for the replay too: it answers 200 but sends no event, as nothing changed.
    EXPECT_EQ(board_.events(), Events{}) << c.what;
  }
}

// The checks run in order (author, kind, status), all before the ticket is
// looked up: a bad text for a missing ticket is 400, not 404.
TEST_F(TicketChanges, RefusalsComeInOrderAndBeforeTheLookup) {
  const std::string id = create();
  struct Case {
    std::string target, body;
    int status;
    std::string detail;
  };
  // Rows with two bad values show the order: a bad author hides the bad kind, and a bad kind hides
  // the bad status. Texts are matched exactly, without trimming or folding case, so " open" is
  // refused and the message repeats it with its space.
  const std::vector<Case> cases = {
      {path(id, "/entries"), R"({"author":"Agent","kind":"nope"})", 400,
       "author must be 'user' or 'agent'"},
      {path(id, "/entries"), R"({"author":"agent","kind":"Report","status":"nope"})", 400,
       "invalid kind: Report"},
      {path(id, "/entries"), R"({"author":"agent","kind":"report","status":" open"})", 400,
       "invalid status:  open"},
      {path("missing", "/entries"), R"({"author":"user","kind":"Note"})", 400,
       "invalid kind: Note"},
      {path("missing", "/entries"), R"({"author":"user","kind":"note"})", 404, "ticket not found"},
      {path(id, "/status"), R"({"status":"Open"})", 400, "invalid status: Open"},
      {path(id, "/status"), R"({"status":"closed"})", 400, "invalid status: closed"},
      {path("missing", "/status"), R"({"status":"OPEN"})", 400, "invalid status: OPEN"},
      {path("missing", "/status"), R"({"status":"open"})", 404, "ticket not found"},
  };
  for (const auto& c : cases) {
    const auto r = board_.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    ASSERT_TRUE(json::accept(r.body)) << r.body;
    EXPECT_EQ(json::parse(r.body)["detail"], c.detail) << c.target << " " << c.body;
  }
  // A required field that is missing altogether (status here, author in the next line) is a 422,
  // unlike the 400 for a value outside the list.
  EXPECT_EQ(board_.post(path(id, "/status"), R"({})").status, 422);
  EXPECT_EQ(board_.post(path(id, "/entries"), R"({"kind":"note"})").status, 422);
  EXPECT_EQ(board_.events(), Events{});
  // The one entry is the issue from creation, so no refused request stored anything.
  EXPECT_EQ(board_.sql("SELECT count(*) FROM workstream_entry"), "1\n");
}

TEST_F(TicketChanges, StatusChangesKeepAClaimOnlyForInProgress) {
  // Ten runs, five statuses with and without a claim. Each starts from in_progress, so the list
  // includes a change to the status the ticket already has.
  for (const std::string status : {"open", "in_progress", "waiting_user", "backlog", "done"}) {
    for (bool claimed : {true, false}) {
      const std::string id = create();
      set_row(id, "in_progress", claimed);
      const auto r = board_.post(path(id, "/status"), R"({"status":")" + status + R"("})");
      ASSERT_EQ(r.status, 200) << r.body;
      const json t = json::parse(r.body)["ticket"];
      EXPECT_EQ(t["status"], status);
      // True in one of the ten runs: claimed and set to in_progress. Unclaimed and set to
      // in_progress must stay without a lock.
      const bool keeps = claimed && status == "in_progress";
      EXPECT_EQ(t["lock"].is_null(), !keeps) << status << " claimed " << claimed;
      if (keeps) {
        EXPECT_EQ(t["lock"]["agent_id"], "a1");
      }
      // Expected for in_progress to in_progress as well: setting the same status again still
      // announces.
      EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});
      // The deletion sends an event of its own, which is read away here so that the next run
      // starts with none.
      board_.del(path(id));
      board_.events();
    }
  }
}

TEST_F(TicketChanges, EditsMergeFieldsAndNeverTouchStatusOrClaim) {
  // The project must exist before the edit below names it, because an unknown project_id is
  // ignored.
  board_.sql("INSERT INTO workstream_project VALUES ('p2', 'P2', '#2', 'c')");
  const std::string id = create(R"({"title":"old","body":"first","labels":["a"]})");
  set_row(id, "in_progress", true);
  // Read after set_row, so the copy holds the forced status and the claim as well as the fields
  // from creation.
  const json before = json::parse(board_.get(path(id)).body)["ticket"];

  // {} moves only updated_at, and still announces.
  const auto empty = board_.patch(path(id), "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  json after = json::parse(empty.body)["ticket"];
  // The edit needs a time stamp that differs from the one at creation, even though the two follow
  // closely. Copying the old value back then lets one comparison cover all the other fields.
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  after["updated_at"] = before["updated_at"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});

  // An issue entry added later is rewritten by a body edit as well.
  board_.post(path(id, "/entries"), R"({"author":"user","kind":"issue","body":"second"})");
  board_.post(path(id, "/entries"), R"({"author":"user","kind":"note","body":"kept"})");
  // The title is trimmed, but the labels are kept as sent, with the duplicate and the blank one.
  // The empty body is a real value and clears the text of the issue entries.
  const auto r = board_.patch(
      path(id),
      R"({"title":"  new  ","body":"","labels":["x","x",""],"project_id":"p2","position":2.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json t = json::parse(r.body)["ticket"];
  EXPECT_EQ(t["title"], "new");
  EXPECT_EQ(t["labels"], json::array({"x", "x", ""}));
  EXPECT_EQ(t["project_id"], "p2");
  EXPECT_EQ(t["position"], 2.5);
  EXPECT_EQ(t["status"], "in_progress");
  EXPECT_EQ(t["lock"]["agent_id"], "a1");
  // Both issue entries lost their text ("first" and "second"), while the note kept its own.
  EXPECT_EQ(board_.sql("SELECT kind, body FROM workstream_entry ORDER BY created_at"),
            "issue|\nissue|\nnote|kept\n");

  // A blank title, an unknown project and nulls change nothing.
  const auto same = board_.patch(
      path(id), R"({"title":" \t ","project_id":"nope","labels":null,"position":null})");
  const json s = json::parse(same.body)["ticket"];
  EXPECT_EQ(s["title"], "new");
  EXPECT_EQ(s["project_id"], "p2");
  EXPECT_EQ(s["labels"], json::array({"x", "x", ""}));
  // An empty list is a value and clears the labels, whereas the null above left them as they were.
  EXPECT_EQ(board_.patch(path(id), R"({"labels":[]})").status, 200);
  EXPECT_EQ(board_.sql("SELECT labels FROM workstream_ticket"), "[]\n");

  // A number sent as text is refused and not converted.
  EXPECT_EQ(board_.patch(path(id), R"({"position":"2"})").status, 422);
  EXPECT_EQ(board_.patch(path("missing"), "{}").status, 404);
}

TEST_F(TicketChanges, DeleteRemovesTheTimelineOnceAndKeepsUploadedFiles) {
  // The artifact is a descriptor that points at a url; the file behind it is written separately,
  // straight into the artifacts directory.
  const std::string id = create(
      R"({"title":"t","artifacts":[{"url":"/workstream-files/kept.txt","name":"kept.txt"}]})");
  testing::write_file(board_.state()->config->artifacts_dir / "kept.txt", "still here");
  const auto r = board_.del(path(id));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});
  // One row of three counts: the entry and artifact rows must go together with their ticket.
  EXPECT_EQ(board_.sql("SELECT (SELECT count(*) FROM workstream_ticket), "
                       "(SELECT count(*) FROM workstream_entry), "
                       "(SELECT count(*) FROM workstream_artifact)"),
            "0|0|0\n");
  // A second deletion finds nothing, so it is a 404 and sends no event.
  const auto again = board_.del(path(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"detail":"ticket not found","kind":"not_found"})");
  EXPECT_EQ(board_.events(), Events{});
  // The file is still served after its artifact row is gone, so deleting a ticket must not be made
  // to remove files.
  const auto file = board_.get("/workstream-files/kept.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "still here");
}

}  // namespace
}  // namespace qm::api

// The project routes over real HTTP on a real database: the built-in Inbox,
// names, palette colours, updates, deletion that moves tickets to the Inbox,
// the counts and order of the list, and one event per successful write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/api_server.h"

namespace qm::api {
namespace {

using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;

// Uses at() throughout, so a refusal or a reply without a project throws and fails the test here
// instead of passing an empty id on to later requests.
std::string project_id(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body).at("project").at("id").get<std::string>();
}

TEST(WorkstreamProjects, AFreshDatabaseListsOnlyTheInbox) {
  ApiServer board;
  const auto reply = board.get("/api/workstreams/projects");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // Only created_at is matched by shape, since its value depends on when the database was made;
  // its form has a space between date and time and no zone. Everything else, key order included,
  // is literal.
  static const std::regex exact(
      R"(\{"projects":\[\{"id":"inbox","name":"Inbox","color":"#6ea8fe",)"
      R"("created_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","ticket_count":0,"open_count":0\}\]\})");
  EXPECT_TRUE(std::regex_match(reply.body, exact)) << reply.body;
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamProjects, CreateTrimsTheNameAndTakesColoursFromThePalette) {
  ApiServer board;
  const auto first =
      board.post("/api/workstreams/projects", R"({"name":" \u00a0Alpha\u2003","color":null})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto p = nlohmann::json::parse(first.body).at("project");
  EXPECT_EQ(p.at("name"), "Alpha");
  EXPECT_EQ(p.at("color"), "#23a06b");
  // Exactly the four keys, in order.
  EXPECT_EQ(first.body, R"({"project":{"id":")" + p.at("id").get<std::string>() +
                            R"(","name":"Alpha","color":"#23a06b","created_at":")" +
                            p.at("created_at").get<std::string>() + R"("}})");
  EXPECT_EQ(board.sql("SELECT name, color FROM workstream_project WHERE id = '" +
                      p.at("id").get<std::string>() + "'"),
            "Alpha|#23a06b\n");
  // events() drains the receiver, so each expectation covers just what was sent since the previous
  // call. A skipped drain would make a later check see old events.
  EXPECT_EQ(board.events(), Events{kWorkstreamsChanged});

  // Projects 2..7 after the Inbox continue the palette and wrap to its start.
  const std::vector<std::string> next = {"#d8a24a", "#e0607e", "#4d8bfd",
                                         "#37b3c4", "#b46bd6", "#7c5cff"};
  // P2 is created with two projects present and gets #d8a24a; P7 is created with seven present and
  // gets #7c5cff, which no earlier project here received. The result depends on the projects made
  // above, so adding one before this loop shifts each expected colour.
  for (std::size_t i = 0; i < next.size(); ++i) {
    const auto r =
        board.post("/api/workstreams/projects", R"({"name":"P)" + std::to_string(i + 2) + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["project"]["color"], next[i]) << "project " << i + 2;
  }
  EXPECT_EQ(board.events().size(), next.size());

  struct Case {
    std::string body;
    int status;
    std::string stored_color;  // for 200
    std::string reply_prefix;  // for refusals
  };
  // An empty or free-form color is stored as given; only null or a missing key draws from the
  // palette. A name that is blank after trimming parses but is refused with a JSON 400, while a
  // missing, null or repeated name fails while the body is being read and gives a 422 with plain
  // text, of which only the start is compared.
  const std::vector<Case> cases = {
      {R"({"name":"Empty colour","color":""})", 200, "", ""},
      {R"({"name":"Named colour","color":"teal"})", 200, "teal", ""},
      {R"({"name":" \u00a0\u2003"})", 400, "",
       R"({"detail":"name is required","kind":"bad_request"})"},
      {R"({"name":""})", 400, "", R"({"detail":"name is required","kind":"bad_request"})"},
      {R"({"color":"#000000"})", 422, "", "Failed to deserialize the JSON body"},
      {R"({"name":null})", 422, "", "Failed to deserialize the JSON body"},
      {R"({"name":"a","name":"b"})", 422, "", "Failed to deserialize the JSON body"},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, because the accepted ones add rows; a refusal must leave this
    // number as it was.
    const auto before = board.sql("SELECT count(*) FROM workstream_project");
    const auto r = board.post("/api/workstreams/projects", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    if (c.status == 200) {
      EXPECT_EQ(
          board.sql("SELECT color FROM workstream_project WHERE id = '" + project_id(r) + "'"),
          c.stored_color + "\n");
      EXPECT_EQ(board.events(), Events{kWorkstreamsChanged}) << c.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.reply_prefix)) << c.body << "\n" << r.body;
      EXPECT_EQ(board.sql("SELECT count(*) FROM workstream_project"), before) << c.body;
      EXPECT_EQ(board.events(), Events{}) << c.body;
    }
  }
  // The body is valid JSON, so the content type alone causes the refusal.
  const auto plain =
      board.call("POST", "/api/workstreams/projects", R"({"name":"x"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamProjects, UpdateChangesOnlyWhatIsGivenAndAlwaysAnnounces) {
  ApiServer board;
  const auto created = board.post("/api/workstreams/projects", R"({"name":"Alpha"})");
  const std::string id = project_id(created);
  const std::string unchanged = created.body;
  board.events();
  const std::string path = "/api/workstreams/projects/" + id;

  struct Case {
    std::string body;
    std::string name, color;
  };
  // The cases run in order on one project, each starting from the row the last one left: the color
  // "" case expects Beta because the case before it renamed the project. A blank name is ignored
  // here, though create refuses it, and null means not given, but an empty color is a real value
  // and clears the stored one.
  const std::vector<Case> cases = {
      {"{}", "Alpha", "#23a06b"},
      {R"({"name":" \u2003 "})", "Alpha", "#23a06b"},
      {R"({"name":null,"color":null})", "Alpha", "#23a06b"},
      {R"({"name":"  Beta "})", "Beta", "#23a06b"},
      {R"({"color":""})", "Beta", ""},
      {R"({"name":"Gamma","color":"#111111"})", "Gamma", "#111111"},
  };
  for (const auto& c : cases) {
    const auto r = board.patch(path, c.body);
    ASSERT_EQ(r.status, 200) << c.body << "\n" << r.body;
    const auto p = nlohmann::json::parse(r.body).at("project");
    EXPECT_EQ(p.at("name"), c.name) << c.body;
    EXPECT_EQ(p.at("color"), c.color) << c.body;
    EXPECT_EQ(board.sql("SELECT name, color FROM workstream_project WHERE id = '" + id + "'"),
              c.name + "|" + c.color + "\n");
    EXPECT_EQ(board.events(), Events{kWorkstreamsChanged}) << c.body;
    // Comparing with the create reply byte for byte works only while this case comes first, before
    // any case changes the row.
    if (c.body == "{}") {
      EXPECT_EQ(r.body, unchanged);
    }
  }

  // The built-in project can be renamed like any other.
  EXPECT_EQ(board.patch("/api/workstreams/projects/inbox", R"({"name":"In"})").status, 200);
  EXPECT_EQ(board.events(), Events{kWorkstreamsChanged});

  // An empty update of an unknown id is still a 404, although the same body succeeds on an
  // existing project. The event check below covers this refusal and the 422 together.
  const auto missing = board.patch("/api/workstreams/projects/nope", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"project not found","kind":"not_found"})");
  EXPECT_EQ(board.patch(path, R"({"name":5})").status, 422);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamProjects, DeleteMovesTicketsToTheInboxUntouched) {
  ApiServer board;
  const std::string id = project_id(board.post("/api/workstreams/projects", R"({"name":"Gone"})"));
  // Written by SQL to fix values a move could disturb: a claim, a fractional position, labels and
  // an old updated_at on t1, and null claim columns on t2.
  board.sql(
      "INSERT INTO workstream_ticket (id, title, status, project_id, labels, lock_agent_id, "
      "  lock_acquired_at, lock_expires_at, position, created_at, updated_at) VALUES "
      "('t1', 'One', 'in_progress', '" +
      id +
      "', '[\"x\"]', 'ag', '2026-01-01T00:00:00Z', '2026-01-01T00:15:00Z', 7.5, "
      "  '2025-01-01T00:00:00Z', '2025-02-03T04:05:06.7Z'),"
      "('t2', 'Two', 'done', '" +
      id + "', '[]', NULL, NULL, NULL, 2, '2025-01-01T00:00:00Z', '2025-03-01T00:00:00Z')");
  // Leaves out project_id, the one column the deletion should change, so the text before and after
  // can be compared whole. ORDER BY id keeps the rows in the same order both times.
  const std::string columns =
      "SELECT id, title, status, labels, lock_agent_id, lock_acquired_at, lock_expires_at, "
      "position, created_at, updated_at FROM workstream_ticket ORDER BY id";
  const std::string before = board.sql(columns);
  board.events();

  // Refusals change nothing and announce nothing.
  const auto inbox = board.del("/api/workstreams/projects/inbox");
  EXPECT_EQ(inbox.status, 400);
  EXPECT_EQ(inbox.body, R"({"detail":"the Inbox project cannot be deleted","kind":"bad_request"})");
  // Ids match exactly: "Inbox" differs from inbox by case, and %20 decodes to a trailing space
  // that is not trimmed away.
  for (const std::string& other : std::vector<std::string>{"Inbox", "nope", id + "%20"}) {
    const auto r = board.del("/api/workstreams/projects/" + other);
    EXPECT_EQ(r.status, 404) << other;
    EXPECT_EQ(r.body, R"({"detail":"project not found","kind":"not_found"})") << other;
  }
  EXPECT_EQ(board.events(), Events{});

  const auto r = board.del("/api/workstreams/projects/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("content-type").has_value());
  EXPECT_EQ(board.events(), Events{kWorkstreamsChanged});
  EXPECT_EQ(board.sql("SELECT count(*) FROM workstream_project WHERE id = '" + id + "'"), "0\n");
  // DISTINCT folds the tickets' projects together, so a single inbox line proves that both t1 and
  // t2 moved.
  EXPECT_EQ(board.sql("SELECT DISTINCT project_id FROM workstream_ticket"), "inbox\n");
  EXPECT_EQ(board.sql(columns), before);
  // The move leaves no entry rows behind for the tickets either.
  EXPECT_EQ(board.sql("SELECT count(*) FROM workstream_entry"), "0\n");

  const auto list = nlohmann::json::parse(board.get("/api/workstreams/projects").body);
  ASSERT_EQ(list["projects"].size(), 1u);
  // Both moved tickets count towards the total, but only t1, in progress, counts as open; t2 is
  // done.
  EXPECT_EQ(list["projects"][0]["ticket_count"], 2);
  EXPECT_EQ(list["projects"][0]["open_count"], 1);
  EXPECT_EQ(board.del("/api/workstreams/projects/" + id).status, 404);
  EXPECT_EQ(board.events(), Events{});
}

TEST(WorkstreamProjects, ListCountsAndOrder) {
  ApiServer board;
  // Created before the Inbox by text order, and one whose created_at sorts first
  // of all: the Inbox still leads, the rest follow created_at as text.
  board.sql(
      "INSERT INTO workstream_project VALUES "
      "('p-late', 'Late', '#1', '2030-01-01T00:00:00Z'),"
      "('p-early', 'Early', '#2', '1999-01-01T00:00:00Z'),"
      "('p-mid', 'Mid', '#3', '2000-06-01T00:00:00.5Z');"
      "INSERT INTO workstream_ticket (id, title, status, project_id, position, created_at, "
      "  updated_at) VALUES "
      "('a', 'a', 'open', 'p-mid', 1, 't', 't'), ('b', 'b', 'in_progress', 'p-mid', 2, 't', 't'),"
      "('c', 'c', 'waiting_user', 'p-mid', 3, 't', 't'), ('d', 'd', 'backlog', 'p-mid', 4, 't', "
      "'t'),"
      "('e', 'e', 'done', 'p-mid', 5, 't', 't'), ('f', 'f', 'done', 'p-late', 6, 't', 't'),"
      "('g', 'g', 'backlog', 'inbox', 7, 't', 't');");
  // The difference of one means the list and its counts come from a single statement, however many
  // projects there are. The fixture SQL runs in another process, so it does not add to this
  // counter.
  const auto before = board.statements();
  const auto reply = board.get("/api/workstreams/projects");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(board.statements() - before, 1u);
  const auto list = nlohmann::json::parse(reply.body)["projects"];
  std::vector<std::string> got;
  for (const auto& p : list) {
    got.push_back(p["id"].get<std::string>() + " " + std::to_string(p["ticket_count"].get<int>()) +
                  "/" + std::to_string(p["open_count"].get<int>()));
  }
  // Each entry reads "id total/open". p-mid has five tickets, and all but the done one count as
  // open, backlog and waiting_user included, giving 5/4. p-early shows that a project without
  // tickets is still listed, with zeros. The rows were inserted late, early, mid, so insertion
  // order would not pass.
  EXPECT_EQ(got, (std::vector<std::string>{"inbox 1/1", "p-early 0/0", "p-mid 5/4", "p-late 1/0"}));
  EXPECT_EQ(board.events(), Events{});
}

}  // namespace
}  // namespace qm::api

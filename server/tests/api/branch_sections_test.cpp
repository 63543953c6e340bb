// The branch sections routes over real HTTP on a real checkout and a real
// main database: the stored state, every edit with its revision guard, the
// Undo through "previous", the legacy archive import, and the one
// "branch_sections_changed" frame each success sends (also on a real /ws client).
#include "api/branch_sections/branch_sections.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using Json = nlohmann::json;
using Reply = testing::HttpReply;

// The refusal tests compare whole reply bodies, so this wording must match the server's text
// exactly.
constexpr const char* kStale = "sections changed in another tab; review the updated list and retry";
// Compared byte for byte with the reply body, so the key order and the lack of spaces count as
// well as the values.
constexpr const char* kArchiveOnly =
    R"({"revision":0,"sections":[{"id":"archive","name":"Archived","kind":"archive","position":0}],"memberships":{}})";

// gtest builds a new fixture object for each test, so the tests can write revision 0 as the
// literal starting point of their first edit.
class BranchSections : public testing::RepoWritesTest {
 protected:
  // The branches are made before the repository is added. A fatal assertion here makes gtest skip
  // the test body, so no test runs against a repository that never became ready.
  void SetUp() override {
    GitRepo demo(code() / "demo");
    demo.write("a.txt", "one\n");
    demo.commit_all("first");
    for (const char* b : {"feature", "a", "b", "topic", "develop"})
      demo.git(std::string("branch ") + b);
    // The local variable hides the accessor of the same name. The accessor dereferences repo_ and
    // may be used only once this line has filled it.
    repo_.emplace(demo);
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
    // Reading the sent frames also empties the list. Without this call, frames from adding the
    // repository would be counted by the first check of a test.
    sent_events();
  }

  GitRepo& demo() { return *repo_; }

  // `n` more local branches, n0000 ... (one git run).
  void make_branches(const std::string& prefix, int n) {
    // The hash is pasted into the middle of each line below, so it has to come back without a
    // trailing newline.
    const std::string head = demo().git("rev-parse HEAD");
    std::string lines;
    for (int i = 0; i < n; ++i) {
      // The buffer holds 31 characters and the terminator. With four digits that leaves 27 for the
      // prefix; snprintf would cut a longer one, and names would then repeat.
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
      lines += "create refs/heads/" + std::string(name) + " " + head + "\n";
    }
    // The list is written beside the checkout, not inside it, so it does not show up as an
    // untracked file there.
    const auto file = demo().path().parent_path() / "refs.txt";
    testing::write_file(file, lines);
    // update-ref takes the whole list as one transaction: if one of the refs already exists, none
    // is created. The redirect needs a shell, hence the quoted path.
    demo().git("update-ref --stdin < " + testing::shell_quote(file.string()));
  }
  // Builds the names that make_branches creates, so both format strings must stay the same. For
  // "n" and 500 the result runs from n0000 to n0499.
  static std::vector<std::string> names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
      out.emplace_back(name);
    }
    return out;
  }

  Reply get(const std::string& slug = "demo") {
    return call("GET", "/api/r/" + slug + "/branch-sections");
  }
  // Parses without looking at the status; a body that is not JSON throws and fails the test.
  Json state() { return Json::parse(get().body); }
  // Hands back the raw reply and checks nothing, so it serves refusals too; wrap it in ok() where
  // the edit has to pass.
  Reply edit(Json body, const std::string& slug = "demo") {
    return call("POST", "/api/r/" + slug + "/branch-sections", body.dump());
  }
  // A successful import answers with the bare state, while an edit wraps it as "state" next to
  // "previous". Results of the two are therefore read differently.
  Reply import(Json body, const std::string& slug = "demo") {
    return call("POST", "/api/r/" + slug + "/branch-sections/import", body.dump());
  }
  // With neither "section" nor "name" added, the move takes the branches out of their sections.
  // The two helpers below add one target each.
  static Json move(std::int64_t revision, std::vector<std::string> branches) {
    return Json{{"revision", revision}, {"op", "move"}, {"branches", std::move(branches)}};
  }
  static Json move_to_name(std::int64_t revision, std::vector<std::string> branches,
                           const std::string& name) {
    Json body = move(revision, std::move(branches));
    body["name"] = name;
    return body;
  }
  // Takes a section id, not its display name; the built-in section has the fixed id "archive".
  static Json move_to_section(std::int64_t revision, std::vector<std::string> branches,
                              const std::string& section) {
    Json body = move(revision, std::move(branches));
    body["section"] = section;
    return body;
  }
  // An edit that must pass; its reply.
  Json ok(const Reply& reply) {
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller goes on with a null document.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json{};
  }
  // This JSON type keeps object keys sorted and dumps without spaces, so "detail" comes before
  // "kind" and the text can be compared directly with a reply body.
  static std::string error_body(const std::string& detail, const std::string& kind) {
    return Json{{"detail", detail}, {"kind", kind}}.dump();
  }

  // Every member row as "branch=section" ("NULL" for none), by branch.
  std::string member_rows() {
    // Two different nulls are handled: the inner ifnull shows a row without a section, the outer
    // one turns the result for no rows into an empty string. There is no filter by repository, so
    // the result is clear only while a single repository has members.
    return sql_value(
        "SELECT ifnull(group_concat(branch || '=' || ifnull(section_id, 'NULL'), ','), '') FROM "
        "(SELECT * FROM branch_section_member ORDER BY branch)");
  }
  std::string revision_stored() {
    return sql_value("SELECT section_revision FROM repo WHERE slug = 'demo'");
  }
  // Counts the archive too, so "1" means that no custom section exists.
  std::string section_count() { return sql_value("SELECT count(*) FROM branch_section"); }

  // The one frame the last success sent, whose state must be `expected`.
  void expect_one_frame(const Json& expected) {
    // Takes and clears the frames, so exactly one success may lie between the last clearing and
    // this call. A failed assertion leaves only this helper, not the calling test.
    const auto frames = sent_events();
    ASSERT_EQ(frames.size(), 1u);
    const Json frame = Json::parse(frames[0]);
    EXPECT_EQ(frame["type"], "branch_sections_changed");
    EXPECT_EQ(frame["slug"], "demo");
    // Parsed objects compare equal whatever their key order, which is why the raw text is searched
    // as well.
    EXPECT_EQ(frame["state"], expected);
    // Keys of the state in their fixed order.
    EXPECT_NE(frames[0].find(R"("state":{"revision":)"), std::string::npos) << frames[0];
  }

  std::optional<GitRepo> repo_;
};

// Reading the state must work from the database alone, while edits and imports must fail when git
// cannot list the branches.
TEST_F(BranchSections, ANewRepositoryHasTheArchiveOnlyEvenWithoutItsCheckout) {
  const Reply reply = get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kArchiveOnly);
  EXPECT_EQ(reply.header("content-type"), "application/json");

  // Renaming .git makes git fail while the directory itself stays in place.
  std::filesystem::rename(demo().path() / ".git", demo().path() / "moved-away");
  EXPECT_EQ(get().body, kArchiveOnly);
  // Edits and imports need the branches, which cannot be read now.
  for (const Reply& failed :
       {edit(move(0, {"a"})), import(Json{{"client_id", "c"}, {"branches", {"a"}}})}) {
    EXPECT_EQ(Json::parse(failed.body)["kind"], "git") << failed.body;
  }
  EXPECT_EQ(get().body, kArchiveOnly);
  // A failed import must not record its browser, or a later retry from that browser would be
  // ignored.
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_section_import"), "0");
  std::filesystem::rename(demo().path() / "moved-away", demo().path() / ".git");

  const Reply unknown = get("nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("no such repo 'nope'", "not_found"));
  EXPECT_EQ(edit(move(0, {"a"}), "nope").status, 404);
  EXPECT_EQ(import(Json{{"client_id", "c"}, {"branches", Json::array()}}, "nope").status, 404);
  // Neither the reads nor the refused requests above may announce anything.
  EXPECT_EQ(sent_events(), std::vector<std::string>{});
}

// The rows are written straight to the database to get positions and ids of the test's choosing.
// This bypasses the edit route, so the revision stays 0.
TEST_F(BranchSections, TheStateListsCustomSectionsByPositionThenIdAndTheArchiveLast) {
  sql("UPDATE branch_section SET position = 9 WHERE id = 'archive'");
  sql("INSERT INTO branch_section (repo_id, id, name, kind, position) SELECT id, 'z', 'Zed', "
      "'custom', 2 FROM repo WHERE slug = 'demo'");
  // Shares position 2 with "z" and is inserted after it, so its place before "z" in the reply can
  // come only from the id.
  sql("INSERT INTO branch_section (repo_id, id, name, kind, position) SELECT id, 'b', 'Bee', "
      "'custom', 2 FROM repo WHERE slug = 'demo'");
  sql("INSERT INTO branch_section (repo_id, id, name, kind, position) SELECT id, 'y', 'Why', "
      "'custom', 1 FROM repo WHERE slug = 'demo'");
  // A member whose branch git no longer has stays listed; a NULL row does not show.
  sql("INSERT INTO branch_section_member SELECT id, 'gone', 'z' FROM repo WHERE slug = 'demo'");
  sql("INSERT INTO branch_section_member SELECT id, 'a', NULL FROM repo WHERE slug = 'demo'");
  EXPECT_EQ(get().body,
            R"({"revision":0,"sections":[{"id":"y","name":"Why","kind":"custom","position":1},)"
            R"({"id":"b","name":"Bee","kind":"custom","position":2},)"
            R"({"id":"z","name":"Zed","kind":"custom","position":2},)"
            R"({"id":"archive","name":"Archived","kind":"archive","position":9}],)"
            R"("memberships":{"gone":"z"}})");
}

TEST_F(BranchSections, AMoveToANewNameMakesASectionOnceAndAStaleRevisionIsRefused) {
  // The client has to be connected before the edit, since it is to receive the frame that the edit
  // sends.
  testing::WsClient client(s_.port());
  ASSERT_TRUE(client.connected());
  const Json reply = ok(edit(move_to_name(0, {"feature"}, "Release")));
  const Json& st = reply["state"];
  EXPECT_EQ(st["revision"], 1);
  ASSERT_EQ(st["sections"].size(), 2u);
  // Custom sections come before the archive, so the only one is at index 0.
  const std::string id = st["sections"][0]["id"];
  // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(st["sections"][0],
            (Json{{"id", id}, {"name", "Release"}, {"kind", "custom"}, {"position", 1}}));
  EXPECT_EQ(st["sections"][1]["id"], "archive");
  EXPECT_EQ(st["memberships"], (Json{{"feature", id}}));
  // Null records that the branch had no section before, so restoring this object would take it out
  // again.
  EXPECT_EQ(reply["previous"], (Json{{"feature", nullptr}}));
  EXPECT_EQ(member_rows(), "feature=" + id);
  EXPECT_EQ(revision_stored(), "1");
  expect_one_frame(st);
  const auto frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Json::parse(frame->payload)["state"], st);
  EXPECT_EQ(state(), st);

  // Sends the same body with revision 0 while 1 is stored. The guard refuses it even though the
  // name would now just join the existing section.
  const Reply again = edit(move_to_name(0, {"feature"}, "Release"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body(kStale, "conflict"));
  EXPECT_EQ(section_count(), "2");
  EXPECT_EQ(revision_stored(), "1");
  EXPECT_EQ(sent_events(), std::vector<std::string>{});
}

// "previous" from one edit is passed back unchanged as the "memberships" of a restore.
TEST_F(BranchSections, MovingOutRecordsPreviousAndRestoringUndoesIt) {
  const Json made = ok(edit(move_to_name(0, {"a", "b"}, "Side")));
  const std::string side = made["state"]["sections"][0]["id"];
  sent_events();

  // topic was never organised: it gets a NULL row but no "previous" entry.
  const Json out = ok(edit(move(1, {"a", "b", "topic", "a"})));
  EXPECT_EQ(out["state"]["revision"], 2);
  EXPECT_EQ(out["state"]["memberships"], Json::object());
  // "a" was sent twice but has one entry, holding the section it was in before the edit. A branch
  // is listed only if its section changed.
  EXPECT_EQ(out["previous"], (Json{{"a", side}, {"b", side}}));
  // Moving out keeps the row with a null section instead of deleting it. The legacy import relies
  // on such rows to leave these branches alone.
  EXPECT_EQ(member_rows(), "a=NULL,b=NULL,topic=NULL");
  expect_one_frame(out["state"]);

  const Json back =
      ok(edit(Json{{"revision", 2}, {"op", "restore"}, {"memberships", out["previous"]}}));
  EXPECT_EQ(back["state"]["revision"], 3);
  EXPECT_EQ(back["state"]["memberships"], (Json{{"a", side}, {"b", side}}));
  // A restore returns its own inverse, so it can be undone in the same way.
  EXPECT_EQ(back["previous"], (Json{{"a", nullptr}, {"b", nullptr}}));
  EXPECT_EQ(member_rows(), "a=" + side + ",b=" + side + ",topic=NULL");

  // Undo with the old revision fails cleanly once something else changed.
  const Reply late =
      edit(Json{{"revision", 2}, {"op", "restore"}, {"memberships", out["previous"]}});
  EXPECT_EQ(late.status, 409);
}

TEST_F(BranchSections, ANameJoinsTheSectionOfThatNameInAnyCaseEvenAfterADissolve) {
  const Json made = ok(edit(move_to_name(0, {"feature"}, "Release")));
  const std::string release = made["state"]["sections"][0]["id"];
  const Json dissolved = ok(edit(Json{{"revision", 1}, {"op", "dissolve"}, {"id", release}}));
  EXPECT_EQ(dissolved["previous"], (Json{{"feature", release}}));
  EXPECT_EQ(dissolved["state"]["sections"].size(), 2u);  // the section stays, empty

  // Blanks at both ends are removed and case is ignored, so "  release\t" finds "Release" and the
  // section count stays at 2.
  const Json joined = ok(edit(move_to_name(2, {"a"}, "  release\t")));
  EXPECT_EQ(joined["state"]["memberships"], (Json{{"a", release}}));
  EXPECT_EQ(section_count(), "2");

  make_branches("n", 500);
  const Json many = ok(edit(move_to_name(3, names("n", 500), "Bulk")));
  ASSERT_EQ(many["state"]["sections"].size(), 3u);
  EXPECT_EQ(many["state"]["sections"][1]["name"], "Bulk");
  EXPECT_EQ(many["state"]["sections"][1]["position"], 2);
  // The 500 new members and "a" make 501; "feature" was dissolved out of its section and is not
  // counted.
  EXPECT_EQ(many["state"]["memberships"].size(), 501u);
  EXPECT_EQ(section_count(), "3");
}

TEST_F(BranchSections, BranchChecks) {
  // Makes the default a branch other than "main", so that the two protected names are tested
  // apart.
  repo_of("demo")->set_default_branch("develop");
  make_branches("m", 1000);
  const std::vector<std::string> thousand = names("m", 1000);
  std::vector<std::string> too_many = thousand;
  // An existing branch is added as number 1001, so only the count can be the reason for the
  // refusal.
  too_many.push_back("feature");
  // Each body can carry revision 0 because no refusal raises it. The case of 1001 equal names
  // shows that the limit applies to the list as sent, before repeats are merged.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"main into the archive", move_to_section(0, {"a", "main"}, "archive"), 400,
       R"("main" must stay visible)"},
      {"the default into a new section", move_to_name(0, {"develop"}, "X"), 400,
       R"("develop" must stay visible)"},
      {"a full ref name", move_to_section(0, {"refs/heads/feature"}, "archive"), 400,
       R"(branch "refs/heads/feature" no longer exists)"},
      {"an unknown branch to unsectioned", move(0, {"nowhere"}), 400,
       R"(branch "nowhere" no longer exists)"},
      {"1001 names", move(0, too_many), 400, "select between 1 and 1000 branches"},
      {"1001 equal names", move(0, std::vector<std::string>(1001, "a")), 400,
       "select between 1 and 1000 branches"},
      {"no names", move(0, {}), 400, "select between 1 and 1000 branches"},
      {"an unknown section", move_to_section(0, {"a"}, "no-such-id"), 404,
       "destination section no longer exists"},
      {"both targets",
       [] {
         Json b = move_to_name(0, {"a"}, "X");
         b["section"] = "archive";
         return b;
       }(),
       400, "choose an existing section or a new name, not both"},
      {"an empty restore",
       Json{{"revision", 0}, {"op", "restore"}, {"memberships", Json::object()}}, 400,
       "restore between 1 and 1000 branches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = edit(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["detail"], c.detail);
  }
  EXPECT_EQ(section_count(), "1");  // "X" was never kept
  EXPECT_EQ(revision_stored(), "0");
  EXPECT_EQ(member_rows(), "");
  EXPECT_EQ(sent_events(), std::vector<std::string>{});

  // main and the default may go to unsectioned; 1000 names pass.
  EXPECT_EQ(ok(edit(move(0, {"main", "develop"})))["previous"], Json::object());
  // "main" and "develop" now have null rows, which do not appear here, so exactly the 1000
  // archived branches are left.
  EXPECT_EQ(ok(edit(move_to_section(1, thousand, "archive")))["state"]["memberships"].size(),
            1000u);
  Json restore_many = {{"revision", 2}, {"op", "restore"}, {"memberships", Json::object()}};
  // Null values are valid in a restore and the revision is current, so these 1001 keys fail on
  // their number alone.
  for (const auto& n : too_many) restore_many["memberships"][n] = nullptr;
  EXPECT_EQ(Json::parse(edit(restore_many).body)["detail"], "restore between 1 and 1000 branches");
}

TEST_F(BranchSections, SectionNames) {
  // Each euro sign takes three bytes in UTF-8. Accepting 80 of them, 240 bytes, while refusing 81
  // shows that characters are counted, not bytes.
  std::string euros;
  for (int i = 0; i < 80; ++i) euros += "\u20ac";
  const std::string bad = "section names must be 1-80 characters without control characters";
  const std::string reserved = "that name is reserved for a built-in section";
  // A tab at either end is trimmed, but one inside the name is refused, as is U+0085, a control
  // character outside ASCII. A name of blanks only becomes empty and fails the length rule.
  struct Case {
    std::string name;
    std::string detail;  // "" = accepted
    std::string stored;
  } cases[] = {
      {euros, "", euros},
      {euros + "\u20ac", bad, ""},
      {"  ARCHIVED ", reserved, ""},
      {"Unsectioned", reserved, ""},
      {"a\tb", bad, ""},
      {"a\u0085b", bad, ""},
      {"   ", bad, ""},
      {"\tTabbed\t", "", "Tabbed"},
  };
  // Follows the stored revision, going up only after an accepted name; otherwise the next case
  // would get a stale-revision refusal instead of its own.
  std::int64_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = edit(move_to_name(revision, {"a"}, c.name));
    if (c.detail.empty()) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      ++revision;
      const Json st = Json::parse(reply.body)["state"];
      // The archive is last, so the newest custom section is next to last: index 0 of two
      // sections, later index 1 of three.
      EXPECT_EQ(st["sections"][st["sections"].size() - 2]["name"], c.stored);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(Json::parse(reply.body)["detail"], c.detail);
    }
  }
  EXPECT_EQ(revision, 2);
}

TEST_F(BranchSections, RenameAndDissolve) {
  const std::string one = ok(edit(move_to_name(0, {"a"}, "One")))["state"]["sections"][0]["id"];
  const std::string two =
      ok(edit(move_to_name(1, {"b", "topic"}, "Two")))["state"]["sections"][1]["id"];
  sent_events();

  // Changes only the case of the section's own name, which must not count as a clash with itself.
  const Json renamed =
      ok(edit(Json{{"revision", 2}, {"op", "rename"}, {"id", one}, {"name", "ONE"}}));
  EXPECT_EQ(renamed["state"]["sections"][0]["name"], "ONE");
  EXPECT_EQ(renamed["state"]["revision"], 3);
  // A rename moves no branch, so there is nothing to put back.
  EXPECT_EQ(renamed["previous"], Json::object());
  expect_one_frame(renamed["state"]);

  // "two" clashes with "Two" because case is ignored. That refusal shares status 409 with a stale
  // revision, so the detail text tells them apart.
  struct Case {
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {Json{{"revision", 3}, {"op", "rename"}, {"id", one}, {"name", "two"}}, 409,
       "a section with that name already exists"},
      {Json{{"revision", 3}, {"op", "rename"}, {"id", "archive"}, {"name", "Old"}}, 400,
       "the Archive section cannot be renamed or dissolved"},
      {Json{{"revision", 3}, {"op", "dissolve"}, {"id", "archive"}}, 400,
       "the Archive section cannot be renamed or dissolved"},
      {Json{{"revision", 3}, {"op", "rename"}, {"id", "nope"}, {"name", "Old"}}, 404,
       "section no longer exists"},
      {Json{{"revision", 3}, {"op", "dissolve"}, {"id", "nope"}}, 404, "section no longer exists"},
      {Json{{"revision", 3}, {"op", "rename"}, {"id", one}, {"name", "archived"}}, 400,
       "that name is reserved for a built-in section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply reply = edit(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Json::parse(reply.body)["detail"], c.detail);
  }
  EXPECT_EQ(revision_stored(), "3");

  // A member whose branch went outside the server is dissolved too, unlisted.
  demo().git("branch -D topic");
  // The deleted branch still has its row in this section. The row is set to null like the others,
  // but "previous" names only "b".
  const Json dissolved = ok(edit(Json{{"revision", 3}, {"op", "dissolve"}, {"id", two}}));
  EXPECT_EQ(dissolved["previous"], (Json{{"b", two}}));
  EXPECT_EQ(member_rows(), "a=" + one + ",b=NULL,topic=NULL");
  // Dissolving a section that is already empty is still a successful edit and raises the revision
  // from 4 to 5.
  const Json empty = ok(edit(Json{{"revision", 4}, {"op", "dissolve"}, {"id", two}}));
  EXPECT_EQ(empty["state"]["revision"], 5);
  EXPECT_EQ(empty["previous"], Json::object());
}

TEST_F(BranchSections, AFailedMoveLeavesNoSectionAndTheRevision) {
  // "feature" is valid and only "gone" is not. One bad name refuses the whole move, including the
  // section it would have made.
  const Reply reply = edit(move_to_name(0, {"feature", "gone"}, "New"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body)["detail"], R"(branch "gone" no longer exists)");
  EXPECT_EQ(section_count(), "1");
  EXPECT_EQ(member_rows(), "");
  EXPECT_EQ(revision_stored(), "0");
  EXPECT_EQ(sent_events(), std::vector<std::string>{});
  // The client's revision is still good.
  EXPECT_EQ(ok(edit(move_to_name(0, {"feature"}, "New")))["state"]["revision"], 1);
}

// Both requests carry the same revision, so checking and raising it must act as one step;
// otherwise both could pass.
TEST_F(BranchSections, OfTwoEditsSentAtOnceWithOneRevisionOneWins) {
  // A single round might not overlap, so the race is run five times. A later winner may repeat a
  // move already in effect, and that still has to raise the revision by one.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t revision = state()["revision"];
    // The async policy forces a separate thread. The default policy may put the call off until
    // get(), which would send the two edits one after the other.
    auto first = std::async(std::launch::async,
                            [&] { return edit(move_to_name(revision, {"a"}, "First")); });
    auto second = std::async(std::launch::async,
                             [&] { return edit(move_to_name(revision, {"b"}, "Second")); });
    const int s1 = first.get().status, s2 = second.get().status;
    // The lower status must be 200 and the higher 409, whichever request wins.
    EXPECT_EQ(std::min(s1, s2), 200);
    EXPECT_EQ(std::max(s1, s2), 409);
    EXPECT_EQ(revision_stored(), std::to_string(revision + 1));
  }
}

TEST_F(BranchSections, BodiesThatDoNotFitTheirOperationAreRefused) {
  // Bodies are raw text because the last one is cut off and is no JSON at all, which gives 400
  // where a wrong shape gives 422. The revision 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"revision":0,"op":"rename","id":"x","name":"y","branches":["a"]})", 422},
      {R"({"revision":0,"op":"move","branches":["a"],"id":"x"})", 422},
      {R"({"revision":0,"op":"dissolve","id":"x","name":"y"})", 422},
      {R"({"revision":0,"op":"restore","memberships":{"a":1}})", 422},
      {R"({"revision":0,"op":"restore","memberships":["a"]})", 422},
      {R"({"revision":0,"op":"restore"})", 422},
      {R"({"revision":0,"op":"merge","branches":["a"]})", 422},
      {R"({"op":"move","branches":["a"]})", 422},
      {R"({"revision":"0","op":"move","branches":["a"]})", 422},
      {R"({"revision":9223372036854775808,"op":"move","branches":["a"]})", 422},
      {R"({"revision":0,"op":"move","branches":["a"],"section":7})", 422},
      {R"({"revision":0,"op":"move"})", 422},
      {R"({"revision":0,"op":"move",)", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call("POST", "/api/r/demo/branch-sections", c.body).status, c.status);
  }
  // Built without call() so that the request goes out with no extra headers and its body has no
  // declared type.
  const Reply untyped = testing::exchange(
      s_.port(),
      testing::request_text("POST", "/api/r/demo/branch-sections", {}, move(0, {"a"}).dump()));
  EXPECT_EQ(untyped.status, 415);
  // Null "section" and "name" are absent; "memberships" values may be null.
  Json nulls = move(0, {"a"});
  nulls["section"] = nullptr;
  nulls["name"] = nullptr;
  EXPECT_EQ(edit(nulls).status, 200);
  EXPECT_EQ(
      edit(Json{{"revision", 1}, {"op", "restore"}, {"memberships", {{"a", nullptr}}}}).status,
      200);
  // Only the last two edits were accepted; a refused body that had been applied would show up here
  // as a higher number.
  EXPECT_EQ(revision_stored(), "2");
}

// An import carries no revision. What stops it from being applied twice is the stored record of
// the browser and repository.
TEST_F(BranchSections, TheLegacyImportArchivesOncePerBrowserAndRepository) {
  repo_of("demo")->set_default_branch("develop");
  const Json first =
      Json::parse(import(Json{{"client_id", "tab-1"}, {"branches", {"a", "b"}}}).body);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["memberships"], (Json{{"a", "archive"}, {"b", "archive"}}));
  expect_one_frame(first);

  // The same browser again changes nothing, and still announces.
  const Reply again = import(Json{{"client_id", "tab-1"}, {"branches", {"feature", "topic"}}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body), first);
  expect_one_frame(first);

  // A new browser does not undo a move out or into a custom section, and
  // skips unknown names, "main" and the default branch.
  ok(edit(move(1, {"topic"})));
  const std::string mine =
      ok(edit(move_to_name(2, {"feature"}, "Mine")))["state"]["sections"][0]["id"];
  sent_events();
  // No name here changes anything: "topic" has a null row, "feature" is in a custom section, "a"
  // is already archived and the rest are skipped. The revision therefore stays 3, yet a frame is
  // still sent.
  const Json second = Json::parse(
      import(Json{{"client_id", "tab-2"},
                  {"branches", {"topic", "feature", "nowhere", "main", "develop", "a"}}})
          .body);
  EXPECT_EQ(second["revision"], 3);
  EXPECT_EQ(member_rows(), "a=archive,b=archive,feature=" + mine + ",topic=NULL");
  expect_one_frame(second);

  // An empty list records the browser.
  EXPECT_EQ(import(Json{{"client_id", "tab-3"}, {"branches", Json::array()}}).status, 200);
  // Created after the empty import, so the next request names a real branch. It is ignored only
  // because tab-3 is already recorded.
  demo().git("branch late");
  EXPECT_EQ(
      Json::parse(import(Json{{"client_id", "tab-3"}, {"branches", {"late"}}}).body)["revision"],
      3);
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_section_import"), "3");

  // client_id limits, counted in bytes.
  std::string two_byte;
  // Each character takes two bytes, so 64 of them make exactly 128, the longest id accepted.
  // Adding "x" gives 129 and is refused.
  for (int i = 0; i < 64; ++i) two_byte += "\u00e9";
  ASSERT_EQ(two_byte.size(), 128u);
  EXPECT_EQ(import(Json{{"client_id", two_byte}, {"branches", {"late"}}}).status, 200);
  EXPECT_EQ(state()["memberships"]["late"], "archive");
  sent_events();
  for (const std::string& bad : {two_byte + "x", std::string()}) {
    const Reply reply = import(Json{{"client_id", bad}, {"branches", {"topic"}}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body("invalid legacy archive import", "bad_request"));
  }
  // The three tabs and the 128-byte id make four; the refused ids left no record.
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_section_import"), "4");
  EXPECT_EQ(sent_events(), std::vector<std::string>{});

  // Unknown keys and wrong types are refused before anything runs.
  EXPECT_EQ(call("POST", "/api/r/demo/branch-sections/import",
                 R"({"client_id":"x","branches":[],"extra":1})")
                .status,
            422);
  EXPECT_EQ(call("POST", "/api/r/demo/branch-sections/import", R"({"client_id":"x"})").status, 422);

  // Another repository still imports the same browser.
  GitRepo other(code() / "other");
  // The second repository needs its own branch "a", because an import skips names that the
  // repository does not have.
  other.write("o.txt", "o\n");
  other.commit_all("o");
  other.git("branch a");
  ASSERT_EQ(add("other"), "other");
  ASSERT_TRUE(becomes_ready("other"));
  const Json there =
      Json::parse(import(Json{{"client_id", "tab-1"}, {"branches", {"a"}}}, "other").body);
  // Revisions are kept per repository, so this first import gives 1 whatever happened in the other
  // one.
  EXPECT_EQ(there["revision"], 1);
  EXPECT_EQ(there["memberships"], (Json{{"a", "archive"}}));
}

}  // namespace
}  // namespace qm::api

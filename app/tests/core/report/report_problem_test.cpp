// The problem report without a window: its wire format against files written
// by hand, the parts it sends, its image rules over a fake codec, the reply
// mapping, the log tail it reads from real files, and its phases.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/report/multipart_form.h"
#include "core/report/recent_log.h"
#include "core/report/report_problem.h"
#include "core/report/report_site.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/report_fakes.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

using testing::ReportRig;
namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return qm::testing::read_file(fs::path(QM_FIXTURES) / "report" / name);
}

struct FakeTab : BrowserTab {
  std::optional<std::string> currentURL() const override { return "http://localhost:1/"; }
  void navigate(const std::string&) override {}
};

// The parts of a multipart body as (disposition line, content) pairs.
std::vector<std::pair<std::string, std::string>> partsOf(const std::string& body,
                                                         const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary + "\r\n";
  std::size_t at = 0;
  while (body.compare(at, delimiter.size(), delimiter) == 0) {
    at += delimiter.size();
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, headEnd - at);
    const std::size_t next = body.find("\r\n--" + boundary, headEnd + 4);
    parts.emplace_back(head, body.substr(headEnd + 4, next - headEnd - 4));
    at = next + 2;
  }
  EXPECT_EQ(body.substr(at), "--" + boundary + "--\r\n");
  return parts;
}

TEST(MultipartForm, IsByteExactWithCrLfNoPreambleAndTheClosingLine) {
  MultipartForm noteOnly("quillmere-TEST");
  noteOnly.add("note", "It broke");
  EXPECT_EQ(noteOnly.body(), fixture("form-note-only.bin"));
  EXPECT_EQ(noteOnly.body(), noteOnly.body()) << "reading the body leaves the form as it is";

  MultipartForm every("quillmere-TEST");
  every.add("note", "It broke\nbadly");
  every.add("email", "me@example.com");
  every.add("app", "Quillmere 2.0.0 (7), Intel");
  every.add("os", "6.1.0");
  every.add("log", "");
  every.add("image", "image-1.jpg", "image/jpeg", std::string_view("\xff\xd8\xff\xe0JPEG", 8));
  every.add("image", "image-2.png", "image/png", std::string_view("\x89PNG\r\n\x1a\n\x00\x01", 10));
  EXPECT_EQ(every.body(), fixture("form-every-part.bin"));
  EXPECT_EQ(every.contentType(), "multipart/form-data; boundary=quillmere-TEST");
}

TEST(MultipartForm, BoundaryIsAnUpperCaseUuidNewEachTime) {
  const std::regex shape("quillmere-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string a = MultipartForm::newBoundary();
  const std::string b = MultipartForm::newBoundary();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_EQ(a.size(), 10u + 36u);
  EXPECT_NE(a, b);
}

TEST(ReportRequest, SendsTheTrimmedNoteTheAddressOnlyWhenGivenAndImagesByPosition) {
  ReportRig rig;
  rig.r().setNote(" \n It broke\nbadly \t\n");
  rig.r().setEmail(" \tme@example.com\t ");
  rig.r().setIncludeLog(true);
  rig.codec.pngSize = 9'000'000;  // too large: the first image goes as JPEG
  ASSERT_EQ(rig.run(rig.r().add(std::make_shared<testing::FakeImage>("a"))), true);
  rig.codec.pngSize = 100;
  ASSERT_EQ(rig.run(rig.r().add(std::make_shared<testing::FakeImage>("b"))), true);

  UploadRequest request = rig.r().request("https://example.test/base", "quillmere-TEST");
  EXPECT_EQ(request.url, "https://example.test/base/api/report");
  const auto parts = partsOf(request.body, "quillmere-TEST");
  ASSERT_EQ(parts.size(), 7u);
  const std::string cd = "Content-Disposition: form-data; name=";
  EXPECT_EQ(parts[0], std::pair(cd + "\"note\"", std::string("It broke\nbadly")));
  EXPECT_EQ(parts[1], std::pair(cd + "\"email\"", std::string("me@example.com")));
  EXPECT_EQ(parts[2], std::pair(cd + "\"app\"", std::string("Quillmere 2.0.0 (7), Intel")));
  EXPECT_EQ(parts[3], std::pair(cd + "\"os\"", std::string("6.1.0")));
  EXPECT_EQ(parts[4], std::pair(cd + "\"log\"", rig.log));
  EXPECT_EQ(parts[5].first, cd + "\"image\"; filename=\"image-1.jpg\"\r\nContent-Type: image/jpeg");
  EXPECT_EQ(parts[5].second, rig.r().images()[0].data);
  EXPECT_EQ(parts[6].first, cd + "\"image\"; filename=\"image-2.png\"\r\nContent-Type: image/png");
  EXPECT_EQ(parts[6].second, rig.r().images()[1].data);
  EXPECT_EQ(request.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "multipart/form-data; boundary=quillmere-TEST"},
                {"User-Agent", "Quillmere/2.0.0 (Linux)"}}));

  // A blank address sends no part; an empty log is still a part.
  rig.r().setEmail(" \t ");
  rig.log.clear();
  const auto blank = partsOf(rig.r().request("https://e.test", "b").body, "b");
  ASSERT_EQ(blank.size(), 6u);
  EXPECT_EQ(blank[1].first, cd + "\"app\"");
  EXPECT_EQ(blank[3], std::pair(cd + "\"log\"", std::string()));
  rig.r().setIncludeLog(false);
  EXPECT_EQ(partsOf(rig.r().request("https://e.test", "b").body, "b").size(), 5u);
}

TEST(ReportRequest, EndpointKeepsTheBasePathWithOneSlash) {
  const struct {
    const char* base;
    const char* endpoint;
  } cases[] = {{"https://quillmere.test", "https://quillmere.test/api/report"},
               {"https://quillmere.test/", "https://quillmere.test/api/report"},
               {"https://quillmere.test/support", "https://quillmere.test/support/api/report"},
               {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/api/report"}};
  for (const auto& c : cases) EXPECT_EQ(reportEndpoint(c.base), c.endpoint) << c.base;
}

TEST(ReportImages, PngWhenItFitsElseTheFirstJpegThatFits) {
  const struct {
    std::size_t png;
    std::vector<std::size_t> jpeg;
    std::optional<std::string> type;
    std::vector<int> qualitiesTried;
  } cases[] = {
      {8'388'608, {1, 1, 1}, "image/png", {}},
      {8'388'609, {8'388'608, 1, 1}, "image/jpeg", {85}},
      {9'000'000, {9'000'000, 9'000'000, 100}, "image/jpeg", {85, 70, 50}},
      {9'000'000, {9'000'000, 9'000'000, 9'000'000}, std::nullopt, {85, 70, 50}},
  };
  for (const auto& c : cases) {
    ReportRig rig;
    rig.codec.pngSize = c.png;
    rig.codec.jpegSizes = c.jpeg;
    const bool added = *rig.run(rig.r().add(std::make_shared<testing::FakeImage>("x")));
    EXPECT_EQ(added, c.type.has_value()) << c.png;
    EXPECT_EQ(rig.codec.jpegQualities, c.qualitiesTried) << c.png;
    if (c.type) {
      EXPECT_EQ(rig.r().images().at(0).type, *c.type);
    }
  }
}

TEST(ReportImages, FilesKeepTheirBytesUnlessTooLargeOrNeitherPngNorJpeg) {
  ReportRig rig;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = "\xff\xd8\xff" + std::string("rest");
  qm::testing::write_file(rig.dir / "a.png", png);
  qm::testing::write_file(rig.dir / "b.jpg", jpeg);
  qm::testing::write_file(rig.dir / "c.gif", "img:gif");
  qm::testing::write_file(rig.dir / "d.txt", "plain words");
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "a.png")), true);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "d.txt")), false);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "missing.png")), false);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir.path())), false) << "a folder is no image";
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "b.jpg")), true);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "c.gif")), true);
  ASSERT_EQ(rig.r().images().size(), 3u);
  EXPECT_EQ(rig.r().images()[0].data, png);
  EXPECT_EQ(rig.r().images()[0].type, "image/png");
  EXPECT_EQ(rig.r().images()[1].data, jpeg);
  EXPECT_EQ(rig.r().images()[1].type, "image/jpeg");
  EXPECT_EQ(rig.r().images()[2].type, "image/png") << "re-encoded";
  EXPECT_EQ(rig.r().images()[2].data.size(), rig.codec.pngSize);
}

TEST(ReportImages, AFourthIsRefusedAlsoWhileOthersAreStillBeingEncoded) {
  ReportRig rig;
  qm::testing::write_file(rig.dir / "a.png", std::string("\x89PNG\r\n\x1a\nx", 9));
  // Nothing runs until the executor does: four adds start before any ends.
  std::vector<Task<bool>> adds;
  for (int i = 0; i < 3; ++i) adds.push_back(spawn(rig.executor, rig.r().addFile(rig.dir / "a.png")));
  adds.push_back(spawn(rig.executor, rig.r().add(std::make_shared<testing::FakeImage>("d"))));
  rig.executor->runReady();
  EXPECT_EQ(rig.r().images().size(), 3u);
  EXPECT_EQ(*adds[3].result(), false);
  EXPECT_EQ(rig.run(rig.r().add(std::make_shared<testing::FakeImage>("e"))), false);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "a.png")), false);

  // Removing one makes room; the rest keep their order.
  const std::string first = rig.r().images()[0].id, third = rig.r().images()[2].id;
  rig.r().remove(rig.r().images()[1].id);
  ASSERT_EQ(rig.r().images().size(), 2u);
  EXPECT_EQ(rig.r().images()[0].id, first);
  EXPECT_EQ(rig.r().images()[1].id, third);
  EXPECT_EQ(rig.run(rig.r().addFile(rig.dir / "a.png")), true);
}

TEST(ReportImages, ManyFilesAttachWhatFitsAndSayWhetherAnyDid) {
  ReportRig rig;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "x";
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) qm::testing::write_file(rig.dir / name, png);
  qm::testing::write_file(rig.dir / "t.txt", "words");
  ASSERT_EQ(rig.run(rig.r().addFiles({rig.dir / "a.png", rig.dir / "b.png"})), true);
  EXPECT_EQ(rig.run(rig.r().addFiles({rig.dir / "t.txt", rig.dir / "c.png", rig.dir / "d.png"})), true);
  EXPECT_EQ(rig.r().images().size(), 3u);
  rig.r().remove(rig.r().images()[0].id);
  EXPECT_EQ(rig.run(rig.r().addFiles({rig.dir / "t.txt", rig.dir / "missing.png"})), false);
  EXPECT_EQ(rig.r().images().size(), 2u);
}

TEST(ReportReply, MapsEachReplyToItsPhase) {
  const std::string could = "The website could not take the report (HTTP ";
  const struct {
    UploadReply reply;
    ReportPhase phase;
  } cases[] = {
      {{201, R"({"id":"R-1"})", ""}, ReportPhase::sent("R-1")},
      {{201, R"({"ref":"R-1"})", ""}, ReportPhase::failed(could + "201).")},
      {{201, R"({"id":7})", ""}, ReportPhase::failed(could + "201).")},
      {{200, R"({"id":"R-1"})", ""}, ReportPhase::failed(could + "200).")},
      {{400, R"({"error":"Too long"})", ""}, ReportPhase::failed("Too long")},
      {{201, R"({"error":"Busy"})", ""}, ReportPhase::failed("Busy")},
      {{500, "<html>oops</html>", ""}, ReportPhase::failed(could + "500).")},
      {{502, R"(["error"])", ""}, ReportPhase::failed(could + "502).")},
      {{std::nullopt, "", "Connection refused"},
       ReportPhase::failed("Could not reach 127.0.0.1: Connection refused. Your report is still "
                           "here; try again later.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf(c.reply, "127.0.0.1"), c.phase) << c.reply.body;
  }
  EXPECT_EQ(outcomeOf({std::nullopt, "", "Timed out."}, "").text,
            "Could not reach the website: Timed out. Your report is still here; try again later.");
}

TEST(ReportSend, SuccessStoresTheTrimmedAddressAndFailuresKeepEverything) {
  ReportRig rig;
  rig.r().setNote("It broke");
  rig.r().setEmail("  me@example.com ");
  rig.r().setIncludeLog(true);
  ASSERT_EQ(rig.run(rig.r().add(std::make_shared<testing::FakeImage>("a"))), true);

  auto first = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  ASSERT_EQ(rig.uploader.requests.size(), 1u);
  EXPECT_EQ(rig.r().phase(), ReportPhase::sending());
  EXPECT_FALSE(rig.r().canSend());
  auto second = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  EXPECT_EQ(rig.uploader.requests.size(), 1u) << "one upload at a time";
  rig.uploader.answer({400, R"({"error":"Too long"})", ""});
  rig.executor->runReady();
  EXPECT_EQ(rig.r().phase(), ReportPhase::failed("Too long"));
  EXPECT_EQ(rig.r().note(), "It broke");
  EXPECT_EQ(rig.r().images().size(), 1u);
  EXPECT_TRUE(rig.r().includeLog());
  EXPECT_FALSE(rig.store.stores("reportEmail"));

  auto third = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  rig.uploader.answer({201, R"({"id":"R-1"})", ""});
  rig.executor->runReady();
  EXPECT_EQ(rig.r().phase(), ReportPhase::sent("R-1"));
  EXPECT_EQ(rig.store.string("reportEmail"), "me@example.com");
  EXPECT_EQ(rig.phases, (std::vector<std::string>{"editing", "sending", "failed Too long", "sending",
                                                   "sent R-1"}));

  // An empty address is remembered as empty; a new report starts with the stored one.
  rig.r().setEmail(" ");
  auto fourth = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  rig.uploader.answer({201, R"({"id":"R-2"})", ""});
  rig.executor->runReady();
  EXPECT_EQ(rig.store.string("reportEmail"), "");
  rig.store.set("reportEmail", SettingValue(std::string("again@example.com")));
  ReportProblem::Setup fresh;
  fresh.store = &rig.store;
  EXPECT_EQ(ReportProblem(std::move(fresh)).email(), "again@example.com");
}

TEST(ReportSend, BlankNoteOrNoAddressNeverSends) {
  ReportRig rig;
  rig.r().setNote(" \n\t\r\n ");
  EXPECT_FALSE(rig.r().canSend());
  rig.run(rig.r().send());
  EXPECT_TRUE(rig.uploader.requests.empty());
  EXPECT_EQ(rig.r().phase(), ReportPhase::editing());

  rig.site.reset();
  rig.r().setNote("x");
  EXPECT_FALSE(rig.r().canSend()) << "nowhere to send it";
  rig.run(rig.r().send());
  EXPECT_TRUE(rig.uploader.requests.empty());
  EXPECT_EQ(rig.r().phase(), ReportPhase::failed(std::string(kNoSiteMessage)));
  EXPECT_EQ(rig.phases,
            (std::vector<std::string>{"editing", "failed " + std::string(kNoSiteMessage)}))
      << "never sending";

  // A window opened without a site says so at once.
  rig.phases.clear();
  rig.r().setNote("");
  rig.run(rig.r().prepare(nullptr));
  EXPECT_EQ(rig.r().phase(), ReportPhase::failed(std::string(kNoSiteMessage)));
  rig.r().setNote("typed after");
  EXPECT_FALSE(rig.r().canSend());
}

TEST(ReportPrepare, ClearsASentReportKeepsAFailedOneAndLeavesASendingOneAlone) {
  ReportRig rig;
  const TabRef tab = std::make_shared<FakeTab>();
  rig.run(rig.r().prepare(tab));
  EXPECT_EQ(rig.snapshots, 1);
  ASSERT_EQ(rig.r().images().size(), 1u);

  // Failed: everything stays, no new picture.
  rig.r().setNote("It broke");
  rig.r().setEmail("me@example.com");
  rig.r().setIncludeLog(true);
  auto send = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  rig.uploader.answer({500, "", ""});
  rig.executor->runReady();
  rig.run(rig.r().prepare(tab));
  EXPECT_EQ(rig.r().phase(), ReportPhase::editing());
  EXPECT_EQ(rig.snapshots, 1);
  EXPECT_EQ(rig.r().note(), "It broke");
  EXPECT_EQ(rig.r().images().size(), 1u);
  EXPECT_TRUE(rig.r().includeLog());

  // Sending: the phase stays, so Send stays off.
  auto again = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  rig.run(rig.r().prepare(tab));
  EXPECT_EQ(rig.r().phase(), ReportPhase::sending());
  EXPECT_FALSE(rig.r().canSend());
  rig.uploader.answer({201, R"({"id":"R-9"})", ""});
  rig.executor->runReady();

  // Sent, no window: cleared but for the address, and no picture.
  rig.run(rig.r().prepare(nullptr));
  EXPECT_EQ(rig.r().phase(), ReportPhase::editing());
  EXPECT_EQ(rig.r().note(), "");
  EXPECT_TRUE(rig.r().images().empty());
  EXPECT_FALSE(rig.r().includeLog());
  EXPECT_EQ(rig.r().email(), "me@example.com");
  EXPECT_EQ(rig.snapshots, 1);

  // Sent with a window: cleared and a new picture.
  rig.r().setNote("second");
  auto third = spawn(rig.executor, rig.r().send());
  rig.executor->runReady();
  rig.uploader.answer({201, R"({"id":"R-10"})", ""});
  rig.executor->runReady();
  rig.run(rig.r().prepare(tab));
  EXPECT_EQ(rig.snapshots, 2);
  EXPECT_EQ(rig.r().images().size(), 1u);
  EXPECT_EQ(rig.r().note(), "");
}

TEST(RecentLog, TailsFromTheFirstWholeLineWithHeadingsAndReplacements) {
  qm::testing::TempDir dir;
  const fs::path server = dir / "server.log", page = dir / "page.log";
  EXPECT_EQ(recentLog(server, page), "");

  // 100,000 bytes of 100-byte lines: the tail starts inside a line.
  std::string big;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    big += line + "\n";
  }
  ASSERT_EQ(big.size(), 100'000u);
  qm::testing::write_file(server, big);
  const std::string cut = big.substr(100'000 - 98'304);
  const std::string expectedServer = cut.substr(cut.find('\n') + 1);
  EXPECT_EQ(logTail(server), expectedServer);
  EXPECT_EQ(recentLog(server, page), "=== server.log ===\n" + expectedServer);

  const std::string small = std::string(499, 'p') + "\n";
  qm::testing::write_file(page, small);
  EXPECT_EQ(recentLog(server, page),
            "=== server.log ===\n" + expectedServer + "\n=== page.log ===\n" + small);
  fs::remove(server);
  EXPECT_EQ(recentLog(server, page), "=== page.log ===\n" + small);

  qm::testing::write_file(page, "bad \xff\xfe bytes\n");
  EXPECT_EQ(recentLog(server, page), "=== page.log ===\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n");

  // A tail with no line feed is kept whole.
  qm::testing::write_file(server, std::string(100'000, 'y'));
  EXPECT_EQ(logTail(server), std::string(98'304, 'y'));
}

TEST(RecentLog, RedactsUrlCredentialsAndTheValuesOfSecretNamesWhereverTheyStand) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"fetch https://alice:s3cret@git.example.com/r.git done",
       "fetch https://[redacted]@git.example.com/r.git done"},
      {"https://ghp_token@github.com/x", "https://[redacted]@github.com/x"},
      {"https://github.com/a@b", "https://github.com/a@b"},
      {"ssh git@host:repo", "ssh git@host:repo"},
      {"Authorization: Basic YWxpY2U6cHc=\nnext", "Authorization: [redacted]\nnext"},
      {"header authorization:token abc def", "header authorization:[redacted]"},
      {"using Bearer abc.def.ghi now", "using Bearer [redacted] now"},
      {"plain line", "plain line"},
      // Query parameters whose names say they hold a secret.
      {"GET http://localhost:8788/ws?token=abc123 101", "GET http://localhost:8788/ws?token=[redacted] 101"},
      {"/x?a=1&access_token=ya29.x&b=2", "/x?a=1&access_token=[redacted]&b=2"},
      {"u?API_KEY=k1#frag", "u?API_KEY=[redacted]#frag"},
      {"u?client_secret=s&password=p w", "u?client_secret=[redacted]&password=[redacted] w"},
      {"u?auth=x;next", "u?auth=[redacted];next"},
      {"u?X-Amz-Signature=ab&sig=cd", "u?X-Amz-Signature=[redacted]&sig=[redacted]"},
      {"\"https://h/cb?session_id=xyz\"", "\"https://h/cb?session_id=[redacted]\""},
      {"u?token=&page=2", "u?token=&page=2"},
      // The same names in every other place a value of theirs stands.
      {"https://app.test/cb#access_token=ya29.a0&expires_in=3599",
       "https://app.test/cb#access_token=[redacted]&expires_in=3599"},
      {"<a href=\"/x?a=1&amp;token=abc&amp;b=2\">", "<a href=\"/x?a=1&amp;token=[redacted]&amp;b=2\">"},
      {"u?access%5Ftoken=abc&b=2", "u?access%5Ftoken=[redacted]&b=2"},
      {"u?r=%2Fcb%3Ftoken%3Dabc%26b%3D2", "u?r=%2Fcb%3Ftoken%3D[redacted]%26b%3D2"},
      {"/app;jsessionid=ABC123?x=1", "/app;jsessionid=[redacted]?x=1"},
      {"GET /oauth/callback?code=4/0AX4XfWh&state=s1 200",
       "GET /oauth/callback?code=[redacted]&state=s1 200"},
      {"{\"token\":\"abc\",\"user\":\"ann\"}", "{\"token\":\"[redacted]\",\"user\":\"ann\"}"},
      {"{\"refresh_token\" : \"a\\\"b\", \"n\": 1}", "{\"refresh_token\" : \"[redacted]\", \"n\": 1}"},
      {"{\"message\":\"{\\\"password\\\":\\\"pw\\\"}\"}",
       "{\"message\":\"{\\\"password\\\":\\\"[redacted]\\\"}\"}"},
      {"{\"api_key\": 12345, \"n\": 1}", "{\"api_key\": [redacted], \"n\": 1}"},
      {"token=abc in prose", "token=[redacted] in prose"},
      {"Cookie: sid=1; theme=dark\nnext", "Cookie: [redacted]\nnext"},
      {"said \"password: hunter2\" twice", "said \"password: [redacted]"},
      {"< Set-Cookie: s=2; Path=/", "< Set-Cookie: [redacted]"},
      {"fetch http://keys.example:8080/r?x=1 ok", "fetch http://keys.example:8080/r?x=1 ok"},
      // Ordinary names stay, and a secret word without a value.
      {"/reviews?page=2&sort=new&design=a", "/reviews?page=2&sort=new&design=a"},
      {"u?barcode=12&zip=1", "u?barcode=12&zip=1"},
      {"u?tokens", "u?tokens"},
      {"the token expired", "the token expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactCredentials(c.in), c.out) << c.in;
}

TEST(ReportSite, IsolatedRunsUseOnlyTheOverrideAndOnlyHttpsOrLoopbackHttp) {
  testing::HomeFixture home;
  const TestHooks plain(home.env({{"VELDMARK_APP_SITE_URL", "https://override.test"}}));
  EXPECT_EQ(reportSiteUrl(plain, "  https://built.test\t"), "https://built.test");
  EXPECT_EQ(reportSiteUrl(plain, " \t"), std::nullopt);
  const TestHooks isolatedNone(home.env({{"VELDMARK_APP_DATA", (home.dir / "d").string()}}));
  EXPECT_EQ(reportSiteUrl(isolatedNone, "https://built.test"), std::nullopt);

  const struct {
    const char* url;
    bool taken;
  } cases[] = {{"https://override.test", true},    {"http://127.0.0.1:9/", true},
               {"http://localhost:9", true},        {"http://[::1]:9/", true},
               {"http://example.com/", false},      {"http://127.0.0.1.evil.test/", false},
               {"ftp://127.0.0.1/", false},         {"not a url", false},
               {"https://u:p@override.test", false}, {" https://override.test", false}};
  for (const auto& c : cases) {
    const TestHooks isolated(home.env(
        {{"VELDMARK_APP_DATA", (home.dir / "d").string()}, {"VELDMARK_APP_SITE_URL", c.url}}));
    EXPECT_EQ(reportSiteUrl(isolated, "https://built.test").has_value(), c.taken) << c.url;
  }
  EXPECT_EQ(hostOf("http://[::1]:9/x"), "::1");
  EXPECT_EQ(hostOf("https://quillmere.test/base"), "quillmere.test");
}

TEST(ReportSite, NamesTheAppAndTheKernelRelease) {
  const struct {
    const char* release;
    const char* os;
  } cases[] = {{"6.1.0-18-amd64", "6.1.0"}, {"5.10", "5.10.0"}, {"6", "6.0.0"},
               {"4.19.260+", "4.19.260"}, {"", "0.0.0"},     {"6.05.1.7", "6.5.1"}};
  for (const auto& c : cases) EXPECT_EQ(reportOsText(c.release), c.os) << c.release;
  EXPECT_TRUE(std::regex_match(reportOsText(kernelRelease()), std::regex(R"(\d+\.\d+\.\d+)")));
#if defined(__x86_64__)
  EXPECT_EQ(reportAppText("2.0.0", "7"), "Quillmere 2.0.0 (7), Intel");
#endif
  EXPECT_EQ(reportUserAgent("2.0.0"), "Quillmere/2.0.0 (Linux)");
}

}  // namespace
}  // namespace qm::desktop

// Artifact uploads over real HTTP with a 1 MiB file limit: the descriptors and
// the stored bytes, the limits and what is left on disk after a refusal, the
// streamed body's framing (chunks, Expect, a declared length over the route's
// limit, a client that leaves), and the agent loop from claim to report.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "http/test_server.h"
#include "support/wait.h"
#include "workstreams/artifact_file.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;

constexpr std::uint64_t kLimit = 1 << 20;
const std::string kBoundary = "----qm-upload-boundary";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> type;
  std::string content;
};

std::string form(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (p.type) out += "Content-Type: " + *p.type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// Bytes that a wrong offset or a lost piece would show.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class Uploads : public ::testing::Test {
 protected:
  Uploads()
      : board_({.configure = [](Config& c) {
          c.workstream_max_upload_bytes = kLimit;
          c.workstream_lock_ttl_ms = 900000;
        }}) {}

  testing::HttpReply upload(const std::string& body) {
    return board_.call("POST", "/api/workstreams/artifacts", body, kMultipart);
  }
  std::set<std::string> stored() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  std::filesystem::path dir() const { return board_.state()->config->artifacts_dir; }

  ApiServer board_;
};

TEST_F(Uploads, StoresEachFileAndDescribesIt) {
  const std::string exact = pattern(kLimit);
  const auto r = upload(form({
      {"files", "exact.bin", "application/octet-stream", exact},
      {"other", std::nullopt, std::nullopt, "a field, skipped"},
      {"files", "shot.svg", "image/svg+xml", "<svg/>"},
      {"files", std::nullopt, std::nullopt, ""},
      {"files", "dir/Report.TXT", "Text/Plain; charset=utf-8", "log"},
  }));
  ASSERT_EQ(r.status, 201) << r.body;
  const json list = json::parse(r.body)["artifacts"];
  ASSERT_EQ(list.size(), 4u);
  for (const json& a : list) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(r.body.find(R"({"id":)"), r.body.find('{', 1));  // key order as written
    EXPECT_EQ(keys.size(), 7u);
  }
  EXPECT_EQ(list[0]["type"], "file");
  EXPECT_EQ(list[0]["name"], "exact.bin");
  EXPECT_EQ(list[0]["mime"], "application/octet-stream");
  EXPECT_EQ(list[0]["size"], kLimit);
  EXPECT_EQ(list[1]["type"], "image");
  EXPECT_EQ(list[1]["mime"], "image/svg+xml");
  EXPECT_EQ(list[2]["name"], "file");
  EXPECT_TRUE(list[2]["mime"].is_null());
  EXPECT_EQ(list[2]["type"], "file");
  EXPECT_EQ(list[2]["size"], 0);
  EXPECT_EQ(list[3]["name"], "dir/Report.TXT");
  EXPECT_EQ(list[3]["mime"], "text/plain; charset=utf-8");

  // Stored names: 32 hex digits, then the sent extension in its own case.
  const std::vector<std::string> ext = {".bin", ".svg", "", ".TXT"};
  const std::vector<std::string> bytes = {exact, "<svg/>", "", "log"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string url = list[i]["url"];
    ASSERT_EQ(url.rfind("/workstream-files/", 0), 0u) << url;
    const std::string name = url.substr(18);
    EXPECT_EQ(name.size(), 32 + ext[i].size()) << name;
    EXPECT_EQ(name.substr(32), ext[i]);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"),
              32u == name.size() ? std::string::npos : 32u);
    const auto file = board_.get(url);
    EXPECT_EQ(file.status, 200) << url;
    EXPECT_EQ(file.body, bytes[i]) << url;
  }
  EXPECT_EQ(stored().size(), 4u);
  // Storing writes no row and announces nothing.
  EXPECT_EQ(board_.sql("SELECT count(*) FROM workstream_artifact"), "0\n");
  EXPECT_EQ(board_.events(), Events{});

  // The same bytes again: another id and another stored name.
  const json again = json::parse(upload(form({{"files", "exact.bin", std::nullopt, exact}})).body);
  EXPECT_NE(again["artifacts"][0]["id"], list[0]["id"]);
  EXPECT_NE(again["artifacts"][0]["url"], list[0]["url"]);
}

TEST(UploadExtension, LastSegmentsShortAlphanumericExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> ext;
  };
  const std::vector<Case> cases = {
      {"a.png", "png"},
      {"x.tar.gz", "gz"},
      {"Shot.PNG", "PNG"},
      {".bashrc", std::nullopt},
      {"file", std::nullopt},
      {"dir.d/name", std::nullopt},
      {"dir/a.txt/", "txt"},
      {"a.", std::nullopt},
      {"a.abcdefghij", "abcdefghij"},
      {"a.abcdefghijk", std::nullopt},
      {"a.tar-gz", std::nullopt},
      {"a.t_z", std::nullopt},
      {"a.\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::workstreams::upload_extension(c.name), c.ext) << c.name;
}

TEST_F(Uploads, LimitsRefuseAndLeaveNothingOfTheFailingFile) {
  const auto big = upload(form({{"files", "big.bin", std::nullopt, pattern(kLimit + 1)}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body,
            R"({"detail":"big.bin is larger than the 1048576-byte limit","kind":"bad_request"})");
  EXPECT_TRUE(stored().empty());

  std::vector<FormPart> parts;
  for (int i = 0; i < 21; ++i) parts.push_back({"files", "f.txt", std::nullopt, "x"});
  const auto many = upload(form(parts));
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body, R"({"detail":"at most 20 files per upload","kind":"bad_request"})");
  EXPECT_EQ(stored().size(), 20u);  // the twenty before it stay

  const std::string bad =
      R"({"detail":"bad multipart upload: Error parsing `multipart/form-data` request","kind":"bad_request"})";
  std::string cut = form({{"files", "cut.txt", std::nullopt, pattern(5000)}});
  cut.resize(cut.size() - 40);
  const auto truncated = upload(cut);
  EXPECT_EQ(truncated.status, 400);
  EXPECT_EQ(truncated.body, bad);
  EXPECT_EQ(stored().size(), 20u);

  const auto not_multipart = board_.call("POST", "/api/workstreams/artifacts", "x", "text/plain");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.header("content-type").value_or("").rfind("text/plain", 0), 0u);

  // Only fields: nothing stored, an empty list.
  EXPECT_EQ(upload(form({{"note", std::nullopt, std::nullopt, "x"}})).body, R"({"artifacts":[]})");
  EXPECT_EQ(stored().size(), 20u);
  for (const auto& name : stored()) EXPECT_NE(name.front(), '.') << name;
  EXPECT_EQ(board_.events(), Events{});
}

// A file name that is not UTF-8 is refused, not stored under a name that
// another upload's could read alike.
TEST_F(Uploads, AFileNameThatIsNotUtf8IsRefused) {
  for (const std::string name : {"caf\xFF.txt", "caf\xFE.txt"}) {
    const auto reply = upload(form({{"files", name, std::nullopt, "x"}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"detail":"file name is not valid UTF-8","kind":"bad_request"})");
  }
  EXPECT_TRUE(stored().empty());
  const auto valid = upload(form({{"files", "caf\xC3\xA9.txt", std::nullopt, "x"}}));
  EXPECT_EQ(valid.status, 201) << valid.body;
  EXPECT_EQ(json::parse(valid.body)["artifacts"][0]["name"], "caf\xC3\xA9.txt");
  EXPECT_EQ(stored().size(), 1u);
}

// The body of the route streams: chunks are decoded and counted against the
// route's limit (20 files + 1 MiB); a declared length over it is refused
// without its body being read or invited.
TEST_F(Uploads, StreamedBodyFraming) {
  const std::string bad = R"("bad multipart upload: Error parsing `multipart/form-data` request")";
  const std::string body = form({{"files", "c.bin", std::nullopt, pattern(300000)}});
  auto request = [&](const std::vector<std::string>& headers, const std::string& bytes) {
    return testing::request_text("POST", "/api/workstreams/artifacts", headers) + bytes;
  };
  auto chunked = [](const std::string& bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += size) {
      const std::string piece = bytes.substr(i, size);
      char line[24];
      std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
      out += line + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };

  // Chunked, and with Expect: the 100 comes first, then the reply.
  {
    testing::HttpConnection c(board_.port());
    c.send(request({"Content-Type: " + kMultipart, "Transfer-Encoding: chunked"},
                   chunked(body, 4093)));
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body)["artifacts"][0]["size"], 300000);
  }
  {
    testing::HttpConnection c(board_.port());
    c.send(request({"Content-Type: " + kMultipart, "Expect: 100-continue",
                    "Content-Length: " + std::to_string(body.size())},
                   ""));
    EXPECT_EQ(c.read_reply().status, 100);
    c.send(body);
    EXPECT_EQ(c.read_reply().status, 201);
  }
  // Over the route's limit in a field that no file limit covers, chunked.
  {
    const std::string huge =
        form({{"note", std::nullopt, std::nullopt, std::string(22u << 20, 'n')}});
    testing::HttpConnection c(board_.port());
    c.send(request({"Content-Type: " + kMultipart, "Transfer-Encoding: chunked"},
                   chunked(huge, 1 << 20)));
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(bad), std::string::npos) << r.body;
  }
  // A declared length over the limit: refused at once, without a 100.
  {
    testing::HttpConnection c(board_.port());
    c.send(request(
        {"Content-Type: " + kMultipart, "Expect: 100-continue", "Content-Length: 23068673"}, ""));
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(bad), std::string::npos) << r.body;
    EXPECT_EQ(r.header("connection"), "close");
  }
  // A reply before the body ended still reaches a client that keeps sending.
  {
    testing::HttpConnection c(board_.port());
    std::vector<FormPart> parts(21, {"files", "f", std::nullopt, "x"});
    parts.push_back({"late", std::nullopt, std::nullopt, pattern(3 << 20)});
    const std::string b = form(parts);
    c.send(
        request({"Content-Type: " + kMultipart, "Content-Length: " + std::to_string(b.size())}, b));
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("at most 20 files per upload"), std::string::npos);
  }
  for (const auto& name : stored()) EXPECT_NE(name.front(), '.') << name;
}

TEST_F(Uploads, AClientLeavingMidFileLeavesNoFile) {
  const std::string head = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; "
                           "filename=\"half.bin\"\r\n\r\n";
  testing::HttpConnection c(board_.port());
  c.send(testing::request_text("POST", "/api/workstreams/artifacts",
                               {"Content-Type: " + kMultipart, "Content-Length: 900000"}) +
         head + pattern(300000));
  // The part's temporary file exists while its bytes arrive.
  ASSERT_TRUE(testing::eventually([&] {
    const auto names = stored();
    return names.size() == 1 && names.begin()->front() == '.';
  }));
  c.close();
  EXPECT_TRUE(testing::eventually([&] { return stored().empty(); }));
}

// Files of several write runs (each run is written while the next arrives):
// stored whole whatever their length against the run's, and a file refused or
// left mid-way while a run is being written leaves nothing of itself.
TEST(LargeUploads, FilesOfManyRunsAreStoredWholeAndABrokenOneLeavesNothing) {
  constexpr std::uint64_t kLarge = (8u << 20) + 5;
  ApiServer board({.configure = [](Config& c) { c.workstream_max_upload_bytes = kLarge; }});
  const auto dir = board.state()->config->artifacts_dir;
  auto files_in = [&dir] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  auto upload = [&board](const std::string& body) {
    return board.call("POST", "/api/workstreams/artifacts", body, kMultipart);
  };

  const std::vector<std::string> contents = {pattern(kLarge, 2), pattern(4u << 20, 3),
                                             pattern((2u << 20) - 1, 4), pattern(10, 5)};
  std::vector<FormPart> parts;
  for (const auto& c : contents) parts.push_back({"files", "f.bin", std::nullopt, c});
  const auto r = upload(form(parts));
  ASSERT_EQ(r.status, 201) << r.body;
  const json list = json::parse(r.body)["artifacts"];
  ASSERT_EQ(list.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(list[i]["size"], contents[i].size());
    EXPECT_TRUE(board.get(list[i]["url"].get<std::string>()).body == contents[i]) << i;
  }
  EXPECT_EQ(files_in().size(), contents.size());

  // Too large by a byte after many runs: the whole file before it stays.
  const auto big = upload(form({{"files", "ok.bin", std::nullopt, pattern(3u << 20, 6)},
                                {"files", "big.bin", std::nullopt, pattern(kLarge + 1, 7)}}));
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(files_in().size(), contents.size() + 1);

  // A client that leaves after some runs of a file.
  testing::HttpConnection c(board.port());
  c.send(testing::request_text("POST", "/api/workstreams/artifacts",
                               {"Content-Type: " + kMultipart, "Content-Length: 8000000"}) +
         "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"half.bin\"\r\n\r\n" +
         pattern(5u << 20, 8));
  ASSERT_TRUE(testing::eventually([&] { return files_in().size() == contents.size() + 2; }));
  c.close();
  EXPECT_TRUE(testing::eventually([&] { return files_in().size() == contents.size() + 1; }));
  for (const auto& name : files_in()) EXPECT_NE(name.front(), '.') << name;
}

// The agent loop end to end: create, take with next, upload, report with the
// descriptors; the ticket goes back to the user and the file stays served.
TEST_F(Uploads, TheAgentLoopEndToEnd) {
  const auto created = board_.post("/api/workstreams/tickets", R"({"title":"make a shot"})");
  const std::string id = json::parse(created.body)["ticket"]["id"];
  const json next = json::parse(board_.get("/api/workstreams/next?claim=a1").body);
  ASSERT_EQ(next["claimed"], true);
  EXPECT_EQ(next["ticket"]["id"], id);
  const std::string shot = pattern(200000, 7);
  const auto up = upload(form({{"files", "shot.png", "image/png", shot}}));
  ASSERT_EQ(up.status, 201) << up.body;
  const json descriptor = json::parse(up.body)["artifacts"][0];
  board_.events();

  const auto report = board_.post("/api/workstreams/tickets/" + id + "/entries",
                                  json{{"author", "agent"},
                                       {"author_id", "a1"},
                                       {"kind", "report"},
                                       {"body", "see shot"},
                                       {"artifacts", json::array({descriptor})}}
                                      .dump());
  ASSERT_EQ(report.status, 200) << report.body;
  const json t = json::parse(report.body)["ticket"];
  EXPECT_EQ(t["status"], "waiting_user");
  EXPECT_TRUE(t["lock"].is_null());
  const json attached = t["entries"][1]["artifacts"][0];
  EXPECT_EQ(attached, descriptor);  // id and created_at kept
  EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});

  const std::string url = descriptor["url"];
  const auto part = board_.call("GET", url, std::nullopt);
  EXPECT_EQ(part.body, shot);
  testing::HttpConnection c(board_.port());
  c.send(testing::request_text("GET", url, {"Range: bytes=10-19"}));
  const auto range = c.read_reply();
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, shot.substr(10, 10));
  EXPECT_EQ(range.header("content-type"), "image/png");
}

}  // namespace
}  // namespace qm::api

/*
 * Turns a health reply into a typed value, and turns that value or a failure into the words shown
 * to the user. decode() reads the body through small typed getters that yield nothing for a
 * missing or mistyped key, so one bad optional field never rejects the reply. The result travels
 * inside a ServerPhase, whose summary() adds the tail built by serverCondition(), which in turn
 * takes its reason from degradedReason(). Nothing here keeps state between calls.
 */
#include "core/supervisor/server_phase.h"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/platform/app_info.h"
#include "core/text/graphemes.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::json;

// The pointer refers into the given object and is valid only while that document lives. A JSON
// null is returned as a value, and the callers' type checks then reject it.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The parser stores 3 as unsigned and -3 as signed, and is_number_integer() is true for both,
// hence the two branches. A number written as 3.0 is a floating-point value and comes back absent.
std::optional<std::int64_t> integerAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Beyond 64 signed bits the value does not fit the field: absent, as a
    // wrong type would be.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<bool> booleanAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Integers are accepted here as well, so a reply of 12 reads as 12.0.
std::optional<double> realAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::vector<std::string>> textsAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One element of another type makes the whole list unreadable.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Only exactly 1 is singular: "0 repos", "1 repo", "3 repos".
std::string plural(std::int64_t n, std::string_view noun) {
  std::string out = std::to_string(n) + " " + std::string(noun);
  if (n != 1) out += "s";
  return out;
}

constexpr std::string_view kDot = " \u00b7 ";

}  // namespace

std::optional<ServerHealth> ServerHealth::decode(std::string_view body) {
  // The false argument turns parse exceptions off; malformed text then gives a discarded value,
  // which the next test catches.
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto ok = booleanAt(doc, "ok");
  // This rejects an absent or mistyped "ok", not a false one: {"ok":false} still decodes, with ok
  // set to false.
  if (!ok) return std::nullopt;
  ServerHealth h;
  h.ok = *ok;
  h.version = textAt(doc, "version");
  h.repos = integerAt(doc, "repos");
  h.runtime = textAt(doc, "runtime");
  h.pid = integerAt(doc, "pid");
  h.codeRoot = textAt(doc, "code_root");
  h.startedAt = textAt(doc, "started_at");
  h.ready = booleanAt(doc, "ready");
  h.degraded = textsAt(doc, "degraded");
  h.reposUnavailable = integerAt(doc, "repos_unavailable");
  h.oldestCommandSecs = realAt(doc, "oldest_command_secs");
  return h;
}

std::optional<std::string> ServerHealth::degradedReason() const {
  if (degraded) {
    for (const auto& reason : *degraded) {
      // Empty texts are skipped, so ["", "index stale"] gives "index stale". A list with no usable
      // text falls through to the readiness test.
      if (!reason.empty()) return reason;
    }
  }
  // An absent `ready` does not equal false, so a reply without that key is not reported as
  // degraded.
  if (ready == false) return "not answering database queries";
  return std::nullopt;
}

// Only `other` carries its own text; the remaining kinds are worded here from the context, so a
// failure can be stored and compared without knowing the data folder.
std::string ServerFailure::message(const Context& c) const {
  switch (kind) {
    case Kind::other:
      return text;
    case Kind::newerData:
      return "A newer version of Quillmere has upgraded the data in " + c.dataFolder +
             ", and this copy (version " + std::string(AppInfo::version) +
             ") cannot use it. It has left the data as it was.\n\n" + c.newerDataAdvice;
    case Kind::dataInUse:
      return "Another Quillmere server is already using the data in " + c.dataFolder +
             ", and two cannot share it. Quit the other one \u2014 another copy of the Quillmere "
             "app, or a server started from a terminal \u2014 then try again.";
    case Kind::damagedData:
      return "The database in " + c.dataFolder +
             " failed its integrity check, so the server did not start. Quillmere can put the "
             "newest backup in its place; the damaged file is kept beside it.";
  }
  return text;
}

std::string ServerPhase::tag() const {
  switch (kind) {
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::external:
      return "external";
    case Kind::conflict:
      return "conflict";
    case Kind::idle:
      return "idle";
    case Kind::failed:
      break;
  }
  // A failed phase that holds no failure is treated as `other` and gets the plain "failed" tag.
  switch (failure ? failure->kind : ServerFailure::Kind::other) {
    case ServerFailure::Kind::newerData:
      return "failed:newer-data";
    case ServerFailure::Kind::dataInUse:
      return "failed:data-in-use";
    case ServerFailure::Kind::damagedData:
      return "failed:damaged-data";
    case ServerFailure::Kind::other:
      break;
  }
  return "failed";
}

// Each part begins with the separator, so the result can be appended directly to a summary and is
// empty when there is nothing to report. Two unavailable repositories with `ready` false and no
// listed reason give " · 2 repos unavailable · degraded: not answering database queries".
std::string serverCondition(const ServerHealth& h) {
  std::string out;
  if (h.reposUnavailable && *h.reposUnavailable > 0) {
    out += std::string(kDot) + plural(*h.reposUnavailable, "repo") + " unavailable";
  }
  if (auto reason = h.degradedReason()) {
    // Lengths are counted in grapheme clusters, so a cut never splits an accented letter or emoji.
    // A reason of 80 stays whole; one of 81 becomes 79 plus the ellipsis, again 80.
    if (characterCount(*reason) > 80) *reason = firstCharacters(*reason, 79) + "\u2026";
    out += std::string(kDot) + "degraded: " + *reason;
  }
  return out;
}

std::string ServerPhase::summary(std::int64_t port) const {
  const std::string p = std::to_string(port);
  switch (kind) {
    case Kind::starting:
      return text;
    case Kind::running: {
      std::string out = "Running on localhost:" + p;
      // The repository count appears only when the reply had one: with port 8080 and 3
      // repositories the line starts "Running on localhost:8080 · 3 repos". The external summary
      // leaves this count out.
      if (health && health->repos) out += std::string(kDot) + plural(*health->repos, "repo");
      if (health) out += serverCondition(*health);
      return out;
    }
    case Kind::external:
      return "Using another Quillmere on localhost:" + p + (health ? serverCondition(*health) : "");
    case Kind::conflict:
      // The overlay's title for the same conflict.
      return health ? "Another Quillmere is already running" : "Port " + p + " is in use";
    case Kind::idle:
      return "Server stopped";
    case Kind::failed:
      break;
  }
  switch (failure ? failure->kind : ServerFailure::Kind::other) {
    case ServerFailure::Kind::newerData:
      return "Stopped \u2014 a newer Quillmere upgraded the data";
    case ServerFailure::Kind::dataInUse:
      return "Stopped \u2014 another Quillmere is using the data";
    case ServerFailure::Kind::damagedData:
      return "Stopped \u2014 the database is damaged";
    case ServerFailure::Kind::other:
      break;
  }
  return "Server stopped \u2014 see the log";
}

std::string newerDataAdvice(std::string_view runningExecutable, std::string_view installedApp,
                            bool installedExists) {
  namespace fs = std::filesystem;
  // Symbolic links and dot segments are resolved before comparing, so two spellings of one
  // location count as the same copy. When the file system reports an error, the path is only
  // tidied as text.
  const auto standard = [](std::string_view p) {
    std::error_code ec;
    const fs::path w = fs::weakly_canonical(fs::path(p), ec);
    return ec ? fs::path(p).lexically_normal() : w;
  };
  // Both conditions matter: without an installed copy there is nothing to open, and when this is
  // the installed copy, reopening it would not help.
  if (installedExists && standard(runningExecutable) != standard(installedApp)) {
    return "Quit this copy and open the installed Quillmere.";
  }
  return "Quit this copy and open the newest version of Quillmere.";
}

std::size_t characterCount(std::string_view text) { return grapheme_count(text); }

std::string firstCharacters(std::string_view text, std::size_t count) {
  std::string out;
  for (const std::string& piece : graphemes(text)) {
    // The test uses the count before it is lowered, so 0 stops before the first piece and 2
    // appends exactly two. A count beyond the length returns the whole text.
    if (count-- == 0) break;
    out += piece;
  }
  return out;
}

}  // namespace qm::desktop

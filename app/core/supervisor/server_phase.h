#pragma once
// The words in which the app speaks of its server: the health reply as the app
// reads it, why the supervisor gave up (ServerFailure), what it is doing
// (ServerPhase), and the one-line summary and longer texts shown to the user.
// Windows, menus and the automation reply read these; none builds its own.
//
// Plain values, compared member by member: the supervisor assigns a phase only
// when it differs and traces only changes, so equality is part of the contract.
// Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

// GET /api/health as the app decodes it. Only `ok` is required; any other key
// that is missing, null or of the wrong type is left absent.
struct ServerHealth {
  bool ok = false;
  std::optional<std::string> version;
  std::optional<std::int64_t> repos;
  std::optional<std::string> runtime;
  std::optional<std::int64_t> pid;
  std::optional<std::string> codeRoot;
  std::optional<std::string> startedAt;
  std::optional<bool> ready;
  std::optional<std::vector<std::string>> degraded;
  std::optional<std::int64_t> reposUnavailable;
  std::optional<double> oldestCommandSecs;

  bool operator==(const ServerHealth&) const = default;

  // Nothing when the body is not a JSON object with a boolean "ok".
  static std::optional<ServerHealth> decode(std::string_view body);
  // The first non-empty text of `degraded`; else "not answering database
  // queries" when `ready` is false; else nothing.
  std::optional<std::string> degradedReason() const;
};

struct ServerFailure {
  enum class Kind { other, newerData, dataInUse, damagedData };
  Kind kind = Kind::other;
  std::string text;  // the whole user text of `other`; empty for the rest

  static ServerFailure other(std::string text) { return {Kind::other, std::move(text)}; }
  static ServerFailure newerData() { return {Kind::newerData, {}}; }
  static ServerFailure dataInUse() { return {Kind::dataInUse, {}}; }
  static ServerFailure damagedData() { return {Kind::damagedData, {}}; }

  bool operator==(const ServerFailure&) const = default;

  // What the longer texts name: the folder of the main database with the home
  // folder written "~", and the advice closing the newer-data text.
  struct Context {
    std::string dataFolder;
    std::string newerDataAdvice;
  };
  // The explanation shown under the summary and written to the trace.
  std::string message(const Context& context) const;
};

struct ServerPhase {
  enum class Kind { starting, running, external, conflict, failed, idle };
  Kind kind = Kind::idle;
  std::string text;                      // starting: which step
  std::optional<ServerHealth> health;    // running, external; conflict when ours
  std::optional<ServerFailure> failure;  // failed

  static ServerPhase starting(std::string text) {
    return {Kind::starting, std::move(text), {}, {}};
  }
  static ServerPhase running(ServerHealth h) { return {Kind::running, {}, std::move(h), {}}; }
  static ServerPhase external(ServerHealth h) { return {Kind::external, {}, std::move(h), {}}; }
  static ServerPhase conflict(std::optional<ServerHealth> h) {
    return {Kind::conflict, {}, std::move(h), {}};
  }
  static ServerPhase failed(ServerFailure f) { return {Kind::failed, {}, {}, std::move(f)}; }
  static ServerPhase idle() { return {}; }

  bool operator==(const ServerPhase&) const = default;

  // "starting", "running", "external", "conflict", "idle", "failed:newer-data",
  // "failed:data-in-use", "failed:damaged-data" or "failed".
  std::string tag() const;
  // The one line for menus, the settings window and the automation reply.
  std::string summary(std::int64_t port) const;
};

// The tail of the running and external summaries: unavailable repositories and
// the degraded reason, cut to 79 characters and "…" when longer than 80.
std::string serverCondition(const ServerHealth& health);

// The sentence closing the newer-data text: send the user to the installed copy
// when this one runs from elsewhere and the installed one exists.
std::string newerDataAdvice(std::string_view runningExecutable, std::string_view installedApp,
                            bool installedExists);

// The number of user-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace qm::desktop

/*
 * Turns the text of a test script into commands and plays them in order against a ReportProblem.
 * Parsing is finished before the first command runs, and the runner awaits each slow step before
 * it goes on, so the line traced after a command shows the state that command left. Arguments stay
 * raw until their command runs: only then is a note's line feed decoded or an image number read.
 */
#include "core/report/report_script.h"

#include <charconv>

#include "core/report/report_problem.h"
#include "core/text/graphemes.h"

namespace qm::desktop {

std::vector<ScriptCommand> parseReportScript(std::string_view text) {
  std::vector<ScriptCommand> commands;
  std::size_t start = 0;
  // The bound includes text.size() so that a text ending in ";" is still handled evenly: for "a;"
  // the second round starts at 2, finds an empty command and skips it, and start becomes 3, which
  // ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    std::string_view command = text.substr(start, end - start);
    start = end + 1;
    // For "::note:a:b" the two leading colons go, the word ends at the next colon, and the
    // argument keeps the rest, "a:b".
    const std::size_t wordStart = command.find_first_not_of(':');
    if (wordStart == std::string_view::npos) continue;  // empty, or colons only
    command.remove_prefix(wordStart);
    const std::size_t colon = command.find(':');
    if (colon == std::string_view::npos) {
      commands.push_back({std::string(command), {}});
    } else {
      commands.push_back({std::string(command.substr(0, colon)),
                          std::string(command.substr(colon + 1))});
    }
  }
  return commands;
}

std::string scriptNote(std::string_view argument) {
  std::string out;
  out.reserve(argument.size());
  for (std::size_t i = 0; i < argument.size(); ++i) {
    // The bound check keeps a backslash at the very end as it is. A backslash cannot be escaped:
    // two of them before an "n" give one backslash and a line feed.
    if (argument[i] == '\\' && i + 1 < argument.size() && argument[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(argument[i]);
    }
  }
  return out;
}

std::size_t noteCharacters(std::string_view text) { return grapheme_count(text); }

std::string reportStepLine(std::string_view word, const ReportProblem& report) {
  return std::string(word) + " images=" + std::to_string(report.images().size()) +
         " note=" + std::to_string(noteCharacters(report.note())) + " " +
         report.phase().describe();
}

namespace {

// A decimal integer with an optional sign and digits only.
std::optional<long long> position(std::string_view text) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first and "+2" reads as
  // 2.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  long long n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text left over ("2x") and a number too large for long long both count as no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Task<void> runReportScript(std::vector<ScriptCommand> commands, ReportScriptPorts ports) {
  // The report must be set and must outlive the task. Commands and ports are taken by value, so
  // they live in the coroutine's frame and the references below hold across each co_await.
  ReportProblem& report = *ports.report;
  for (const ScriptCommand& c : commands) {
    const std::string& w = c.word;
    if (w == "open") {
      // An empty port skips the action, but the step's line is still traced.
      if (ports.open) co_await ports.open();
    } else if (w == "note") {
      report.setNote(scriptNote(c.argument));
    } else if (w == "email") {
      report.setEmail(c.argument);
    } else if (w == "log") {
      report.setIncludeLog(true);
    } else if (w == "image") {
      std::filesystem::path file(c.argument);
      if (file.is_relative()) file = ports.workingFolder / file;
      co_await report.addFile(file);
    } else if (w == "remove") {
      const auto n = position(c.argument);
      // Numbers count from 1, so "1" removes images()[0]. The test for at least 1 comes before the
      // cast, since a negative number would turn into a huge size. A bad number removes nothing
      // and the line is still traced.
      if (n && *n >= 1 && static_cast<std::size_t>(*n) <= report.images().size()) {
        report.remove(report.images()[static_cast<std::size_t>(*n - 1)].id);
      }
    } else if (w == "send") {
      co_await report.send();
    } else if (w == "snapshot") {
      if (ports.snapshot) co_await ports.snapshot("report-" + c.argument);
    } else if (w == "menu") {
      const bool has = ports.helpMenuHasReport && ports.helpMenuHasReport();
      ports.trace("report-step", has ? "menu has Report a Problem\u2026"
                                     : "menu lacks Report a Problem\u2026");
      // This command has traced its own line, so the state line below is passed over.
      continue;
    } else {
      continue;
    }
    ports.trace("report-step", reportStepLine(w, report));
  }
  ports.trace("report-step", "done");
}

}  // namespace qm::desktop

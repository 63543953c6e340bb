#pragma once
// The report script of a test run: ";"-separated commands played against the
// problem report and its window, one trace line ("report-step") after each.
//
// Parsing keeps every command as written (nothing is trimmed, so " open" is no
// known word); a command splits at the first colon after its word, colons at
// its very start skipped, and a command of colons only has no word. Words:
// open, note, email, log, image, remove, send, snapshot, menu; any other is
// skipped without a line. "image" waits for the image to be attached or
// refused, so its line shows the outcome. After the last command: "done".
//
// The runner is a task on the main executor; it reaches the window, the page
// and the trace through Ports, so it runs headless over fakes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/task.h"

namespace qm::desktop {

class ReportProblem;

struct ScriptCommand {
  std::string word;
  std::string argument;
  bool operator==(const ScriptCommand&) const = default;
};

// The commands of `text` that have a word, in order.
std::vector<ScriptCommand> parseReportScript(std::string_view text);

// The note as "note" sets it: each backslash followed by "n" becomes a line feed.
std::string scriptNote(std::string_view argument);

// "<word> images=<n> note=<characters> <phase>".
std::string reportStepLine(std::string_view word, const ReportProblem& report);

// The user-perceived characters of `text`.
std::size_t noteCharacters(std::string_view text);

struct ReportScriptPorts {
  ReportProblem* report = nullptr;
  // Waits for the first browser's page, then opens the report window over it.
  std::function<Task<void>()> open;
  // Pictures of the report window as "<name>-light.png" and "<name>-dark.png".
  std::function<Task<void>(std::string name)> snapshot;
  // Whether the Help menu has "Report a Problem…".
  std::function<bool()> helpMenuHasReport;
  std::function<void(std::string_view category, std::string_view message)> trace;
  // The folder relative image paths start from.
  std::filesystem::path workingFolder;
};

Task<void> runReportScript(std::vector<ScriptCommand> commands, ReportScriptPorts ports);

}  // namespace qm::desktop

#include "support/git_recorder.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace qm::testing {

namespace {

std::string real_git() {
  CommandResult r = run_shell("command -v git");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  if (r.exit_code != 0 || r.out.empty() || r.out.front() != '/') {
    throw std::runtime_error("no git on PATH to wrap");
  }
  return r.out;
}

// $EPOCHREALTIME uses the locale's decimal mark.
double seconds(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  return std::stod(text);
}

}  // namespace

GitRecorder::GitRecorder() : bin_(dir_ / "bin") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(dir_ / "calls");
  const std::string d = shell_quote(dir_.path().string());
  // Per call: a line in "started", then, once git is done, one file named by
  // the shell's pid and start time holding "start end status" and the
  // arguments, each ended by a NUL. The file appears whole (written aside,
  // then renamed), so a reader never sees half a call.
  const std::string script =
      "#!/bin/bash\n"
      "d=" +
      d +
      "\n"
      "start=$EPOCHREALTIME\n"
      "echo \"$$\" >> \"$d/started\"\n"
      "if [ -e \"$d/hold\" ]; then\n"
      "  want=\n"
      "  IFS= read -r want < \"$d/hold\"\n"
      "  hit=1\n"
      "  if [ -n \"$want\" ]; then\n"
      "    hit=0\n"
      "    for a in \"$@\"; do [ \"$a\" = \"$want\" ] && hit=1; done\n"
      "  fi\n"
      "  if [ \"$hit\" = 1 ]; then\n"
      "    echo \"$$\" >> \"$d/held\"\n"
      "    limit=$(( ${start%[.,]*} + 60 ))\n"
      "    while [ -e \"$d/hold\" ] && [ \"${EPOCHREALTIME%[.,]*}\" -lt \"$limit\" ]; do\n"
      "      sleep 0.01\n"
      "    done\n"
      "  fi\n"
      "fi\n" +
      shell_quote(real_git()) +
      " \"$@\"\n"
      "status=$?\n"
      "f=\"$d/calls/$$-$start\"\n"
      "{ printf '%s %s %s\\n' \"$start\" \"$EPOCHREALTIME\" \"$status\"; printf '%s\\0' \"$@\"; }"
      " > \"$f.part\" && mv \"$f.part\" \"$f\"\n"
      "exit $status\n";
  write_file(bin_ / "git", script);
  std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
}

GitRecorder::~GitRecorder() { release(); }

std::string GitRecorder::path_value() const {
  const char* path = std::getenv("PATH");
  return bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

namespace {

std::size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

std::size_t GitRecorder::started() const { return line_count(dir_ / "started"); }

std::size_t GitRecorder::held() const { return line_count(dir_ / "held"); }

std::vector<GitCall> GitRecorder::calls() const {
  std::vector<GitCall> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "calls")) {
    if (entry.path().extension() == ".part") continue;
    const std::string text = read_file(entry.path());
    const auto newline = text.find('\n');
    std::istringstream head(text.substr(0, newline));
    std::string started, ended;
    GitCall call;
    head >> started >> ended >> call.exit_status;
    call.started = seconds(started);
    call.ended = seconds(ended);
    std::size_t pos = newline + 1;
    while (pos < text.size()) {
      const auto nul = text.find('\0', pos);
      call.args.push_back(text.substr(pos, nul - pos));
      pos = nul + 1;
    }
    out.push_back(std::move(call));
  }
  std::sort(out.begin(), out.end(),
            [](const GitCall& a, const GitCall& b) { return a.started < b.started; });
  return out;
}

void GitRecorder::hold() { write_file(dir_ / "hold", ""); }

void GitRecorder::hold_calls_with(const std::string& arg) { write_file(dir_ / "hold", arg + "\n"); }

void GitRecorder::release() { std::filesystem::remove(dir_ / "hold"); }

std::size_t GitRecorder::max_overlap(const std::vector<GitCall>& calls) {
  // +1 at each start, -1 at each end; an end sorts before a start at the same
  // instant, since touching intervals did not run together.
  std::vector<std::pair<double, int>> edges;
  for (const GitCall& c : calls) {
    edges.emplace_back(c.started, 1);
    edges.emplace_back(c.ended, -1);
  }
  std::sort(edges.begin(), edges.end());
  std::size_t now = 0, most = 0;
  for (const auto& [at, step] : edges) {
    now = static_cast<std::size_t>(static_cast<long>(now) + step);
    most = std::max(most, now);
  }
  return most;
}

}  // namespace qm::testing

#pragma once
// Shell helpers the benchmarks use to build their repositories and to time
// the commands a user would otherwise run. Benchmarks only: a command that
// fails ends the process, since no figure after it would mean anything.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::bench {

// `text` as one single-quoted shell word.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` through the shell; a failure ends the process with status 1.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// What `command` printed on its standard output, whole.
inline std::string capture(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The same without its trailing line feeds.
inline std::string output_of(const std::string& command) {
  std::string text = capture(command);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace qm::bench

#pragma once
// Line matching of many file texts at once, on the processors the process may
// run on, for the search of a view's own files. Threads take the next file
// from a shared counter (file sizes vary widely), so one long file does not
// hold the others back. Started by one call and joined by finish() or the
// destructor; the texts and terms must outlive the workers, and the caller may
// go on with other work meanwhile (the next read).
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "index/line_match.h"

namespace qm::index::search {

class TextMatchWorkers {
 public:
  // Matches texts[i] with match_lines into entry i; an absent text gives an
  // entry without hits. A thread that cannot start leaves its share to the others
  // (and to the calling thread in finish() when none started).
  TextMatchWorkers(std::span<const std::optional<std::string>> texts,
                   std::span<const std::string> terms, bool case_sensitive, bool whole_word);
  ~TextMatchWorkers();
  TextMatchWorkers(const TextMatchWorkers&) = delete;
  TextMatchWorkers& operator=(const TextMatchWorkers&) = delete;

  // Waits for every text and gives the matches, in the texts' order; throws
  // what a thread met (no memory, say).
  std::vector<FileMatches> finish();

 private:
  void work();

  std::span<const std::optional<std::string>> texts_;
  std::span<const std::string> terms_;
  bool case_sensitive_;
  bool whole_word_;
  std::atomic<std::size_t> next_{0};
  std::vector<FileMatches> results_;
  std::mutex failure_mu_;
  std::exception_ptr failure_;  // the first exception a thread met
  std::vector<std::jthread> threads_;
};

// The threads for matching: the processors the process may use, 4 when unknown.
std::size_t match_thread_count();

}  // namespace qm::index::search

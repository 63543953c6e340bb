#include "index/text_match_workers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/online_processors.h"

namespace qm::index::search {
namespace {

// Below this many texts a thread costs more than it saves.
constexpr std::size_t kTextsPerThread = 16;

}  // namespace

std::size_t match_thread_count() { return runtime::online_processors().value_or(4); }

TextMatchWorkers::TextMatchWorkers(std::span<const std::optional<std::string>> texts,
                                   std::span<const std::string> terms, bool case_sensitive,
                                   bool whole_word)
    : texts_(texts),
      terms_(terms),
      case_sensitive_(case_sensitive),
      whole_word_(whole_word),
      results_(texts.size()) {
  const std::size_t wanted =
      std::min(match_thread_count(), (texts.size() + kTextsPerThread - 1) / kTextsPerThread);
  threads_.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the started ones, or finish(), take the rest
    }
  }
}

TextMatchWorkers::~TextMatchWorkers() {
  // Joined here at the latest: the threads read the caller's texts.
  next_.store(texts_.size());
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TextMatchWorkers::work() {
  // An exception leaving a thread would end the server; it ends the search instead.
  try {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= texts_.size()) return;
      if (texts_[i]) results_[i] = match_lines(*texts_[i], terms_, case_sensitive_, whole_word_);
    }
  } catch (...) {
    next_.store(texts_.size());
    std::lock_guard lock(failure_mu_);
    if (!failure_) failure_ = std::current_exception();
  }
}

std::vector<FileMatches> TextMatchWorkers::finish() {
  work();  // the calling thread helps, and does it all when no thread started
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (failure_) std::rethrow_exception(failure_);
  return std::move(results_);
}

}  // namespace qm::index::search

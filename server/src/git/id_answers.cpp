/*
 * Puts a memory in front of the git commands that answer questions about commits. A function that
 * asks git first checks that its ids are full ones and otherwise skips the memory; with full ids
 * it builds a key with question, looks it up with recall, and only on a miss runs git and hands
 * the result to remember. The different kinds of answer share one locked map of strings, kept
 * apart by the kind letter in the key. A failing git command leaves the function before remember
 * is reached, so the next call asks again.
 */
#include "git/id_answers.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/object_id.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::git {
namespace {

// mu guards by_question and is taken for the map access alone. The kinds of answer have no limits
// of their own: they count together towards kMaxIdAnswers.
struct Answers {
  std::mutex mu;
  std::unordered_map<std::string, std::string> by_question;
};

Answers& answers() {
  static Answers memory;
  return memory;
}

// The repository, the question and its ids, NUL-separated: no path or id holds a NUL.
std::string question(const std::filesystem::path& dir, char kind, std::string_view a,
                     std::string_view b = {}) {
  // For folder /r, kind m and ids A and B the key is /r, NUL, mA, NUL, B. The order of the ids is
  // part of it, so B and A make another entry; a question about one id leaves the last part empty.
  std::string key = dir.native();
  key += '\0';
  key += kind;
  key += a;
  key += '\0';
  key += b;
  return key;
}

std::optional<std::string> recall(const std::string& key) {
  Answers& memory = answers();
  std::lock_guard lock(memory.mu);
  auto it = memory.by_question.find(key);
  if (it == memory.by_question.end()) return std::nullopt;
  // Copied while the lock is still held, because another thread may clear the map as soon as it is
  // released.
  return it->second;
}

void remember(std::string key, std::string answer) {
  Answers& memory = answers();
  std::lock_guard lock(memory.mu);
  // Dropping everything is crude but keeps memory bounded; answers are cheap
  // to ask again.
  if (memory.by_question.size() >= kMaxIdAnswers) memory.by_question.clear();
  // Two jobs that missed the same key together both arrive here; the later one overwrites the
  // first.
  memory.by_question.insert_or_assign(std::move(key), std::move(answer));
}

// Answers are stored as text: "-" for no merge base, "1"/"0" for ancestry.
constexpr std::string_view kNone = "-";

}  // namespace

std::optional<std::string> merge_base_of_ids(const std::filesystem::path& dir, std::string_view a,
                                             std::string_view b) {
  if (!base::is_full_object_id(a) || !base::is_full_object_id(b)) return merge_bases(dir, a, b);
  std::string key = question(dir, 'm', a, b);
  if (std::optional<std::string> known = recall(key)) {
    // Two kinds of nothing meet here: an empty recall means not remembered, while a stored "-"
    // means git found no common history, which is answered without asking again.
    if (*known == kNone) return std::nullopt;
    return known;
  }
  std::optional<std::string> base = merge_bases(dir, a, b);
  remember(std::move(key), base ? *base : std::string(kNone));
  return base;
}

bool is_ancestor_id(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  if (!base::is_full_object_id(a) || !base::is_full_object_id(b)) return is_ancestor_in(dir, a, b);
  std::string key = question(dir, 'a', a, b);
  if (std::optional<std::string> known = recall(key)) return *known == "1";
  const bool answer = is_ancestor_in(dir, a, b);
  remember(std::move(key), answer ? "1" : "0");
  return answer;
}

bool merge_base_known(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  // Holds for this moment only: the memory may be dropped before the real question comes, which
  // then runs git after all.
  return base::is_full_object_id(a) && base::is_full_object_id(b) &&
         recall(question(dir, 'm', a, b)).has_value();
}

bool ancestry_known(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  return base::is_full_object_id(a) && base::is_full_object_id(b) &&
         recall(question(dir, 'a', a, b)).has_value();
}

std::optional<std::uint64_t> count_between_ids(const std::filesystem::path& dir, std::string_view a,
                                               std::string_view b) {
  const bool ids = base::is_full_object_id(a) && base::is_full_object_id(b);
  std::string key = ids ? question(dir, 'c', a, b) : std::string();
  if (ids) {
    if (std::optional<std::string> known = recall(key)) {
      return base::parse_decimal<std::uint64_t>(*known);
    }
  }
  std::vector<std::string> args = {"rev-list", "--count"};
  std::optional<std::uint64_t> count;
  try {
    git::append_revisions(args, {std::string(a) + ".." + std::string(b)});
    count = base::parse_decimal<std::uint64_t>(
        base::trim_unicode_whitespace(git::run_stdout_in(dir, args)));
  } catch (const GitError&) {
    return std::nullopt;
  }
  // Output that does not parse as a number gives no count and is not stored; a count between names
  // is returned but not stored either.
  if (count && ids) remember(std::move(key), std::to_string(*count));
  return count;
}

std::string short_id_of_id(const std::filesystem::path& dir, std::string_view id) {
  if (!base::is_full_object_id(id)) return short_id(dir, id);
  std::string key = question(dir, 's', id);
  if (std::optional<std::string> known = recall(key)) return *known;
  std::optional<std::string> abbreviation = abbreviation_of(dir, id);
  // Without git's answer short_id's fallback serves this once and is not kept.
  if (!abbreviation) return std::string(id.substr(0, 7));
  remember(std::move(key), *abbreviation);
  return *abbreviation;
}

std::string commit_of_object_id(const std::filesystem::path& dir, std::string_view id) {
  if (!base::is_full_object_id(id)) return resolve_commit(dir, id);
  std::string key = question(dir, 'p', id);
  if (std::optional<std::string> known = recall(key)) return *known;
  std::string commit = resolve_commit(dir, id);
  remember(std::move(key), commit);
  return commit;
}

bool commit_of_object_known(const std::filesystem::path& dir, std::string_view id) {
  return base::is_full_object_id(id) && recall(question(dir, 'p', id)).has_value();
}

std::optional<std::string> remembered_abbreviation(const std::filesystem::path& dir,
                                                   std::string_view abbreviation) {
  // Keyed by the abbreviation itself, without the test for a full id; the stored id comes back
  // without asking git.
  return recall(question(dir, 'r', abbreviation));
}

void remember_abbreviation(const std::filesystem::path& dir, std::string_view abbreviation,
                           std::string id) {
  remember(question(dir, 'r', abbreviation), std::move(id));
}

}  // namespace qm::git

#include "git/branch_listing.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/decimal.h"
#include "git/ahead_behind_walk.h"
#include "base/orderings.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/location.h"
#include "git/nul_fields.h"
#include "runtime/job_flags.h"
#include "runtime/log.h"
#include "runtime/online_processors.h"

namespace qm::git {
namespace {

constexpr std::string_view kTarget = "veld_mark::git::refs";

// Calls `on_line` for each line of `text`: lines end at "\n", and a "\r"
// before it is dropped.
template <class F>
void for_each_line(std::string_view text, F on_line) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The first two words of `text`, split at white space; missing ones are empty.
std::pair<std::string_view, std::string_view> two_words(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string_view words[2];
  std::size_t i = 0;
  for (std::string_view& word : words) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    word = text.substr(start, i - start);
  }
  return {words[0], words[1]};
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Short remote-tracking name ("origin/main") -> object id. Lines and a space
// frame this listing safely: git lists no ref whose name holds either.
std::unordered_map<std::string, std::string> remote_tracking_ids(
    const std::filesystem::path& checkout) {
  std::unordered_map<std::string, std::string> ids;
  const std::string text = run_stdout_in(
      checkout, {"for-each-ref", "refs/remotes", "--format=%(refname:short) %(objectname)"});
  for_each_line(text, [&ids](std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    ids[std::string(line.substr(0, space))] =
        std::string(base::trim_unicode_whitespace(line.substr(space + 1)));
  });
  return ids;
}

// Names come from "lstrip=2", never "short": beside a tag or remote-tracking
// ref of the same name git shortens "refs/heads/v1" to "heads/v1", a name no
// other route knows. Every field is ended by a NUL, which git never prints
// inside one, so a subject or an upstream may hold any other byte (line feeds
// included) without moving a field; a row is always listing_fields() fields.
std::string listing_format(std::string_view count_base, bool with_counts) {
  std::string format = "--format=";
  for (std::string_view atom :
       {"%(refname:lstrip=2)", "%(objectname)", "%(objectname:short)", "%(subject)",
        "%(authorname)", "%(committerdate:iso-strict)", "%(upstream:short)"}) {
    format += atom;
    format += "%00";
  }
  if (with_counts) {
    format += "%(ahead-behind:";
    format += count_base;
    format += ")%00";
  }
  return format;
}

std::size_t listing_fields(bool with_counts) { return with_counts ? 8 : 7; }

// git ends an atom at its first ")": a count base holding one would close the
// counting atom early and let the rest of its name act as format text (a
// "%00" there forges a field). Such a base is counted per branch.
bool fits_counting_atom(std::string_view count_base) {
  return count_base.find(')') == std::string_view::npos;
}

// (ahead, behind) of one branch from its own rev-list; 0/0 when git fails.
std::pair<std::uint32_t, std::uint32_t> count_one(const std::filesystem::path& checkout,
                                                  std::string_view count_base,
                                                  std::string_view name) {
  std::vector<std::string> args = {"rev-list", "--left-right", "--count"};
  try {
    // The full ref, so a tag or remote-tracking ref of the same name is never counted.
    append_revisions(args, {std::string(count_base) + "...refs/heads/" + std::string(name)});
  } catch (const GitError&) {
    return {0, 0};
  }
  auto [behind, ahead] = two_words(run_stdout_in(checkout, args));
  return {parse_count(ahead), parse_count(behind)};
}

// The counts of rows[i] for every i in `wanted`. Each count is one rev-list
// that keeps one core busy, so they run side by side: this thread counts
// under its own flags (the ordinary limiter, one run at a time, as a listing
// always did), and helpers count as bulk work, so the fan-out takes at most
// the bulk limiter's permits and never the ones a person's requests wait for.
// Every helper carries the caller's cancel flag: an abandoned request stops
// them all.
void count_rows_apart(const std::filesystem::path& checkout, std::string_view count_base,
                      std::vector<BranchInfo>& rows, const std::vector<std::size_t>& wanted) {
  if (wanted.empty()) return;
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t k = next++; k < wanted.size(); k = next++) {
      BranchInfo& row = rows[wanted[k]];
      std::tie(row.ahead, row.behind) = count_one(checkout, count_base, row.name);
    }
  };
  // As many helpers as BULK_GIT_LIMITER lets one repository hold: more would only wait.
  const std::size_t most_helpers = BULK_GIT_LIMITER().share();
  const std::size_t cores = runtime::online_processors().value_or(1);
  const std::size_t helpers = std::min({wanted.size(), cores, most_helpers + 1}) - 1;
  const std::optional<CancelFlag> flag = runtime::current_cancel_flag();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&] {
        runtime::with_cancel_flag(flag, [&] { runtime::with_bulk_flag(drain); });
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread counts the rest
    }
  }
  drain();
  for (std::thread& t : threads) t.join();
}

// From this many branches one walk of the history is cheaper than a git
// process per branch; below it the walk may cover more history than the
// branches' own counts need.
constexpr std::size_t kOneWalkFrom = 8;

// The commit `count_base` names, as rev-list would read it; nothing when it
// names none (every count is then 0/0, as its rev-list would fail).
std::optional<std::string> base_commit(const std::filesystem::path& checkout,
                                       std::string_view count_base) {
  try {
    require_revision(count_base);
  } catch (const GitError&) {
    return std::nullopt;
  }
  std::string id(base::trim_unicode_whitespace(run_stdout_in(
      checkout, {"rev-parse", "--verify", "--quiet", std::string(count_base) + "^{commit}"})));
  if (id.empty()) return std::nullopt;
  return id;
}

// The counts of rows[i] for every i in `wanted`: from one walk when there are
// many, else (or when the walk cannot be made) one rev-list per branch.
void count_rows(const std::filesystem::path& checkout, std::string_view count_base,
                std::vector<BranchInfo>& rows, const std::vector<std::size_t>& wanted) {
  if (wanted.size() >= kOneWalkFrom) {
    const std::optional<std::string> base = base_commit(checkout, count_base);
    if (!base) return;  // rows start at 0/0
    std::vector<std::string> tips;
    tips.reserve(wanted.size());
    for (std::size_t i : wanted) tips.push_back(rows[i].sha);
    if (auto counts = ahead_behind_in_one_walk(checkout, *base, tips)) {
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        rows[wanted[k]].ahead = (*counts)[k].ahead;
        rows[wanted[k]].behind = (*counts)[k].behind;
      }
      return;
    }
  }
  count_rows_apart(checkout, count_base, rows, wanted);
}

}  // namespace

std::uint32_t parse_count(std::string_view word) {
  return base::parse_decimal<std::uint32_t>(word).value_or(0);
}

bool counts_in_listing(GitVersion version, const std::filesystem::path& checkout) {
  if (!version.has_ahead_behind()) return false;
  std::optional<GitDirs> dirs = find_git_dir(checkout);
  if (!dirs) return false;
  std::error_code ec;
  if (std::filesystem::exists(dirs->common_dir / "shallow", ec)) return false;
  const std::filesystem::path info = dirs->common_dir / "objects" / "info";
  return regular_file(info / "commit-graph") ||
         regular_file(info / "commit-graphs" / "commit-graph-chain");
}

std::vector<BranchInfo> list_branches(const std::filesystem::path& checkout,
                                      std::string_view default_branch,
                                      std::string_view count_base,
                                      const std::optional<std::string>& current_branch) {
  bool with_counts =
      fits_counting_atom(count_base) && counts_in_listing(git_version(), checkout);
  const std::unordered_map<std::string, std::string> remote_ids = remote_tracking_ids(checkout);

  std::string listing;
  try {
    listing = run_ok_in(checkout, {"for-each-ref", "refs/heads", listing_format(count_base, with_counts)});
  } catch (const GitError& e) {
    if (!with_counts) throw;
    logging::warn(kTarget, "listing branches without ahead/behind counts",
                  {{"comparison_base", std::string(count_base)}, {"err", e.what()}});
    with_counts = false;
    listing = run_ok_in(checkout, {"for-each-ref", "refs/heads", listing_format(count_base, false)});
  }

  std::vector<BranchInfo> rows;
  std::vector<std::size_t> uncounted;
  NulFields reader(listing);
  while (!reader.empty()) {
    std::string_view fields[8];
    for (std::size_t i = 0; i < listing_fields(with_counts); ++i) fields[i] = reader.next();
    // The first field holds the line feed git wrote after the previous row; a
    // branch name never begins with one.
    if (fields[0].starts_with('\n')) fields[0].remove_prefix(1);
    if (fields[0].empty()) continue;
    BranchInfo row;
    row.name = fields[0];
    row.sha = fields[1];
    row.short_id = fields[2];
    row.subject = fields[3];
    row.author = fields[4];
    row.date = fields[5];
    std::string_view upstream = base::trim_unicode_whitespace(fields[6]);
    if (!upstream.empty()) {
      row.upstream = std::string(upstream);
      if (auto it = remote_ids.find(*row.upstream); it != remote_ids.end())
        row.upstream_sha = it->second;
    }
    if (row.name == default_branch) {
      row.is_base = true;
    } else if (with_counts) {
      auto [ahead, behind] = two_words(fields[7]);
      row.ahead = parse_count(ahead);
      row.behind = parse_count(behind);
    } else {
      uncounted.push_back(rows.size());
    }
    row.is_current = current_branch && *current_branch == row.name;
    rows.push_back(std::move(row));
  }
  count_rows(checkout, count_base, rows, uncounted);
  std::stable_sort(rows.begin(), rows.end(), ordering::branch_list_order<BranchInfo>);
  return rows;
}

}  // namespace qm::git

#include "git/ahead_behind_walk.h"

#include <bit>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "base/object_id.h"
#include "git/command.h"
#include "git/limiter.h"
#include "os/child_run.h"

namespace qm::git {
namespace {

// The marks of a walk over 80,000 commits and 500 tips take about 6 MB; past
// this the walk gives up and the caller counts per tip.
constexpr std::size_t kMostMarkBytes = 256u << 20;
// Longer than any line git can print for one commit with its parents is not
// needed: an octopus of this many parents is not a commit a person made.
constexpr std::size_t kMostLineBytes = 1u << 20;

// Every commit seen, with the set of starting points that reach it (bit 0 the
// base, bit i + 1 tip i).
class Marks {
 public:
  explicit Marks(std::size_t starts) : words_((starts + 63) / 64), all_(words_, 0) {
    for (std::size_t bit = 0; bit < starts; ++bit) all_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }

  // The commit's index, added (unlisted, unmarked) when new; nothing when the
  // marks would pass their bound.
  std::optional<std::uint32_t> intern(std::string_view id) {
    auto [it, added] = index_.try_emplace(std::string(id), static_cast<std::uint32_t>(listed_.size()));
    if (added) {
      if ((listed_.size() + 1) * (words_ * 8 + 2 * id.size() + 64) > kMostMarkBytes) {
        index_.erase(it);
        return std::nullopt;
      }
      listed_.push_back(false);
      bits_.resize(bits_.size() + words_, 0);
      ++waiting_short_;  // unmarked, so not reached from all
    }
    return it->second;
  }

  void mark(std::uint32_t node, std::size_t bit) {
    add(node, [&](std::uint64_t* words) { words[bit / 64] |= std::uint64_t{1} << (bit % 64); });
  }

  // The parent gets every mark of the child.
  void inherit(std::uint32_t parent, std::uint32_t child) {
    add(parent, [&](std::uint64_t* words) {
      const std::uint64_t* from = &bits_[std::size_t{child} * words_];
      for (std::size_t w = 0; w < words_; ++w) words[w] |= from[w];
    });
  }

  bool listed(std::uint32_t node) const { return listed_[node]; }
  void list(std::uint32_t node) {
    if (!full(node)) --waiting_short_;
    listed_[node] = true;
  }

  // Whether every commit not yet listed is reached from every starting point.
  bool settled() const { return waiting_short_ == 0; }

  // ahead/behind of tip i: listed commits marked by the tip and not the base,
  // and the other way round. Commits never listed are reached from all.
  std::vector<AheadBehind> counts(std::size_t tips) const {
    std::vector<AheadBehind> out(tips);
    for (std::size_t node = 0; node < listed_.size(); ++node) {
      if (!listed_[node]) continue;
      const std::uint64_t* words = &bits_[node * words_];
      const bool from_base = (words[0] & 1) != 0;
      for (std::size_t w = 0; w < words_; ++w) {
        // The tips that differ from the base here.
        std::uint64_t differ = (from_base ? ~words[w] : words[w]) & all_[w];
        if (w == 0) differ &= ~std::uint64_t{1};
        while (differ != 0) {
          const std::size_t tip = w * 64 + static_cast<std::size_t>(std::countr_zero(differ)) - 1;
          differ &= differ - 1;
          if (from_base) {
            ++out[tip].behind;
          } else {
            ++out[tip].ahead;
          }
        }
      }
    }
    return out;
  }

 private:
  bool full(std::uint32_t node) const {
    const std::uint64_t* words = &bits_[std::size_t{node} * words_];
    for (std::size_t w = 0; w < words_; ++w) {
      if ((words[w] & all_[w]) != all_[w]) return false;
    }
    return true;
  }

  template <class F>
  void add(std::uint32_t node, F change) {
    const bool was_full = full(node);
    change(&bits_[std::size_t{node} * words_]);
    if (!was_full && full(node) && !listed_[node]) --waiting_short_;
  }

  std::size_t words_;
  std::vector<std::uint64_t> all_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<std::uint64_t> bits_;
  std::vector<bool> listed_;
  // Commits seen but not listed whose marks are not yet complete.
  std::size_t waiting_short_ = 0;
};

}  // namespace

std::optional<std::vector<AheadBehind>> ahead_behind_in_one_walk(
    const std::filesystem::path& checkout, const std::string& base,
    const std::vector<std::string>& tips) {
  if (!base::is_full_object_id(base)) return std::nullopt;
  for (const std::string& tip : tips) {
    if (!base::is_full_object_id(tip)) return std::nullopt;
  }
  Marks marks(tips.size() + 1);
  std::vector<std::string> args = {"rev-list", "--topo-order", "--parents"};
  const auto start = [&](const std::string& id, std::size_t bit) {
    const std::optional<std::uint32_t> node = marks.intern(id);
    if (node) marks.mark(*node, bit);
    return node.has_value();
  };
  if (!start(base, 0)) return std::nullopt;
  args.push_back(base);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    if (!start(tips[i], i + 1)) return std::nullopt;
    args.push_back(tips[i]);
  }
  if (marks.settled()) return marks.counts(tips.size());  // every tip is the base
  if (check_args(args)) return std::nullopt;

  bool broken = false;  // a line that does not fit the walk: git's answer is not used
  bool stopped = false;
  const auto line = [&](std::string_view text) {
    std::size_t space = text.find(' ');
    if (!base::is_full_object_id(text.substr(0, space))) return false;
    const std::optional<std::uint32_t> child = marks.intern(text.substr(0, space));
    if (!child || marks.listed(*child)) return false;
    marks.list(*child);
    while (space != std::string_view::npos) {
      text.remove_prefix(space + 1);
      space = text.find(' ');
      const std::string_view id = text.substr(0, space);
      if (!base::is_full_object_id(id)) return false;
      const std::optional<std::uint32_t> parent = marks.intern(id);
      // Children come first: a listed parent means the order is not what the
      // counts rely on.
      if (!parent || marks.listed(*parent)) return false;
      marks.inherit(*parent, *child);
    }
    return true;
  };
  std::string pending;
  const auto take = [&](std::string_view chunk) {
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + chunk.size() > kMostLineBytes) {
          broken = true;
          return false;
        }
        pending.append(chunk);
        return true;
      }
      bool fits;
      if (pending.empty()) {
        fits = line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        fits = line(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (!fits) {
        broken = true;
        return false;
      }
      if (marks.settled()) {
        stopped = true;  // the rest of the history counts for no tip
        return false;
      }
    }
  };

  GitPermit permit = acquire_git_permit(limiter_for_current_thread(), checkout);
  os::ChildRunOptions options;
  options.time_limit = std::chrono::seconds(GIT_TIME_LIMIT_SECS);
  options.use_cancel_flag = true;
  options.stderr_keep_bytes = std::nullopt;
  os::ChildOutput output;
  try {
    os::ChildRun run(git_command_in(checkout, args), std::move(options));
    output = run.finish(take);
  } catch (const os::ProcessError& e) {
    if (e.kind() == os::ProcessError::Kind::Cancelled) {
      throw GitError(GitError::Kind::Cancelled, "git was stopped: the request was abandoned");
    }
    return std::nullopt;
  }
  if (broken || !pending.empty()) return std::nullopt;
  if (!stopped && output.status != 0) return std::nullopt;
  return marks.counts(tips.size());
}

}  // namespace qm::git

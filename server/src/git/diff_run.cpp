#include "git/diff_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "diff/diff_parser.h"
#include "git/added_folders.h"
#include "git/command.h"
#include "git/commit_stats.h"
#include "git/id_answers.h"
#include "os/child_run.h"
#include "runtime/job_flags.h"
#include "runtime/online_processors.h"

namespace qm::git {
namespace {

using git::GitError;

constexpr std::size_t kReadBuffer = 64 * 1024;
// Enough of git's complaint to explain a failure; a git that writes more
// warnings than this is drained but not kept.
constexpr std::size_t kStderrCap = 16 * 1024;

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::vector<std::string> diff_args(std::initializer_list<std::string_view> head) {
  std::vector<std::string> args(head.begin(), head.end());
  args.insert(args.end(), git::DIFF_SAFETY_ARGS.begin(), git::DIFF_SAFETY_ARGS.end());
  return args;
}

// Helpers that mark intra-line changes while this thread reads git: the cores
// left beside git and the reader, and no more than the bulk limiter's three,
// so one large diff does not take a loaded machine's every core.
std::size_t intraline_helpers() {
  constexpr std::size_t kMostHelpers = 3;
  const std::size_t cores = runtime::online_processors().value_or(1);
  return std::min(kMostHelpers, cores > 2 ? cores - 2 : 0);
}

void throw_if_abandoned() {
  if (runtime::request_cancelled())
    throw GitError(GitError::Kind::Cancelled, "the diff was abandoned");
}

// Counts every content line of every file, held as a row or not. A hunk's
// header says how many lines it holds on each side, so inside a hunk a line
// that looks like a "+++ " or "--- " header is content, and between files it
// is a header; the parser reads them the same way.
class LineTally {
 public:
  void line(std::string_view text) {
    if (old_left_ > 0 || new_left_ > 0) {
      const char first = text.empty() ? ' ' : text.front();
      if (first == '+') {
        ++files_.back().adds;
        if (new_left_ > 0) --new_left_;
      } else if (first == '-') {
        ++files_.back().dels;
        if (old_left_ > 0) --old_left_;
      } else if (first != '\\') {
        if (old_left_ > 0) --old_left_;
        if (new_left_ > 0) --new_left_;
      }
      return;
    }
    if (text.starts_with("diff --git ")) {
      files_.emplace_back();
    } else if (!files_.empty() && text.starts_with("@@")) {
      const std::optional<diff::HunkRange> range = diff::parse_hunk_range(text);
      if (range && range->old_length && range->new_length) {
        old_left_ = *range->old_length;
        new_left_ = *range->new_length;
      }
    }
  }

  // Whether the patch has begun: raw lines come before it.
  bool in_patch() const { return !files_.empty(); }
  const std::vector<LineTotals>& files() const { return files_; }

  LineTotals totals() const {
    LineTotals sum;
    for (const LineTotals& file : files_) {
      sum.adds += file.adds;
      sum.dels += file.dels;
    }
    return sum;
  }

 private:
  std::vector<LineTotals> files_;
  std::uint64_t old_left_ = 0;
  std::uint64_t new_left_ = 0;
};

// Git writes its output a page at a time. A reader that keeps up sleeps in the
// pipe's wait and is woken, pre-empting git, for every page: for a diff of 7 MB
// that was 1,700 switches, and git took about 1.5 times as long as writing to
// /dev/null. Once a run has shown it is large, a reader that found the pipe
// nearly empty lets it fill for a moment instead (the pipe holds far more than
// git writes meanwhile); git then writes without waking anyone. Small diffs
// never wait, and a large one waits at most that moment at its end.
constexpr std::uint64_t kPacedAfterBytes = 256 * 1024;
constexpr std::size_t kNearlyEmpty = 32 * 1024;
constexpr auto kFillPause = std::chrono::microseconds(1000);

void pace_reading(std::uint64_t& bytes_read, std::size_t chunk) {
  bytes_read += chunk;
  if (bytes_read >= kPacedAfterBytes && chunk < kNearlyEmpty) {
    std::this_thread::sleep_for(kFillPause);
  }
}

std::uint32_t saturate_u32(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
}

// The folder a raw line adds (":000000 040000 0000000 91389ca A\tpath"), if it
// adds one.
std::optional<std::string> added_tree(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view meta = line.substr(0, tab);
  std::string_view fields[5];
  for (std::string_view& field : fields) {
    const std::size_t space = meta.find(' ');
    field = meta.substr(0, space);
    meta = space == std::string_view::npos ? std::string_view() : meta.substr(space + 1);
  }
  if (fields[1] != "040000" || fields[4] != "A") return std::nullopt;
  return diff::unquote_path(line.substr(tab + 1));
}

}  // namespace

diff::DiffSet run_diff_command(const RepoLocation& location, const std::vector<std::string>& args,
                               const DiffLimits& limits, GitFailure on_failure,
                               OutputHeader* header, DiffRunExtras* extras) {
  if (auto refusal = git::check_args(args)) {
    throw GitError(GitError::Kind::Refused, std::move(*refusal));
  }
  git::GitPermit permit =
      git::acquire_git_permit(git::limiter_for_current_thread(), location.work_tree);
  diff::DiffParser parser(
      {limits.max_files, limits.max_rows, limits.max_file_rows, limits.max_file_bytes},
      intraline_helpers());
  const bool report = on_failure == GitFailure::Report;

  os::ChildRunOptions options;
  options.time_limit = limits.timeout;
  options.use_cancel_flag = true;
  options.stderr_keep_bytes =
      report ? std::optional<std::size_t>(kStderrCap) : std::optional<std::size_t>();

  const bool count_all = extras && extras->count_all;
  const bool raw_trees = extras && std::search(args.begin(), args.end(), RAW_TREE_ARGS.begin(),
                                               RAW_TREE_ARGS.end()) != args.end();
  LineTally tally;
  bool parser_stopped = false;
  // False once git is not wanted any more: the parser stopped at a limit and
  // the run does not count past it.
  const auto feed = [&](std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw_trees && !tally.in_patch() && raw.starts_with(':')) {
      if (std::optional<std::string> tree = added_tree(raw)) {
        extras->added_trees.push_back(std::move(*tree));
      }
      return true;
    }
    tally.line(raw);
    if (parser_stopped) return count_all;
    const bool go = is_ascii(raw) || base::is_valid_utf8(raw)
                        ? parser.parse_line(raw)
                        : parser.parse_line(base::lossy_utf8(raw));
    if (!go) parser_stopped = true;
    return go || count_all;
  };
  // Every file's counts as far as they were read, the rows past its cut included.
  const auto finish = [&]() {
    diff::DiffSet set = parser.finish();
    const std::vector<LineTotals>& counted = tally.files();
    for (std::size_t i = 0; i < set.files.size() && i < counted.size(); ++i) {
      set.files[i].adds = saturate_u32(counted[i].adds);
      set.files[i].dels = saturate_u32(counted[i].dels);
    }
    return set;
  };
  // Lines are cut out of the chunks as they arrive; `line` holds the start of
  // one that continues in the next chunk. Of a line no more is kept than the
  // parser needs to see it pass the per-file byte limit (which cuts the file
  // there), so one endless line costs no more memory than that limit.
  const std::size_t line_cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_file_bytes, SIZE_MAX - 2) + 2);
  std::string line;
  line.reserve(512);
  const auto keep = [&](std::string_view piece) {
    if (line.size() < line_cap) line.append(piece.substr(0, line_cap - line.size()));
  };
  std::size_t header_nuls_left = header ? header->fields : 0;
  std::uint64_t bytes_read = 0;
  const auto take = [&](std::string_view chunk) {
    pace_reading(bytes_read, chunk.size());
    while (header_nuls_left > 0) {
      const std::size_t nul = chunk.find('\0');
      if (nul == std::string_view::npos) {
        header->bytes.append(chunk);
        return true;
      }
      header->bytes.append(chunk.substr(0, nul + 1));
      chunk.remove_prefix(nul + 1);
      --header_nuls_left;
    }
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        keep(chunk);
        return true;
      }
      bool go;
      if (line.empty()) {
        go = feed(chunk.substr(0, std::min(nl, line_cap)));
      } else {
        keep(chunk.substr(0, nl));
        go = feed(line);
        line.clear();
        if (line.capacity() > kReadBuffer) line.shrink_to_fit();
      }
      if (!go) return false;  // the run kills git at once: the rest is not wanted
      chunk.remove_prefix(nl + 1);
    }
  };

  os::ChildOutput output;
  try {
    os::ChildRun run(git::git_command(location, args), std::move(options));
    output = run.finish(take);
  } catch (const os::ProcessError& e) {
    switch (e.kind()) {
      case os::ProcessError::Kind::Spawn:
        throw GitError(GitError::Kind::Spawn,
                       "could not run git: " + os::system_error_text(e.error()));
      case os::ProcessError::Kind::Cancelled:
        throw GitError(GitError::Kind::Cancelled, "the diff was abandoned");
      case os::ProcessError::Kind::TimedOut: {
        // Stopped at a limit before: what is shown is whole, only the count is not.
        const bool shown_whole = parser_stopped;
        diff::DiffSet set = finish();
        if (!shown_whole) set.truncate(diff::Truncation::Timeout);
        return set;
      }
    }
    throw;
  }
  // A last line without a line feed.
  if ((!parser_stopped || count_all) && !line.empty()) feed(line);
  // A parser that stopped had git killed unless the run counted on: its status
  // says nothing then.
  if (report && !parser_stopped && output.status != 0) {
    std::string err(base::trim_unicode_whitespace(git::decode_lossy(output.stderr_bytes)));
    throw GitError(GitError::Kind::Failed, err.empty() ? "git " + join_args(args) + " failed"
                                                       : git::redact_url_credentials(err));
  }
  if (extras && (!parser_stopped || count_all)) extras->totals = tally.totals();
  return finish();
}

namespace {

// The parent abbreviations, then the record as commit_record reads it; every
// field ended by a NUL (which no commit message or name can hold).
constexpr std::size_t kCommitHeaderFields = 1 + COMMIT_FIELDS;

std::string commit_header_format() {
  constexpr std::string_view kFormatFlag = "--format=";
  return fmt::format("{}%p%x00{}", kFormatFlag, COMMIT_FORMAT.substr(kFormatFlag.size()));
}

// The record and first parent's abbreviation a commit_header_format() header
// holds; nothing when it is cut short or holds no record.
std::optional<std::pair<CommitInfo, std::string>> read_commit_header(std::string_view header) {
  if (static_cast<std::size_t>(std::count(header.begin(), header.end(), '\0')) !=
      kCommitHeaderFields) {
    return std::nullopt;
  }
  const std::size_t first = header.find('\0');
  std::vector<CommitInfo> commits = parse_commits(decode_lossy(header.substr(first + 1)));
  if (commits.empty()) return std::nullopt;
  const std::string_view parents = header.substr(0, first);
  const std::size_t space = parents.find(' ');
  return std::make_pair(std::move(commits.front()),
                        decode_lossy(base::trim_unicode_whitespace(parents.substr(0, space))));
}

}  // namespace

CommitDiff commit_diff(const std::filesystem::path& checkout, std::string_view rev,
                       const DiffLimits& limits) {
  std::vector<std::string> args = diff_args({"show", "--no-color", "-U3", "-M"});
  args.insert(args.end(), RAW_TREE_ARGS.begin(), RAW_TREE_ARGS.end());
  args.insert(args.end(), {commit_header_format(), "--date=iso-strict-local", "--first-parent"});
  // Peeled as the record reader peels: a tag's own text must not stand first.
  git::require_revision(rev);
  git::append_revisions(args, {fmt::format("{}^{{commit}}", rev)});
  args.push_back("--");
  const RepoLocation location{checkout, std::nullopt};
  CommitDiff result;
  OutputHeader header{kCommitHeaderFields, {}};
  DiffRunExtras extras;
  extras.count_all = true;
  result.diff = git::run_diff_command(location, args, limits, GitFailure::Ignore, &header, &extras);
  std::optional<std::pair<CommitInfo, std::string>> read = read_commit_header(header.bytes);
  if (read) {
    result.commit = std::move(read->first);
  } else {
    result.commit = git::commit_record(checkout, rev);
  }
  if (extras.totals) {
    // Equal to git's statistics of the same first-parent diff: binary files
    // count no lines in either.
    result.commit.adds = extras.totals->adds;
    result.commit.dels = extras.totals->dels;
  } else {
    // The time limit ended the count: only git can finish it.
    result.commit = std::move(git::commit_stat(checkout, {std::move(result.commit)}).front());
  }
  if (!result.commit.parents.empty()) {
    result.parent = result.commit.parents.front();
    result.parent_short = read && !read->second.empty() ? std::move(read->second)
                                                        : git::short_id(checkout, *result.parent);
  }
  if (read) {
    result.diff.added_folders = added_folders_among(result.diff, extras.added_trees);
  } else {
    tree_diff(location, result.parent, result.diff);
  }
  return result;
}

RangeDiff file_diff(const std::filesystem::path& checkout, std::string_view base,
                    std::string_view head, const DiffLimits& limits) {
  std::vector<std::string> args = diff_args({"diff", "--no-color", "-U3", "-M"});
  args.insert(args.end(), RAW_TREE_ARGS.begin(), RAW_TREE_ARGS.end());
  git::append_revisions(args, {base, head});
  args.push_back("--");
  const RepoLocation location{checkout, std::nullopt};
  RangeDiff result;
  // The commits of the range with their counts, and the base's short id, are
  // fan-out work on a helper thread (bulk limiter, this request's cancel flag)
  // while this thread runs the diff: each side takes about as long as the other.
  std::exception_ptr listing_failure;
  std::vector<CommitInfo> commits;
  std::string base_short;
  // Asked by whichever side is done first, beside the other side's work.
  std::atomic<bool> base_short_taken{false};
  const auto take_base_short = [&] {
    if (base_short_taken.exchange(true)) return;
    base_short = git::short_id_of_id(checkout, base);
  };
  const auto list = [&] {
    try {
      commits = git::range_commit_stat(checkout, base, git::range_commits(checkout, base, head));
      take_base_short();
    } catch (...) {
      listing_failure = std::current_exception();
    }
  };
  std::optional<std::thread> helper;
  try {
    helper.emplace([&list, flag = runtime::current_cancel_flag()] {
      runtime::with_cancel_flag(flag, [&] { runtime::with_bulk_flag(list); });
    });
  } catch (const std::system_error&) {
    // No thread to spare: listed after the diff on this one.
  }
  const auto join = [&] {
    if (helper) {
      helper->join();
    } else {
      list();
    }
  };
  try {
    // A file cut at a limit carries git's own counts, as in a commit's diff.
    DiffRunExtras extras;
    extras.count_all = true;
    result.diff =
        git::run_diff_command(location, args, limits, GitFailure::Ignore, nullptr, &extras);
    result.diff.added_folders = added_folders_among(result.diff, extras.added_trees);
    if (helper) take_base_short();
  } catch (...) {
    join();
    throw;
  }
  join();
  if (listing_failure) std::rethrow_exception(listing_failure);
  result.commits = std::move(commits);
  // The listing holds the head unless the range is empty, abbreviated as
  // "rev-parse --short" abbreviates it.
  const auto listed_head = std::find_if(result.commits.rbegin(), result.commits.rend(),
                                        [&](const CommitInfo& c) { return c.sha == head; });
  result.head_short = listed_head != result.commits.rend() ? listed_head->short_id
                                                           : git::short_id_of_id(checkout, head);
  result.base_short = std::move(base_short);
  return result;
}

diff::DiffSet run_diff(const RepoLocation& location, const DiffLimits& limits) {
  const std::string base = git::head_or_empty_tree(location);
  // "--" after the base: a file named like the base must not be taken for it.
  std::vector<std::string> args = diff_args({"diff", "--no-color", "-U3", "-M"});
  args.push_back(base);
  args.push_back("--");
  DiffRunExtras extras;
  extras.count_all = true;
  diff::DiffSet set =
      run_diff_command(location, args, limits, GitFailure::Report, nullptr, &extras);
  if (!set.truncated) {
    const os::Folder work_tree(location.work_tree);
    for (const std::string& path : untracked_files(location)) {
      if (set.files.size() >= limits.max_files) {
        set.truncate(diff::Truncation::Files);
        break;
      }
      throw_if_abandoned();
      if (auto file = whole_file_diff(work_tree, path, limits.max_file_rows)) {
        set.files.push_back(std::move(*file));
      }
    }
  }
  tree_diff(location, base, set);
  return set;
}

OneFileDiff one_file_diff(const RepoLocation& location, const std::vector<std::string>& revisions,
                          std::string_view path, const std::optional<std::string>& old_path,
                          const DiffLimits& limits, std::uint32_t context) {
  std::vector<std::string> args = diff_args({"diff", "--no-color", "-M"});
  args.push_back(fmt::format("-U{}", context));
  for (const std::string& rev : revisions) git::require_revision(rev);
  args.insert(args.end(), revisions.begin(), revisions.end());
  std::vector<std::string> paths = {std::string(path)};
  if (old_path && *old_path != path) paths.push_back(*old_path);
  git::append_paths(args, paths);
  DiffLimits one = limits;
  one.max_files = 2;
  one.max_rows = UINT64_MAX;
  one.max_file_rows = UINT64_MAX;
  diff::DiffSet set = run_diff_command(location, args, one, GitFailure::Report);
  OneFileDiff out;
  out.truncated = set.truncated;
  for (diff::DiffFile& file : set.files) {
    if (file.path == path) out.file = std::move(file);
  }
  return out;
}

std::optional<std::string> renamed_from(const RepoLocation& location, std::string_view base,
                                        std::string_view head, std::string_view path) {
  std::vector<std::string> args = {"diff", "--numstat",     "-z",
                                   "-M",   "--no-ext-diff", "--no-textconv"};
  git::require_revision(base);
  git::require_revision(head);
  args.emplace_back(base);
  args.emplace_back(head);
  args.push_back("--");
  const std::string out = git::run_ok(location, args);
  // Records are "adds\tdels\tpath\0", or for a rename "adds\tdels\t\0old\0new\0";
  // paths as they are, read as the parser reads the quoted ones.
  std::size_t pos = 0;
  const auto next = [&]() -> std::string_view {
    const std::size_t end = std::min(out.find('\0', pos), out.size());
    const std::string_view piece(out.data() + pos, end - pos);
    pos = end + 1;
    return piece;
  };
  while (pos < out.size()) {
    const std::string_view record = next();
    if (!record.ends_with('\t')) continue;
    const std::string_view from = next();
    if (git::decode_lossy(next()) == path) return git::decode_lossy(from);
  }
  return std::nullopt;
}

std::vector<std::string> untracked_files(const RepoLocation& location) {
  const std::string out =
      git::run_stdout(location, {"ls-files", "--others", "--exclude-standard", "-z"});
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    if (end > pos) paths.emplace_back(out, pos, end - pos);
    pos = end + 1;
  }
  return paths;
}

namespace {

diff::DiffFile notice_file(std::string_view path, std::string text) {
  diff::DiffFile file;
  file.path = std::string(path);
  file.status = diff::FileStatus::Added;
  file.binary = true;
  file.rows.push_back(diff::Row{diff::LineKind::Meta, std::nullopt, std::nullopt,
                                diff::RowText(std::move(text)), std::nullopt});
  return file;
}

// Reads a file forward in chunks, keeping only what has not been consumed.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd) {}
  std::string& data() { return data_; }
  bool eof() const { return eof_; }
  // Appends the next chunk; false at the end of the file. Throws on a read error.
  bool more() {
    if (eof_) return false;
    const std::size_t old = data_.size();
    data_.resize(old + kReadBuffer);
    ssize_t n;
    do {
      n = ::read(fd_, data_.data() + old, kReadBuffer);
    } while (n < 0 && errno == EINTR);
    data_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) eof_ = true;
    return n > 0;
  }
  // Drops the consumed bytes before `pos`; gives the new position.
  std::size_t compact(std::size_t pos) {
    data_.erase(0, pos);
    return 0;
  }

 private:
  int fd_;
  std::string data_;
  bool eof_ = false;
};

void add_line(diff::DiffFile& file, std::string_view bytes) {
  const std::uint32_t number = static_cast<std::uint32_t>(file.rows.size()) + 1;
  std::string text =
      is_ascii(bytes) || base::is_valid_utf8(bytes) ? std::string(bytes) : base::lossy_utf8(bytes);
  file.rows.push_back(diff::Row{diff::LineKind::Add, std::nullopt, number,
                                diff::RowText(std::move(text)), std::nullopt});
}

}  // namespace

std::uint64_t file_line_count(const os::UniqueFd& fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return 0;
  std::vector<char> buf(kReadBuffer);
  std::uint64_t total = 0, lines = 0;
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (total < kBinarySniffBytes) {
      const std::size_t sniff = std::min<std::uint64_t>(size, kBinarySniffBytes - total);
      if (std::memchr(buf.data(), '\0', sniff) != nullptr) return 0;
    }
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + size, '\n'));
    last = buf[size - 1];
    total += size;
  }
  return total > 0 && last != '\n' ? lines + 1 : lines;
}

std::optional<diff::DiffFile> whole_file_diff(const std::filesystem::path& root,
                                              std::string_view path, std::uint64_t max_rows) {
  return whole_file_diff(os::Folder(root), path, max_rows);
}

os::UniqueFd open_untracked_file(const os::Folder& root, std::string_view path) {
  // Non-blocking open, then the type of what was opened: a file swapped for a
  // FIFO after the listing must not hang the request.
  os::UniqueFd fd = root.open(std::filesystem::path(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return os::UniqueFd();
  return fd;
}

std::optional<diff::DiffFile> whole_file_diff(const os::Folder& root, std::string_view path,
                                              std::uint64_t max_rows) {
  os::UniqueFd fd = open_untracked_file(root, path);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxUntrackedBytes) {
    return notice_file(path, fmt::format("File too large to display ({} bytes)", size));
  }

  diff::DiffFile file;
  file.path = std::string(path);
  file.status = diff::FileStatus::Added;
  try {
    ChunkReader in(fd.get());
    std::string& data = in.data();
    while (data.size() < kBinarySniffBytes && in.more()) {
    }
    if (std::memchr(data.data(), '\0', std::min(data.size(), kBinarySniffBytes)) != nullptr) {
      return notice_file(path, "Binary file");
    }
    // Line ends are settled lazily: a "\n" is the file's final line ending only
    // when nothing follows it, and then a "\r" before it belongs to the ending.
    std::size_t pos = 0;
    for (;;) {
      if (pos > kReadBuffer) pos = in.compact(pos);
      std::size_t nl = data.find('\n', pos);
      if (nl == std::string::npos) {
        if (in.more()) continue;
        std::string_view last(data.data() + pos, data.size() - pos);
        if (last.empty()) break;
        if (last.back() == '\r') last.remove_suffix(1);  // a lone "\r" ends the file
        if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
        if (file.rows.size() >= max_rows) {
          file.rows.push_back(diff::Row{diff::LineKind::Meta, std::nullopt, std::nullopt,
                                        diff::RowText(std::string("\xE2\x80\xA6 file truncated")),
                                        std::nullopt});
        } else {
          add_line(file, last);
        }
        break;
      }
      while (nl + 1 >= data.size() && in.more()) {
      }
      const bool final_ending = nl + 1 >= data.size();
      std::string_view text(data.data() + pos, nl - pos);
      if (final_ending && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (file.rows.size() >= max_rows) {
        file.rows.push_back(diff::Row{diff::LineKind::Meta, std::nullopt, std::nullopt,
                                      diff::RowText(std::string("\xE2\x80\xA6 file truncated")),
                                      std::nullopt});
        break;
      }
      add_line(file, text);
      pos = nl + 1;
      if (final_ending) break;
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const bool cut = !file.rows.empty() && file.rows.back().k == diff::LineKind::Meta;
  // A cut file counts every line it has, as a cut tracked file does.
  file.adds =
      cut ? static_cast<std::uint32_t>(std::min<std::uint64_t>(file_line_count(fd), UINT32_MAX))
          : static_cast<std::uint32_t>(
                std::count_if(file.rows.begin(), file.rows.end(),
                              [](const diff::Row& r) { return r.k == diff::LineKind::Add; }));
  return file;
}

}  // namespace qm::git

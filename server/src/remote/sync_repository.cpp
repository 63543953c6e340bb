#include "remote/sync_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/uuid.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "os/child_run.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "remote/archive_copy.h"
#include "remote/cache_paths.h"
#include "remote/copy_hygiene.h"
#include "remote/rel_path.h"
#include "remote/rsync_missing.h"
#include "remote/run_labelled.h"
#include "remote/shell_quote.h"
#include "remote/ssh_command.h"
#include "remote/sync_lock.h"

namespace qm::remote {

namespace fs = std::filesystem;

const std::string_view REMOTE_VALIDATE_SCRIPT =
    "root=$(cd {root} && pwd -P) && repo=$(cd {repo} && pwd -P) && prefix=${root%/}/ && case "
    "\"$repo/\" in \"$prefix\"*) test -d \"$repo/.git\" && printf '%s\\n' \"$repo\";; *) echo "
    "'repository escapes configured source root' >&2; exit 42;; esac";

namespace {

constexpr std::uint64_t kRsyncSecs = 1800;

// The host's listing that a copy was made after, kept in the copy's git
// folder (git ignores files it does not know there).
constexpr std::string_view kListingName = "mirror-listing";
// The first line of that file: a copy cleaned by other rules than these
// (copy_hygiene.h) is never taken for current. Change it with the rules.
constexpr std::string_view kCleaningRules = "cleaned by rules 2\n";

SourceFailure offline(std::string message) { return {std::move(message), SourceStatus::offline}; }

std::string fill_script(const std::string& root_word, const std::string& repo_word) {
  std::string script(REMOTE_VALIDATE_SCRIPT);
  script.replace(script.find("{root}"), 6, root_word);
  script.replace(script.find("{repo}"), 6, repo_word);
  return script;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The injected fault of `step`, or nothing.
std::error_code injected(const SyncOptions& options, LocalStep step) {
  return options.fault ? options.fault(step) : std::error_code{};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The validation on the host: the repository's physical path there.
Outcome<std::string> validate_on_host(const store::Source& source, const std::string& rel_path,
                                      const fs::path& sync_folder) {
  std::string trimmed_root = source.root;
  while (!trimmed_root.empty() && trimmed_root.back() == '/') trimmed_root.pop_back();
  const std::string script =
      fill_script(shell_quote(source.root), shell_quote(trimmed_root + "/" + rel_path));
  Outcome<os::ChildOutput> run = ssh_run(source, script);
  if (const SourceFailure* failure = failure_of(run)) return *failure;  // sync folder stays
  const os::ChildOutput& out = std::get<os::ChildOutput>(run);
  if (!out.success()) {
    remove_quietly(sync_folder);
    return git::classify_ssh_failure("remote repository validation", out);
  }
  const std::string text = git::decode_lossy(out.stdout_bytes);
  const std::string resolved(base::trim_unicode_whitespace(text));
  if (resolved.empty() ||
      resolved.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    remove_quietly(sync_folder);
    return offline("remote repository resolved to an invalid path");
  }
  return resolved;
}

// rsync from the host with the copy's options; `mode` is "--delete" for the
// copy, "--list-only" for the listing.
os::Command rsync_from_host(const std::string& host, const std::string& resolved,
                            std::string_view mode) {
  os::Command rsync;
  rsync.program = "rsync";
  // "-a" alone would, as root, recreate the host's owners (git then refuses
  // the copy as of dubious ownership), device nodes and FIFOs, and it keeps
  // set-user-id, set-group-id and sticky bits. Every folder and file is
  // opened to its owner, so the cleaning walk reads the whole copy.
  rsync.args = {"-a",
                "--no-owner",
                "--no-group",
                "--no-devices",
                "--no-specials",
                "--chmod=a-st,Du+rwx,Fu+r",
                std::string(mode),
                "--protect-args",
                "--timeout=30",
                "--rsh=" + rsync_remote_shell()};
  rsync.args.push_back(host + ":" + resolved + "/");
  return rsync;
}

// What rsync on the host says of the repository before the copy.
struct HostListing {
  std::optional<std::string> text;  // names, modes, sizes and times of every entry
  bool lacks_rsync = false;
};

// The host decides the listing's length: past this it is neither kept nor
// compared, and the copy runs as it would without one.
constexpr std::size_t kMaxListingBytes = std::size_t{64} << 20;

Outcome<HostListing> list_on_host(const std::string& host, const std::string& resolved,
                                  const fs::path& sync_folder) {
  os::Command rsync = rsync_from_host(host, resolved, "--list-only");
  rsync.args.insert(rsync.args.end() - 1, "--");
  std::string text;
  bool too_long = false;
  os::ChildOutput out;
  try {
    os::ChildRunOptions options;
    options.time_limit = std::chrono::seconds(kRsyncSecs);
    options.stderr_keep_bytes = std::size_t{64} << 10;
    os::ChildRun run(rsync, std::move(options));
    out = run.finish([&](std::string_view bytes) {
      if (bytes.size() > kMaxListingBytes - text.size()) {
        too_long = true;
        return false;
      }
      text.append(bytes);
      return true;
    });
  } catch (const os::ProcessError& error) {
    remove_quietly(sync_folder);
    return SourceFailure{error.describe("rsync", kRsyncSecs), SourceStatus::offline};
  }
  HostListing listing;
  if (too_long) return listing;
  if (out.success()) {
    listing.text = std::move(text);
  } else if (rsync_missing(out.stderr_bytes)) {
    listing.lacks_rsync = true;
  } else {
    // The same rsync from the same host would fail the copy as well.
    remove_quietly(sync_folder);
    return git::classify_ssh_failure("repository sync", out);
  }
  return listing;
}

// The installed copy is what the host holds now: it was made after a listing
// equal to the host's present one. rsync's own test of a file (size and time)
// would copy nothing either.
bool installed_copy_current(const fs::path& checkout, const std::string& listing) {
  const fs::path git_dir = checkout / ".git";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(git_dir, ec))) return false;
  std::optional<std::string> kept =
      os::read_regular_file(git_dir / kListingName, kCleaningRules.size() + listing.size());
  return kept && kept->starts_with(kCleaningRules) &&
         std::string_view(*kept).substr(kCleaningRules.size()) == listing;
}

// Kept with the new copy, so the listing always describes the copy beside it.
// A new file: a file of that name from the host may be a hard link shared with
// the installed copy. Failing to write costs the next sync its shortcut only.
void keep_listing(const fs::path& copy, const std::string& listing) {
  const fs::path file = copy / ".git" / kListingName;
  std::error_code ignored;
  fs::remove(file, ignored);
  os::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return;
  const std::string text = std::string(kCleaningRules) + listing;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) {
      fd = os::UniqueFd();
      fs::remove(file, ignored);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The copy into the (empty) sync folder: rsync, or tar when the host has none
// (known already when its listing found no rsync there).
Outcome<std::monostate> copy_repository(const store::Source& source, const std::string& host,
                                        const std::string& resolved, const fs::path& sync_folder,
                                        const std::optional<fs::path>& link_dest,
                                        bool host_lacks_rsync) {
  if (!host_lacks_rsync) {
    os::Command rsync = rsync_from_host(host, resolved, "--delete");
    const std::string from = std::move(rsync.args.back());
    rsync.args.pop_back();
    // Absolute always: rsync reads a relative one against the destination.
    if (link_dest) rsync.args.push_back("--link-dest=" + link_dest->string());
    rsync.args.emplace_back("--");
    rsync.args.push_back(from);
    rsync.args.push_back(sync_folder.string() + "/");

    Outcome<os::ChildOutput> run = run_labelled("rsync", std::move(rsync), kRsyncSecs);
    if (const SourceFailure* failure = failure_of(run)) {
      remove_quietly(sync_folder);
      return *failure;
    }
    const os::ChildOutput& out = std::get<os::ChildOutput>(run);
    if (out.success()) return std::monostate{};
    if (!rsync_missing(out.stderr_bytes)) {
      remove_quietly(sync_folder);
      return git::classify_ssh_failure("repository sync", out);
    }
  }
  remove_quietly(sync_folder);
  std::error_code ec;
  fs::create_directories(sync_folder, ec);
  if (ec) return git::ssh_io_failure("could not recreate sync directory", ec);
  Outcome<std::monostate> copied = archive_copy(source, resolved, sync_folder);
  if (failure_of(copied)) remove_quietly(sync_folder);
  return copied;
}

}  // namespace

Outcome<fs::path> sync_repository(const Config& config, const store::Source& source,
                                  std::string_view rel_path_text, const SyncOptions& options) {
  // 1-3: the checks that need nothing on disk.
  CheckedRelPath checked = validate_rel_path(rel_path_text);
  if (auto* refused = std::get_if<RelPathRefused>(&checked)) return offline(refused->message);
  const std::string rel_path = std::get<std::string>(checked);
  Outcome<std::string> host_outcome = checked_host(source);
  if (const SourceFailure* failure = failure_of(host_outcome)) return *failure;
  const std::string host = std::get<std::string>(host_outcome);
  const fs::path folder = source_folder(config, source.id);
  const fs::path checkout = folder / rel_path;

  // 4: one sync of a checkout at a time, each complete.
  const std::shared_ptr<std::mutex> lock = sync_lock_for(checkout);
  std::lock_guard hold(*lock);

  // 5-6
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return git::ssh_io_failure("could not create remote cache", ec);
  const std::string run_id = base::uuid_hex(base::new_uuid_v4());
  const fs::path sync_folder = folder / (".sync-" + run_id);
  const fs::path backup_folder = folder / (".backup-" + run_id);
  fs::create_directories(sync_folder, ec);
  if (ec) return git::ssh_io_failure("could not create sync directory", ec);

  // 7
  Outcome<std::string> resolved = validate_on_host(source, rel_path, sync_folder);
  if (const SourceFailure* failure = failure_of(resolved)) return *failure;

  // 8: first the host's listing: when the installed copy was made after the
  // same one, nothing has changed and the copy stays as it is. Otherwise a
  // fresh copy, hard links only from a current copy that lies where it should.
  const bool installed = path_exists(checkout) && checkout_stays_in_cache(folder, rel_path);
  Outcome<HostListing> listed = list_on_host(host, std::get<std::string>(resolved), sync_folder);
  if (const SourceFailure* failure = failure_of(listed)) return *failure;
  const HostListing& listing = std::get<HostListing>(listed);
  if (installed && listing.text && installed_copy_current(checkout, *listing.text)) {
    remove_quietly(sync_folder);
    return checkout;
  }
  std::optional<fs::path> link_dest;
  if (installed) link_dest = checkout;
  Outcome<std::monostate> copied = copy_repository(source, host, std::get<std::string>(resolved),
                                                   sync_folder, link_dest, listing.lacks_rsync);
  if (const SourceFailure* failure = failure_of(copied)) return *failure;

  // 9, and the cleaning of the copy for local git.
  const std::string not_self_contained =
      rel_path + " is not a self-contained Git checkout on the SSH source";
  if (!fs::is_directory(fs::symlink_status(sync_folder / ".git", ec))) {
    remove_quietly(sync_folder);
    return offline(not_self_contained);
  }
  Outcome<std::monostate> cleaned = clean_copy(sync_folder, not_self_contained);
  if (const SourceFailure* failure = failure_of(cleaned)) {
    remove_quietly(sync_folder);
    return *failure;
  }
  if (listing.text) keep_listing(sync_folder, *listing.text);

  const SourceFailure leaves_cache = offline("repository path leaves the SSH cache");
  if (!checkout_stays_in_cache(folder, rel_path)) {
    remove_quietly(sync_folder);
    return leaves_cache;
  }

  // 10
  if (checkout.has_parent_path()) {
    ec = injected(options, LocalStep::create_parent);
    if (!ec) fs::create_directories(checkout.parent_path(), ec);
    if (ec) return git::ssh_io_failure("could not create cache parent", ec);
  }
  if (!checkout_stays_in_cache(folder, rel_path)) {
    remove_quietly(sync_folder);
    return leaves_cache;
  }

  // 11
  bool rotated = false;
  if (fs::exists(fs::symlink_status(checkout, ec))) {
    ec = injected(options, LocalStep::rotate);
    if (!ec) fs::rename(checkout, backup_folder, ec);
    if (ec) {
      remove_quietly(sync_folder);
      return git::ssh_io_failure("could not rotate old cache", ec);
    }
    rotated = true;
  }

  // 12
  ec = injected(options, LocalStep::install);
  if (!ec) fs::rename(sync_folder, checkout, ec);
  if (ec) {
    if (rotated) {
      std::error_code ignored;
      fs::rename(backup_folder, checkout, ignored);
    }
    return git::ssh_io_failure("could not install refreshed cache", ec);
  }

  // 13
  if (rotated && !injected(options, LocalStep::remove_backup)) remove_quietly(backup_folder);
  return checkout;
}

}  // namespace qm::remote

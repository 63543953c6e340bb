#pragma once
// Config: every setting of the server, read once at start from VELDMARK_*
// environment variables and shared read-only afterwards.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/diff_limits.h"
#include "config/main_db_settings.h"

namespace qm {

namespace config {
// Looks up one environment variable: its raw bytes (possibly not UTF-8), or
// nothing when it is missing. The process environment in production, a table in tests.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
}  // namespace config

// An IPv4 address with a port, or an IPv6 address with a port.
struct BindAddress {
  std::string ip;  // normalised literal (inet_ntop), without brackets
  std::uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:8788" or "[::1]:8788"
  std::string to_string() const;
  // Parses "a.b.c.d:port" or "[v6]:port"; host names are refused. Nothing on failure
  // and `error` (when given) tells why.
  static std::optional<BindAddress> parse(std::string_view text, std::string* error = nullptr);
};

struct Config {
  bool native = true;
  std::filesystem::path code_root;
  std::optional<std::filesystem::path> host_code_root;
  std::filesystem::path db_path;
  std::filesystem::path index_db_path;
  std::filesystem::path remote_cache_root;
  std::filesystem::path artifacts_dir;
  std::filesystem::path static_dir;
  bool fs_events = true;
  BindAddress bind;
  std::vector<std::string> allowed_hosts;
  std::chrono::milliseconds poll_interval{400};
  std::uint64_t diff_cache_bytes = 384ull << 20;
  bool index_enabled = true;
  std::uint64_t index_max_file_bytes = 1ull << 20;
  std::uint64_t index_budget_bytes = 512ull << 20;
  std::size_t index_max_files = 200000;
  std::chrono::milliseconds index_min_interval{2000};
  std::chrono::milliseconds index_max_interval{60000};
  // The two intervals above came in the wrong order and were swapped.
  bool index_intervals_swapped = false;
  std::uint32_t index_backoff_factor = 6;
  std::chrono::milliseconds index_reconcile_interval{900000};
  std::size_t index_batch = 1024;
  std::size_t walk_threads = 6;
  bool word_tokenizer = false;
  std::int64_t workstream_lock_ttl_ms = 900000;
  std::uint64_t workstream_max_upload_bytes = 25ull << 20;
  DiffLimits worktree_diff_limits{400, 60000, 6000, std::chrono::seconds(60), 4194304};
  DiffLimits commit_diff_limits{2000, 300000, 30000, std::chrono::seconds(120), 4194304};
  std::uint64_t max_file_bytes = kMaxContentBytes;

  // The part of these settings the main database is opened with.
  MainDbSettings main_db_settings() const { return {db_path, native}; }

  // Reads the process environment. Writes nothing and logs nothing;
  // a malformed VELDMARK_BIND writes "VELDMARK_BIND must be host:port: <reason>"
  // to standard error and ends the process with status 101.
  static Config from_env();

  // The same reading over an injected environment and executable path (nothing:
  // the executable path could not be obtained). Throws BindError instead of exiting.
  struct BindError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  static Config from_lookup(const config::EnvLookup& env,
                            const std::optional<std::filesystem::path>& executable);
};

namespace config {

// The process environment as an EnvLookup.
EnvLookup process_env();
// The running executable as the system reports it, resolved to its real path
// (kept unresolved when that fails); nothing when it cannot be obtained.
std::optional<std::filesystem::path> current_executable();

// The reading rules shared by every variable. A value is "set" when it is valid
// UTF-8 and not blank (empty or only Unicode white space); it is never trimmed.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);
// Decimal with an optional "+"; anything else, or too large for the width, gives `def`.
std::uint64_t env_u64(const EnvLookup& env, std::string_view name, std::uint64_t def);
std::size_t env_usize(const EnvLookup& env, std::string_view name, std::size_t def);
std::uint32_t env_u32(const EnvLookup& env, std::string_view name, std::uint32_t def);
// Decimal with an optional "+" or "-"; anything else or an overflow gives `def`.
std::int64_t env_i64(const EnvLookup& env, std::string_view name, std::int64_t def);
// "1", "on", "yes", "true" in any ASCII letter case are true; any other set value is false.
bool env_bool(const EnvLookup& env, std::string_view name, bool def);
// A MiB count in bytes, saturating at the largest 64-bit value instead of wrapping.
std::uint64_t mib_to_bytes(std::uint64_t mib);

// The same over the process environment.
std::optional<std::string> env_text(std::string_view name);
std::uint64_t env_u64(std::string_view name, std::uint64_t def);
std::size_t env_usize(std::string_view name, std::size_t def);
bool env_bool(std::string_view name, bool def);

}  // namespace config

}  // namespace qm

/*
 * Turns environment variables into one filled Config, falling back to defaults that depend on
 * whether the server runs natively or in a container. Every lookup goes through an EnvLookup
 * function, so the same code reads the real process environment or a table. from_env supplies the
 * real environment and executable path to from_lookup, which settles the run mode first, then the
 * paths, then the listening address and the numeric limits. Text that counts as unset, and numbers
 * that do not parse, give the default; a malformed listening address is the one value that raises
 * an error.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "runtime/exit.h"

namespace qm {
namespace fs = std::filesystem;

// ---- BindAddress ----

std::string BindAddress::to_string() const {
  // An IPv6 literal contains colons itself, so the brackets are what lets parse find the port
  // again. Parsing "[0:0:0:0:0:0:0:1]:80" and printing the result gives "[::1]:80".
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

std::optional<BindAddress> BindAddress::parse(std::string_view text, std::string* error) {
  const auto fail = [&]() -> std::optional<BindAddress> {
    if (error) *error = "invalid socket address syntax";
    return std::nullopt;
  };
  BindAddress out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8788" the closing pair is found at index 4, so the host is the 3 characters from
    // index 1, "::1", and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // An IPv6 address without brackets also lands here: "::1:80" splits into "::1" and "80", and
    // inet_pton then refuses the host as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Port: digits only (no sign), at most 65535.
  if (port.empty() || port.size() > 5) return fail();
  // Five digits give at most 99999, so the sum cannot overflow before the range test. Leading
  // zeros are accepted within that length: "00080" is port 80.
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return fail();
  out.port = static_cast<std::uint16_t>(value);

  // inet_pton takes literal addresses only: host names and IPv4 octets with
  // leading zeros are refused; the stored text is the normalised form.
  const std::string host_text(host);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills only the first four.
  unsigned char bytes[16];
  char normal[INET6_ADDRSTRLEN];
  const int family = out.v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, host_text.c_str(), bytes) != 1) return fail();
  if (!inet_ntop(family, bytes, normal, sizeof normal)) return fail();
  out.ip = normal;
  return out;
}

// ---- reading rules ----

namespace config {
namespace {

template <class T>
T env_unsigned(const EnvLookup& env, std::string_view name, T def) {
  const auto text = env_text(env, name);
  if (!text) return def;
  return base::parse_decimal<T>(*text).value_or(def);
}

}  // namespace

EnvLookup process_env() {
  // The lookup reads the environment on each call rather than from a snapshot. The name is copied
  // because getenv needs a terminating zero that a string_view does not promise, and the value is
  // copied because a later change to the environment may invalidate getenv's pointer.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  const fs::path reported = fs::read_symlink("/proc/self/exe", ec);
  if (ec || reported.empty()) return std::nullopt;
  // Resolving can fail although the link was readable, for instance when the running binary has
  // been deleted; the reported path is then still used to look for the front-end.
  const fs::path real = fs::canonical(reported, ec);
  return ec ? reported : real;
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // An empty assignment such as VELDMARK_BIND= therefore behaves like a missing variable, and so
  // does a path that is not valid UTF-8.
  if (!value || !base::is_valid_utf8(*value) || base::is_blank(*value)) return std::nullopt;
  return value;
}

std::uint64_t env_u64(const EnvLookup& env, std::string_view name, std::uint64_t def) {
  return env_unsigned<std::uint64_t>(env, name, def);
}

std::size_t env_usize(const EnvLookup& env, std::string_view name, std::size_t def) {
  return env_unsigned<std::size_t>(env, name, def);
}

std::uint32_t env_u32(const EnvLookup& env, std::string_view name, std::uint32_t def) {
  return env_unsigned<std::uint32_t>(env, name, def);
}

std::int64_t env_i64(const EnvLookup& env, std::string_view name, std::int64_t def) {
  const auto text = env_text(env, name);
  if (!text) return def;
  return base::parse_decimal<std::int64_t>(*text).value_or(def);
}

bool env_bool(const EnvLookup& env, std::string_view name, bool def) {
  const auto text = env_text(env, name);
  if (!text) return def;
  const std::string v = base::ascii_lowercase(*text);
  // The value is compared untrimmed, so "TRUE" is true but "true " with a trailing space is false,
  // even where the default is true.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first keeps the test itself from overflowing. The largest exact count is
  // 17592186044415; one more saturates. 384 gives 402653184.
  return mib > kMax / kMiB ? kMax : mib * kMiB;
}

std::optional<std::string> env_text(std::string_view name) { return env_text(process_env(), name); }
std::uint64_t env_u64(std::string_view name, std::uint64_t def) {
  return env_u64(process_env(), name, def);
}
std::size_t env_usize(std::string_view name, std::size_t def) {
  return env_usize(process_env(), name, def);
}
bool env_bool(std::string_view name, bool def) { return env_bool(process_env(), name, def); }

}  // namespace config

// ---- Config ----

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links; any error: not a folder
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Native mode without VELDMARK_STATIC_DIR: the front-end of an application
// bundle, then of a development tree, kept in joined form; else "web/dist".
fs::path find_static_dir(const std::optional<fs::path>& executable) {
  const fs::path fallback = "web/dist";
  if (!executable) return fallback;
  const auto folder = base::parent_path_of(*executable);
  if (!folder) return fallback;
  // The first folder holding an index.html wins. With the executable in /r/server/build/bin, the
  // last entry leads to /r/web/dist. The fallback is relative, so it depends on the working
  // directory.
  for (const char* rel : {"../Resources/web", "web", "../../../web/dist"}) {
    const fs::path candidate = *folder / rel;
    if (is_file(candidate / "index.html")) return candidate;
  }
  return fallback;
}

std::vector<std::string> parse_allowed_hosts(std::string_view value) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // The bound includes the end so that a trailing comma yields one last empty piece, which is
  // dropped. "A.com, ,b.com," gives "a.com" and "b.com".
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const auto piece = base::trim_unicode_whitespace(value.substr(start, comma - start));
    if (!piece.empty()) hosts.push_back(base::ascii_lowercase(piece));
    start = comma + 1;
  }
  return hosts;
}

std::chrono::milliseconds env_ms(const config::EnvLookup& env, std::string_view name,
                                 std::uint64_t def) {
  // A count beyond what a millisecond duration holds saturates, like the MiB values.
  const std::uint64_t ms = config::env_u64(env, name, def);
  // The duration's count is signed, so converting a larger unsigned value directly would give a
  // negative interval.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

}  // namespace

Config Config::from_lookup(const config::EnvLookup& env,
                           const std::optional<fs::path>& executable) {
  using config::env_bool;
  using config::env_text;
  Config c;

  if (const auto tokenizer = env_text(env, "VELDMARK_SEARCH_TOKENIZER")) {
    const auto t = base::ascii_lowercase(*tokenizer);
    c.word_tokenizer = t == "unicode61" || t == "prefix" || t == "token";
  }

  const auto code_root_container = env_text(env, "VELDMARK_CODE_ROOT_CONTAINER");
  // Setting the container code root is enough to select container mode; VELDMARK_NATIVE overrides
  // that either way. The mode must be known before the defaults below are chosen.
  c.native = env_bool(env, "VELDMARK_NATIVE", !code_root_container);
  const fs::path home = env_text(env, "HOME").value_or("/");

  if (c.native) {
    // VELDMARK_CODE_ROOT is read only in native mode, where it takes precedence over the container
    // variable.
    if (auto root = env_text(env, "VELDMARK_CODE_ROOT")) {
      c.code_root = *root;
    } else if (code_root_container) {
      c.code_root = *code_root_container;
    } else if (is_folder(home / "Code")) {
      c.code_root = home / "Code";
    } else {
      c.code_root = home;
    }
  } else {
    c.code_root = code_root_container.value_or("/code");
  }

  if (auto db = env_text(env, "VELDMARK_DB_PATH")) {
    c.db_path = *db;
  } else {
    c.db_path = c.native ? home / "Library/Application Support/Quillmere/veld-mark.db"
                         : fs::path("/data/veld-mark.db");
  }
  // The folder of the final database path: "" for a bare file name, so the
  // derived defaults stay relative names; "." when there is no parent at all.
  const fs::path db_folder = base::parent_path_of(c.db_path).value_or(".");

  if (auto index = env_text(env, "VELDMARK_INDEX_DB_PATH")) {
    c.index_db_path = *index;
  } else {
    c.index_db_path =
        c.native ? home / "Library/Caches/Quillmere/index.db" : db_folder / "index.db";
  }
  // Remotes and artifacts follow the database folder in both modes: a database at
  // /data/veld-mark.db puts them in /data/remotes and /data/artifacts.
  c.remote_cache_root =
      env_text(env, "VELDMARK_REMOTE_CACHE_ROOT").value_or((db_folder / "remotes").native());
  c.artifacts_dir =
      env_text(env, "VELDMARK_ARTIFACTS_DIR").value_or((db_folder / "artifacts").native());

  if (auto dir = env_text(env, "VELDMARK_STATIC_DIR")) {
    c.static_dir = *dir;
  } else {
    c.static_dir = c.native ? find_static_dir(executable) : fs::path("/app/web");
  }

  c.fs_events = env_bool(env, "VELDMARK_FS_EVENTS", c.native);
  if (!c.native) {
    if (auto host = env_text(env, "VELDMARK_HOST_CODE_ROOT")) c.host_code_root = fs::path(*host);
  }

  const std::string bind_text =
      env_text(env, "VELDMARK_BIND").value_or(c.native ? "127.0.0.1:8788" : "0.0.0.0:8788");
  std::string bind_error;
  auto bind = BindAddress::parse(bind_text, &bind_error);
  // A bad address stops start-up instead of falling back to the default, so the server never
  // listens somewhere other than the place asked for.
  if (!bind) throw BindError(bind_error);
  c.bind = std::move(*bind);

  if (auto hosts = env_text(env, "VELDMARK_ALLOWED_HOSTS"))
    c.allowed_hosts = parse_allowed_hosts(*hosts);

  c.poll_interval = env_ms(env, "VELDMARK_POLL_INTERVAL_MS", 400);
  c.diff_cache_bytes = config::mib_to_bytes(config::env_u64(env, "VELDMARK_DIFF_CACHE_MIB", 384));
  c.index_enabled = env_bool(env, "VELDMARK_INDEX_ENABLED", true);
  c.index_max_file_bytes =
      config::mib_to_bytes(config::env_u64(env, "VELDMARK_INDEX_MAX_FILE_MIB", 1));
  c.index_budget_bytes =
      config::mib_to_bytes(config::env_u64(env, "VELDMARK_INDEX_BUDGET_MIB", 512));
  c.index_max_files = config::env_usize(env, "VELDMARK_INDEX_MAX_FILES", 200000);
  c.index_min_interval = env_ms(env, "VELDMARK_INDEX_MIN_INTERVAL_MS", 2000);
  c.index_max_interval = env_ms(env, "VELDMARK_INDEX_MAX_INTERVAL_MS", 60000);
  // A minimum above the maximum leaves the polling clamp without an answer:
  // the two are put in order and start-up says so.
  if (c.index_min_interval > c.index_max_interval) {
    // With a minimum of 90000 and the maximum left at 60000, the result is 60000 to 90000. Equal
    // values stay as they are.
    std::swap(c.index_min_interval, c.index_max_interval);
    c.index_intervals_swapped = true;
  }
  c.index_backoff_factor = config::env_u32(env, "VELDMARK_INDEX_BACKOFF_FACTOR", 6);
  c.index_reconcile_interval = env_ms(env, "VELDMARK_INDEX_RECONCILE_MS", 900000);
  c.index_batch = config::env_usize(env, "VELDMARK_INDEX_BATCH", c.native ? 1024 : 256);
  c.walk_threads = config::env_usize(env, "VELDMARK_WALK_THREADS", c.native ? 6 : 2);
  c.workstream_lock_ttl_ms = config::env_i64(env, "VELDMARK_WORKSTREAM_LOCK_TTL_MS", 900000);
  c.workstream_max_upload_bytes =
      config::mib_to_bytes(config::env_u64(env, "VELDMARK_WORKSTREAM_MAX_UPLOAD_MIB", 25));

  // These limits are fixed, not read from the environment. The byte limit in both records and in
  // max_file_bytes equals kMaxContentBytes, and the three must stay equal because readers of the
  // blob cache rely on one common limit.
  c.worktree_diff_limits = DiffLimits{400, 60000, 6000, std::chrono::seconds(60), 4194304};
  c.commit_diff_limits = DiffLimits{2000, 300000, 30000, std::chrono::seconds(120), 4194304};
  c.max_file_bytes = 4194304;
  return c;
}

Config Config::from_env() {
  try {
    return from_lookup(config::process_env(), config::current_executable());
  } catch (const BindError& e) {
    std::fprintf(stderr, "VELDMARK_BIND must be host:port: %s\n", e.what());
    runtime::exit_process(101);
  }
}

}  // namespace qm

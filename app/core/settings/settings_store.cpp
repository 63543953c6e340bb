/*
 * Keeps preferences in a JSON file with two layers in memory: the stored object, a copy of the
 * file, and the registered defaults. Reads consult only memory, under mu_. Every write goes
 * through update(), which locks the file, re-reads it, applies one edit, replaces it and only then
 * refreshes the stored copy. A write that cannot go ahead leaves both the file's data and the
 * memory copy without the edit.
 */
#include "core/settings/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/timestamp.h"
#include "core/files/atomic_file.h"
#include "core/files/file_ops.h"
#include "core/files/read_file.h"

namespace qm::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

// Defined here so that the header needs no JSON library.
struct SettingsStore::Values {
  json object = json::object();
};

namespace {

// Owns a descriptor and closes it on scope exit, which also releases the flock taken through it. A
// negative descriptor from a failed open is accepted and not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file a write lands in: the target of a symbolic link (followed to its
// end), else the file itself.
fs::path writeTarget(const fs::path& file) {
  fs::path at = file;
  // Replacing a link by rename would destroy the link itself, hence the walk to its target. The
  // limit of 40 hops ends a cycle of links. A link whose target does not exist yields that target,
  // so the write creates it.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    // A relative link is resolved from the folder holding it: /a/s.json pointing to b/t.json leads
    // to /a/b/t.json.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

// update() acts on the difference: Missing starts an empty object, NotObject is moved aside first,
// and Unreadable stops the write.
enum class FileState { Missing, Object, NotObject, Unreadable };

// Far more than any settings file holds; a larger file is left alone.
constexpr std::size_t kSettingsFileLimit = 8 * 1048576;

// Changes `out` only when it returns Object. Malformed JSON and an empty file count as NotObject;
// any read failure other than ENOENT counts as Unreadable.
FileState readObject(const fs::path& file, json& out) {
  FileFailure failure;
  const auto text = readFileBounded(file, kSettingsFileLimit, &failure);
  if (!text) return failure.error == ENOENT ? FileState::Missing : FileState::Unreadable;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return FileState::NotObject;
  out = std::move(parsed);
  return FileState::Object;
}

std::string corruptStamp() {
  // "2026-12-16T12:43:03Z" without separators, safe in a file name.
  std::string stamp;
  // The first 19 characters run up to the seconds, so a fraction or zone suffix is cut and the "Z"
  // is added back, giving 20261216T124303Z.
  for (char c : qm::base::format_rfc3339(std::chrono::system_clock::now()).substr(0, 19)) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return stamp + "Z";
}

// Writes `object` as `target` through a temporary file in the same folder.
bool replaceFile(const fs::path& target, const json& object) {
  const std::string text = object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // replaceFileWhole returns a value that is true on failure, so the negation makes true mean
  // written.
  return !replaceFileWhole(target, text, 0600);
}

// The variant's type decides the JSON type, which matters on reading: a double 1.0 is stored as a
// float and integer() will not accept it.
json toJson(const SettingValue& value) {
  return std::visit([](const auto& v) { return json(v); }, value);
}

// The pointer is into `object` and holds only until that is changed, so members use it while they
// hold mu_.
const json* find(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

SettingsStore::SettingsStore(fs::path folder, std::string name)
    : file_(std::move(folder) / (name + ".json")),
      stored_(std::make_unique<Values>()),
      defaults_(std::make_unique<Values>()) {
  reload();
}

SettingsStore::~SettingsStore() = default;

// The file is read before mu_ is taken, so readers do not wait for the disk. A file that is
// missing, unreadable or not an object leaves the stored layer empty.
void SettingsStore::reload() {
  json object = json::object();
  readObject(file_, object);
  std::lock_guard lock(mu_);
  stored_->object = std::move(object);
}

void SettingsStore::registerDefaults(
    const std::vector<std::pair<std::string, SettingValue>>& defaults) {
  std::lock_guard lock(mu_);
  for (const auto& [key, value] : defaults) defaults_->object[key] = toJson(value);
}

namespace {
template <class Accept>
auto lookup(const json& stored, const json& defaults, std::string_view key, Accept accept)
    -> decltype(accept(json())) {
  // A stored value of the wrong type does not hide the default: with "port" stored as the text
  // "80" and 8788 registered, integer("port") gives 8788.
  for (const json* layer : {&stored, &defaults}) {
    if (const json* v = find(*layer, key)) {
      if (auto r = accept(*v)) return r;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  std::lock_guard lock(mu_);
  return lookup(stored_->object, defaults_->object, key,
                [](const json& v) -> std::optional<std::string> {
                  if (v.is_string()) return v.get<std::string>();
                  return std::nullopt;
                });
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
  std::lock_guard lock(mu_);
  return lookup(stored_->object, defaults_->object, key,
                [](const json& v) -> std::optional<std::int64_t> {
                  // The parser holds non-negative integers as unsigned, so one above INT64_MAX is
                  // turned away here rather than wrapping to a negative number.
                  if (v.is_number_integer() &&
                      !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
                    return v.get<std::int64_t>();
                  }
                  return std::nullopt;
                });
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
  std::lock_guard lock(mu_);
  return lookup(stored_->object, defaults_->object, key, [](const json& v) -> std::optional<bool> {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  });
}

std::optional<double> SettingsStore::number(std::string_view key) const {
  std::lock_guard lock(mu_);
  return lookup(stored_->object, defaults_->object, key,
                [](const json& v) -> std::optional<double> {
                  // Integers are accepted too, so a stored 1 reads as 1.0.
                  if (v.is_number()) return v.get<double>();
                  return std::nullopt;
                });
}

bool SettingsStore::stores(std::string_view key) const {
  std::lock_guard lock(mu_);
  return find(stored_->object, key) != nullptr;
}

std::vector<std::pair<std::string, std::string>> SettingsStore::storedEntries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : stored_->object.items()) {
    out.emplace_back(key, value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

// Runs `edit` on the object just read from disk, not on the memory copy. It takes mu_ itself, so
// callers must not hold it. Each call opens the lock file anew, which makes flock exclude other
// threads of this process as well as other processes.
template <class Edit>
void SettingsStore::update(Edit&& edit) {
  // One writer at a time per file, across processes; the lock file is never
  // removed, so every writer locks the same inode.
  createPrivateDirectories(file_.parent_path());
  const fs::path lockPath = file_.string() + ".lock";
  Fd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFd.get() >= 0) {
    // A signal can interrupt the wait for the lock; only that case is retried.
    while (::flock(lockFd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const fs::path target = writeTarget(file_);
  json object = json::object();
  switch (readObject(target, object)) {
    case FileState::Missing:
    case FileState::Object:
      break;
    case FileState::Unreadable:
      return;  // writing now would drop what the file holds
    case FileState::NotObject:
      // Kept for whoever wants to recover it by hand; the write waits when it cannot be kept.
      if (moveNoReplace(target, target.string() + ".corrupt-" + corruptStamp())) return;
      object = json::object();
      break;
  }
  edit(object);
  // The memory copy follows only a successful replacement, so reads do not report a value that
  // never reached the disk.
  if (!replaceFile(target, object)) return;
  std::lock_guard lock(mu_);
  stored_->object = std::move(object);
}

void SettingsStore::set(std::string_view key, const SettingValue& value) {
  update([&](json& object) { object[std::string(key)] = toJson(value); });
}

std::optional<std::string> SettingsStore::storedJson(std::string_view key) const {
  std::lock_guard lock(mu_);
  const json* v = find(stored_->object, key);
  if (!v) return std::nullopt;
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool SettingsStore::setJson(std::string_view key, std::string_view text) {
  // Parsing comes before update(), so bad text neither takes the lock nor touches the file.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return false;
  update([&](json& object) { object[std::string(key)] = value; });
  return true;
}

std::size_t SettingsStore::addMissing(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::size_t added = 0;
  update([&](json& object) {
    for (const auto& [key, text] : entries) {
      // Checked against the file's content under the lock, so a key another process has just
      // written is kept. Of two entries with the same key, the first valid one wins.
      if (object.contains(key)) continue;
      json value = json::parse(text, nullptr, false);
      if (value.is_discarded()) continue;
      object[key] = std::move(value);
      ++added;
    }
  });
  return added;
}

}  // namespace qm::desktop

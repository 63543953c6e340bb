/*
 * Makes, names and prunes copies of the database. backup_job is the daily path: it calls
 * backup_now unless a copy with today's name exists, then prune splits the folder into daily and
 * upgrade copies and trims each group through remove_beyond. File names are the only state kept,
 * so the name formats and the prefix and suffix tests must change together.
 */
#include "store/durability.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/os_error.h"
#include "runtime/log.h"
#include "store/lock.h"

namespace qm::store::durability {

std::filesystem::path backups_dir(const std::filesystem::path& db_path) {
  return db_path.parent_path() / "backups";
}

std::string daily_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return "veld-mark-" + std::string(buf) + ".db";
}

std::string upgrade_name(std::int64_t version) {
  return "veld-mark-pre-v" + std::to_string(version) + ".db";
}

std::filesystem::path backup_now(sqlite::Connection& conn, const std::filesystem::path& db_path,
                                 const std::string& name) {
  const auto dir = backups_dir(db_path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw os_error(ec.value(), "cannot create " + dir.string());
  const auto final_path = dir / name;
  // The partial file sits in the same folder as the final name, so the rename need not cross
  // filesystems. Its ".partial" ending also keeps it out of prune, which takes only names ending
  // in ".db".
  const auto partial = dir / ("." + name + ".partial");
  std::filesystem::remove(partial,
                          ec);  // a leftover of a failed attempt; VACUUM INTO needs it gone
  // The path goes to SQLite as its own bytes, so the copy lands exactly where
  // the rename below looks for it.
  conn.execute("VACUUM INTO ?1", partial.string());
  std::filesystem::rename(partial, final_path, ec);
  if (ec) throw os_error(ec.value(), "cannot rename " + partial.string());
  return final_path;
}

namespace {

void remove_beyond(std::vector<std::filesystem::path>& copies, std::size_t keep) {
  // Descending byte order of the names: newest first for the zero-padded dates.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return a.filename().native() > b.filename().native();
  });
  // With nine daily copies and keep at 7, indexes 7 and 8, the two oldest dates, go; with seven or
  // fewer nothing does.
  for (std::size_t i = keep; i < copies.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(copies[i], ec);
    if (ec) {
      logging::warn("veld_mark::store::durability", "could not remove an old backup",
                    {{"path", copies[i].string()}, {"error", base::os_error_text(ec)}});
    }
  }
}

}  // namespace

void remove_unfinished_copies(const std::filesystem::path& dir) {
  // Paths are gathered first and deleted after the walk, so the folder does not change under the
  // iterator.
  std::vector<std::filesystem::path> unfinished;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".veld-mark-") && name.ends_with(".db.partial")) {
      unfinished.push_back(it->path());
    }
  }
  for (const auto& path : unfinished) {
    std::filesystem::remove(path, ec);
    if (ec) {
      logging::warn("veld_mark::store::durability", "could not remove an unfinished backup",
                    {{"path", path.string()}, {"error", base::os_error_text(ec)}});
    } else {
      logging::info("veld_mark::store::durability", "removed an unfinished backup",
                    {{"path", path.string()}});
    }
  }
}

void prune(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> daily, upgrade;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".db")) continue;
    // The longer prefix is tested first: "veld-mark-pre-v9.db" also starts with "veld-mark-" and
    // would otherwise count as a daily copy.
    if (name.starts_with("veld-mark-pre-v")) {
      upgrade.push_back(it->path());
    } else if (name.starts_with("veld-mark-")) {
      daily.push_back(it->path());
    }
  }
  remove_beyond(daily, DAILY_KEPT);
  remove_beyond(upgrade, UPGRADE_KEPT);
}

std::optional<std::filesystem::path> backup_job(const std::shared_ptr<sqlite::Pool>& pool,
                                                const std::filesystem::path& db_path,
                                                const Now& now) {
  auto conn = pool->get();
  // The clock is read after the wait for a connection, so a wait that crosses midnight UTC names
  // the copy for the new day.
  const auto name = daily_name(now());
  const auto dir = backups_dir(db_path);
  std::optional<std::filesystem::path> made;
  std::error_code ec;
  if (!std::filesystem::exists(dir / name, ec)) made = backup_now(*conn, db_path, name);
  // Runs even when today's copy was already there. A throw from backup_now skips it, so a failed
  // copy costs no older one.
  prune(dir);
  return made;
}

}  // namespace qm::store::durability

#pragma once
// Copies of the main database in the "backups" folder beside it: a daily copy
// ("veld-mark-YYYY-MM-DD.db", UTC date; 7 kept) and a copy before every schema
// upgrade ("veld-mark-pre-vN.db"; 3 kept). A copy is written with VACUUM INTO
// into ".<name>.partial" and then renamed, so a file under its final name is
// always a whole database. The app offers these files for a restore when the
// server reports a damaged database.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sqlite/connection.h"
#include "sqlite/pool.h"

namespace qm::store::durability {

inline constexpr std::size_t DAILY_KEPT = 7;
inline constexpr std::size_t UPGRADE_KEPT = 3;

// "backups" in the folder of the database (relative for a bare file name).
std::filesystem::path backups_dir(const std::filesystem::path& db_path);
// "veld-mark-2025-03-07.db" for any time on that UTC date.
std::string daily_name(std::chrono::system_clock::time_point now);
// "veld-mark-pre-v9.db".
std::string upgrade_name(std::int64_t version);

// Writes a copy of the database behind `conn` to backups_dir(db_path)/name and
// gives its path. Throws on failure; a leftover ".partial" file is removed by
// the next attempt with the same name.
std::filesystem::path backup_now(sqlite::Connection& conn, const std::filesystem::path& db_path,
                                 const std::string& name);

// Deletes the ".<name>.partial" files that copies which never finished left in
// `dir` (a failed copy before an upgrade is not tried again under its name, so
// nothing else would ever remove it). Only for start-up, while the database
// lock keeps every other copy away. Failures are logged and skipped.
void remove_unfinished_copies(const std::filesystem::path& dir);

// Deletes all but the newest DAILY_KEPT daily copies and the first UPGRADE_KEPT
// upgrade copies in descending name order. Other files are never touched. A
// folder that cannot be listed is skipped silently; a failed deletion is logged.
void prune(const std::filesystem::path& dir);

using Now = std::function<std::chrono::system_clock::time_point()>;

// The daily job (run on the blocking pool by the hourly timer): takes a
// connection (the pool's wait applies), copies the database unless today's
// copy exists, then prunes. Gives the new copy's path, or none when today's
// copy was already there.
std::optional<std::filesystem::path> backup_job(const std::shared_ptr<sqlite::Pool>& pool,
                                                const std::filesystem::path& db_path,
                                                const Now& now = std::chrono::system_clock::now);

}  // namespace qm::store::durability

#pragma once
// The files a database is made of: the file itself and the "-wal", "-shm" and
// "-journal" files SQLite keeps beside it. Opening any of them when it is a
// FIFO waits for a writer that never comes, so the start-up would hang without
// a word; a folder or a device is no database either.
#include <filesystem>

namespace qm::store {

// The database itself first, then the files SQLite keeps beside it.
inline constexpr const char* kDatabaseFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Deletes `path` and its companions, ignoring failures.
void remove_database_files(const std::filesystem::path& path);

// Throws, with a message naming the path and what it is, when the database at
// `db_path` or one of its companions exists and is not a regular file (a link
// to a regular file is one). Absent files, and paths that cannot be looked at,
// pass: opening them reports its own error. Opens nothing.
void require_regular_database_files(const std::filesystem::path& db_path);

// The same for one file, such as the lock file.
void require_regular_or_absent(const std::filesystem::path& path);

// The same for a file the caller has opened (without blocking) as `path`: what
// was checked by name may have been swapped since.
void require_regular_descriptor(int fd, const std::filesystem::path& path);

}  // namespace qm::store

#pragma once
// The files of a repository's working tree as the index lists them, in path
// order (SQLite's binary collation, so "B.txt" before "a.txt"), for the file
// list route and the tree listing of disk views.
//
// Takes an index-database connection on a blocking job; SQLite's errors are
// thrown unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sqlite/connection.h"

namespace qm::index {

struct IndexedFile {
  std::string path;
  std::int64_t lines = 0;  // of the stored text; 0 without text
  std::int64_t size = 0;
  bool binary = false;
  bool indexed = false;  // the content phase has looked at the current content

  bool operator==(const IndexedFile&) const = default;
};

struct FileListing {
  std::vector<IndexedFile> files;
  bool truncated = false;  // the repository has more than `limit` rows
};

// At most `limit` rows; a limit of 0 gives none, truncated when any row exists.
FileListing list_files(sqlite::Connection& conn, std::int64_t repo_id, std::size_t limit);

}  // namespace qm::index

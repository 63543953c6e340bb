#pragma once
// Shared pieces of the storage tests: a Config over a temporary folder, a
// database built up to a chosen schema version, the SQL shell over files the
// code under test wrote, and capture of the log lines written meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/log.h"
#include "sqlite/connection.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/build_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::testing {

inline Config storage_config(const TempDir& dir, bool native = true) {
  Config c;
  c.native = native;
  c.db_path = dir / "data/veld-mark.db";
  c.index_db_path = dir / "cache/index.db";
  return c;
}

// A main database at `version`, made the way an older build left it: WAL mode,
// migrations 1..version applied in order.
inline void make_main_db_at(const std::filesystem::path& path, std::int64_t version) {
  std::filesystem::create_directories(path.parent_path());
  auto conn = sqlite::Connection::open(path);
  store::main_conn_settings(conn);
  store::schema::migrate(conn, 0,
                      std::span(store::schema::MIGRATIONS).first(static_cast<std::size_t>(version)));
}

// Runs SQL with the SQL shell over the pinned SQLite; rows as "a|b" lines.
inline std::string sql(const std::filesystem::path& db, const std::string& query) {
  auto r = run_shell(std::string(qm::testing::sqlite_shell()) + " " + shell_quote(db.string()) +
                     " " + shell_quote(query));
  EXPECT_EQ(r.exit_code, 0) << query << "\n" << r.out;
  return r.out;
}

// Overwrites every page after the first with garbage, leaving a valid header:
// SQLite opens the file and reads its version, and fails on the first real read.
inline void damage_pages_after_header(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  ASSERT_GT(bytes.size(), 4096u);
  for (std::size_t i = 4096; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7 + 13) & 0xff);
  write_file(path, bytes);
}

// Overwrites the root page of each named table or index with garbage and
// leaves every other page as it was: the file opens and answers what does not
// touch those pages, and the first statement that does fails as corrupt. No
// connection may have the file open (its log must be checkpointed into it).
inline void damage_roots(const std::filesystem::path& path, const std::vector<std::string>& names) {
  std::size_t page = 0;
  std::vector<std::size_t> roots;
  {
    auto conn = sqlite::Connection::open(path);
    page = static_cast<std::size_t>(conn.query_int64("PRAGMA page_size").value_or(0));
    for (const std::string& name : names) {
      const auto root =
          conn.query_int64("SELECT rootpage FROM sqlite_master WHERE name = ?1", name);
      ASSERT_TRUE(root && *root > 1) << "no table or index " << name << " past the header page";
      roots.push_back(static_cast<std::size_t>(*root));
    }
  }  // closing the last connection checkpoints the log into the file
  auto bytes = read_file(path);
  for (const std::size_t root : roots) {
    const std::size_t first = (root - 1) * page;
    ASSERT_GT(first, 0u) << "the header page stays whole";
    ASSERT_LE(first + page, bytes.size());
    for (std::size_t i = first; i < first + page; ++i)
      bytes[i] = static_cast<char>((i * 7 + 13) & 0xff);
  }
  write_file(path, bytes);
}

}  // namespace qm::testing

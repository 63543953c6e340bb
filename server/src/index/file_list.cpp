/*
 * Reads one repository's rows into a listing and detects truncation without a separate count
 * query.
 */
#include "index/file_list.h"

#include <algorithm>
#include <limits>

namespace qm::index {

FileListing list_files(sqlite::Connection& conn, std::int64_t repo_id, std::size_t limit) {
  auto st = conn.prepare(
      "SELECT path, lines, size, is_binary, indexed FROM repo_file WHERE repo_id = ?1\n"
      "ORDER BY path LIMIT ?2");
  // One row past the limit tells whether more exist.
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() - 1);
  // The clamp keeps the added one from overflowing for a huge limit. With a limit of 2 the query
  // asks for 3 rows, and a third sets truncated without being stored.
  st.bind_all(repo_id, static_cast<std::int64_t>(std::min(limit, most)) + 1);
  FileListing out;
  while (st.step()) {
    if (out.files.size() == limit) {
      out.truncated = true;
      break;
    }
    out.files.push_back(
        IndexedFile{st.text(0), st.int64(1), st.int64(2), st.int64(3) != 0, st.int64(4) != 0});
  }
  return out;
}

}  // namespace qm::index

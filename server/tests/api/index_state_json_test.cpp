// The index state as replies write it, read from a real index file under both
// full-text tokenizers.
#include <gtest/gtest.h>

#include "api/tree/tree.h"
#include "index/index_state.h"
#include "store/index_db.h"
#include "support/temp_dir.h"

namespace qm::api::tree {
namespace {

TEST(IndexStateJson, ZeroAndFilledStatesFromARealIndexFile) {
  // The same text is expected whether the row is missing or merely untouched, so a client can't
  // tell the two apart. A scan that never happened is null, not an empty string.
  const std::string zero =
      R"({"generation":0,"files_total":0,"files_indexed":0,"bytes_indexed":0,)"
      R"("last_scan_ms":0,"last_scan_at":null,"partial":false,"first_scan_done":false})";
  for (bool word : {false, true}) {
    SCOPED_TRACE(word ? "word tokenizer" : "trigram tokenizer");
    testing::TempDir dir;
    auto pool = store::open_index_db(dir / "index.db", word);
    auto conn = pool->get();

    std::string out;
    write_index_state(out, index::read_index_state(*conn, 1));
    EXPECT_EQ(out, zero) << "no state row";

    // Names only repo_id, so the other values come from the table's column defaults, which have to
    // agree with the zero state used when there is no row.
    conn->execute("INSERT OR IGNORE INTO repo_index_state (repo_id) VALUES (?1)", 1);
    out.clear();
    write_index_state(out, index::read_index_state(*conn, 1));
    EXPECT_EQ(out, zero) << "a row no pass has touched";

    // The numbers all differ, so two swapped columns would show up in the text.
    conn->exec(
        "UPDATE repo_index_state SET generation = 3, files_total = 9, files_indexed = 8, "
        "bytes_indexed = 1234, last_scan_ms = 56, last_scan_at = '2026-12-16T15:00:00Z', "
        "partial = 1, first_scan_done = 1 WHERE repo_id = 1");
    out.clear();
    // Here the state is nested as the "index" field of an object already holding another field,
    // which also checks the comma between them.
    auto obj = json_fields::begin_object(out);
    json_fields::write_i64_field(obj, "before", 1);
    write_index_entry(obj, index::read_index_state(*conn, 1));
    json_fields::end_object(obj);
    EXPECT_EQ(out,
              R"({"before":1,"index":{"generation":3,"files_total":9,"files_indexed":8,)"
              R"("bytes_indexed":1234,"last_scan_ms":56,"last_scan_at":"2026-12-16T15:00:00Z",)"
              R"("partial":true,"first_scan_done":true}})");
  }
}

}  // namespace
}  // namespace qm::api::tree

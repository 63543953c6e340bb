#pragma once
// The JSON of the code index's progress in replies: the index state object
// and the "index" entry of replies that carry it. Writers only; no I/O.
#include <string>

#include "http/json_fields.h"
#include "index/index_state.h"

namespace qm::api::tree {

// {"generation", "files_total", "files_indexed", "bytes_indexed",
// "last_scan_ms", "last_scan_at" (null before the first pass), "partial",
// "first_scan_done"}, in this order.
void write_index_state(std::string& out, const index::IndexState& state);

// The entry "index" with the state's object, into the object being written.
void write_index_entry(json_fields::JsonObject& obj, const index::IndexState& state);

}  // namespace qm::api::tree

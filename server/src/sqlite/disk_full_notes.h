#pragma once
// How the storage layer keeps the process-wide list of full places
// (runtime/disk_full.h) for its database files: throw_sqlite notes a file when
// a write to it fails for lack of space, and a WriteProof forgets it once the
// connection has written pages out to it again. Only pages that went out prove
// room: a statement that changed nothing, or changes still held in the cache of
// an open transaction, prove nothing.
struct sqlite3;

namespace qm::sqlite {

// Spans one step or execution of `db`. Costs one atomic load while nothing is
// noted full.
class WriteProof {
 public:
  explicit WriteProof(sqlite3* db);
  // The work succeeded: forgets a full disk noted for the main file of `db`
  // when the work wrote pages out.
  void succeeded() const;

 private:
  sqlite3* db_;
  int pages_before_ = -1;  // -1: nothing was noted when the work began
};

}  // namespace qm::sqlite

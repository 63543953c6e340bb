#pragma once
// Where the build put the programs and data the tests run or read. The paths
// are compiled into one file only, so every other test object stays the same
// in any checkout and the compiler cache serves it from another clone.

namespace qm::testing {

const char* server_binary();  // the quillmere-server under test
const char* sqlite_shell();   // the SQL shell linked with the pinned SQLite
const char* queries_dir();    // the grammars' query files of the pinned tree-sitter
const char* source_dir();     // the top of the source tree

}  // namespace qm::testing

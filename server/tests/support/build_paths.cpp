/*
 * Gives the build's QM_ macros, which must expand to C strings, as plain functions.
 */
#include "support/build_paths.h"

namespace qm::testing {

const char* server_binary() { return QM_SERVER_BINARY; }
const char* sqlite_shell() { return QM_SQLITE_SHELL; }
const char* queries_dir() { return QM_QUERIES_DIR; }
const char* source_dir() { return QM_SOURCE_DIR; }

}  // namespace qm::testing

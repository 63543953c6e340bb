/*
 * Searches the lower-cased output for either phrase anywhere, so a prefix the shell puts before it
 * does not matter.
 */
#include "remote/rsync_missing.h"

#include <string>

#include "base/ascii.h"
#include "git/command.h"

namespace qm::remote {

bool rsync_missing(std::string_view stderr_bytes) {
  const std::string text = base::ascii_lowercase(git::decode_lossy(stderr_bytes));
  return text.find("rsync: command not found") != std::string::npos ||
         text.find("rsync: not found") != std::string::npos;
}

}  // namespace qm::remote

#pragma once
// Random version-4 UUIDs, for identifiers that must not be guessed or collide
// across processes (a sync's run id, a branch section's id). Safe from any thread.
#include <string>
#include <string_view>

namespace qm::base {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hexadecimal: 122 bits from
// getrandom, the version nibble 4 and the variant bits 10.
std::string new_uuid_v4();

// The same UUID without its hyphens: 32 hexadecimal digits.
std::string uuid_hex(std::string_view uuid);

}  // namespace qm::base

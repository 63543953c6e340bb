#pragma once
// The forms of a git object id that requests and git's files carry: the two
// rules every check of an id uses, so no reader accepts what another refuses.
// Hexadecimal digits of either case count (git reads both); nothing else does.
#include <string_view>

namespace qm::base {

// 40 or 64 hexadecimal digits: a whole SHA-1 or SHA-256 id, which git reads as
// an object id before any ref of the same name.
bool is_full_object_id(std::string_view text);

// 7 to 64 hexadecimal digits: a whole id or an abbreviation of one, as git
// writes it in a ref file or a client copies it from a reply. git may still
// read such a text as a ref name, so it names an object only once resolved.
bool is_object_id_or_abbreviation(std::string_view text);

}  // namespace qm::base

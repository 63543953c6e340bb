#pragma once
// Own pages: the one rule for an address of the app's own server, and its one
// form. An address is internal when its scheme is exactly "http" (a scheme in
// capitals is another address: nothing is normalised before the check), its
// host, lower-cased and without IPv6 brackets, is "localhost", "127.0.0.1" or
// "::1", and its port (80 when absent or empty) equals the server port. The
// port is the supervisor's, set when a start begins, not the settings value:
// until the restart, pages on the running port still count. A port that is not
// digits or lies above 65535 is simply not internal.
//
// canonical() names the server "localhost" and changes nothing else: userinfo,
// port text, path, query and fragment keep every byte. Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::desktop {

bool is_internal(std::string_view url, std::int64_t serverPort);
// `url` with the host replaced by "localhost" when internal, else `url` unchanged.
std::string canonical(std::string_view url, std::int64_t serverPort);

}  // namespace qm::desktop

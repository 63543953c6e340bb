#pragma once
// One older generation of a log that grows by appends (server.log, page.log):
// before a write, a log found larger than its limit becomes "<log>.1" and the
// next write starts a new one.
//
// A former "<log>.1" is removed first only when it is no folder (unlink refuses
// one): a folder standing there, with whatever it holds, is never deleted; the
// move then fails as well and the log grows on. Every failure is swallowed: a
// log must never stop the one writing it. Any thread; not atomic against
// another writer rotating the same log.
#include <cstdint>
#include <filesystem>

namespace qm::desktop {

// "<log>.1", the older generation of `log`.
std::filesystem::path olderLog(const std::filesystem::path& log);

// Moves `log` to olderLog(log) when it is larger than `above` bytes.
void rotateLog(const std::filesystem::path& log, std::uintmax_t above);

}  // namespace qm::desktop

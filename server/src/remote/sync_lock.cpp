/*
 * Finds or makes a checkout's lock under table_mu, which is held for the lookup only, not while
 * the caller syncs.
 */
#include "remote/sync_lock.h"

#include <map>

namespace qm::remote {

std::shared_ptr<std::mutex> sync_lock_for(const std::filesystem::path& checkout) {
  static std::mutex table_mu;
  // Never deleted, so threads still running at exit keep a valid table.
  static auto* table = new std::map<std::filesystem::path, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(table_mu);
  std::shared_ptr<std::mutex>& entry = (*table)[checkout];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

}  // namespace qm::remote

#include "web/compressed_file_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::web {

struct CompressedFileCache::Entry {
  std::mutex making;                        // held while the form is made, so others wait for it
  std::shared_ptr<const std::string> form;  // set under mu_
  std::list<Key>::iterator recent;
};

CompressedFileCache::CompressedFileCache(std::size_t budget, std::uint64_t largest_file)
    : budget_(budget), largest_file_(largest_file) {}

std::shared_ptr<const std::string> CompressedFileCache::get(const Key& key, int fd) {
  if (key.size > largest_file_) return nullptr;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    if (entry->form) {
      recent_.splice(recent_.begin(), recent_, entry->recent);
      return entry->form;
    }
  }
  std::lock_guard making(entry->making);
  {
    std::lock_guard lock(mu_);
    if (entry->form) return entry->form;  // made while this caller waited
  }
  std::shared_ptr<const std::string> form = make(key, fd);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  const bool current = it != entries_.end() && it->second == entry;
  if (!form) {
    if (current) entries_.erase(it);
    return nullptr;
  }
  ++made_;
  if (!current) return form;  // evicted meanwhile (only a waiting slot): not kept
  entry->form = form;
  recent_.push_front(key);
  entry->recent = recent_.begin();
  held_ += form->size();
  evict_over_budget();
  return form;
}

void CompressedFileCache::evict_over_budget() {
  while (held_ > budget_ && !recent_.empty()) {
    auto it = entries_.find(recent_.back());
    held_ -= it->second->form->size();
    entries_.erase(it);
    recent_.pop_back();
  }
}

std::shared_ptr<const std::string> CompressedFileCache::make(const Key& key, int fd) {
  making_.acquire();
  struct Release {
    std::counting_semaphore<2>& s;
    ~Release() { s.release(); }
  } release{making_};
  std::string data(static_cast<std::size_t>(key.size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  // A file rewritten while it was read would be kept torn under its old key.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != key.size ||
      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec != key.mtime_ns) {
    return nullptr;
  }
  try {
    return std::make_shared<const std::string>(compress(key.coding, data, kStaticLevel));
  } catch (const std::exception&) {
    return nullptr;  // out of memory: the file is compressed as it is sent instead
  }
}

std::size_t CompressedFileCache::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t CompressedFileCache::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace qm::web

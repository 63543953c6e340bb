// The allocator's set-up, checked in a forked child because it changes the
// whole process: threads share a bounded set of arenas, large blocks stay
// mapped on their own after a larger one was freed, and a heap's free top goes
// back at once (by default both limits rise with the largest block freed, and
// the next large block and the free top would stay in the heap).
#include "main/allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A sanitizer brings its own allocator, which has no arenas to bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QM_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(QM_SANITIZER_ALLOCATOR)
#include <malloc.h>

#include <barrier>
#include <thread>
#include <vector>
#define QM_GLIBC_ALLOCATOR 1
#endif

namespace qm::main {
namespace {

#if defined(QM_GLIBC_ALLOCATOR)

// Arenas in use, as malloc_info lists them.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Runs in the child: exit status 0 when every check holds, else the number of
// the first failing one, with what was seen on standard error.
[[noreturn]] void check_bounded_allocator() {
  unsetenv("MALLOC_ARENA_MAX");
  unsetenv("MALLOC_MMAP_THRESHOLD_");
  unsetenv("MALLOC_TRIM_THRESHOLD_");
  bound_allocator_memory();

  // 32 threads allocating while all are alive: by default each gets an arena.
  constexpr int kThreads = 32;
  std::barrier all_alive(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* volatile small = std::malloc(1024);
      all_alive.arrive_and_wait();  // everyone has allocated
      all_alive.arrive_and_wait();  // the arenas were counted
      std::free(small);
    });
  }
  all_alive.arrive_and_wait();
  const int arenas = arena_count();
  all_alive.arrive_and_wait();
  for (auto& t : threads) t.join();
  if (arenas > 8) {
    std::fprintf(stderr, "%d arenas for %d threads\n", arenas, kThreads);
    std::_Exit(1);
  }

  // Through a volatile pointer, or the compiler drops an unused malloc and free.
  static void* volatile block;
  block = std::malloc(16 << 20);
  std::free(block);
  const auto mapped_before = mallinfo2().hblkhd;
  block = std::malloc(8 << 20);
  const auto mapped = mallinfo2().hblkhd - mapped_before;
  std::free(block);
  if (mapped < (8u << 20)) {
    std::fprintf(stderr, "an 8 MiB block after a 16 MiB one: %zu bytes mapped\n", mapped);
    std::_Exit(2);
  }

  // A block below the mapping limit comes from an arena's heap, and its free
  // top goes back as soon as it is freed.
  const auto heap_before = mallinfo2().arena;
  block = std::malloc(3 << 20);
  std::memset(block, 1, 3 << 20);
  const auto heap_used = mallinfo2().arena;
  std::free(block);
  const auto heap_after = mallinfo2().arena;
  if (heap_used < heap_before + (2u << 20) || heap_after > heap_before + (1u << 20)) {
    std::fprintf(stderr, "heap %zu, %zu with a 3 MiB block, %zu after\n", heap_before, heap_used,
                 heap_after);
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(AllocatorDeath, ThreadsShareFewArenasAndFreedBlocksGoBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(check_bounded_allocator(), ::testing::ExitedWithCode(0), "");
}

#else

TEST(AllocatorDeath, ThreadsShareFewArenasAndFreedBlocksGoBack) {
  GTEST_SKIP() << "only glibc's own allocator has arenas to bound";
}

#endif

}  // namespace
}  // namespace qm::main

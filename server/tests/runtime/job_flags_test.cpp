/*
 * Checks that a job's cancel flag and bulk flag last only as long as its with_cancel_flag call.
 * One test nests two calls on its own thread and leaves the inner one by an exception; the other
 * sends three jobs through one pool thread and brings back what they saw through promises.
 */
#include "runtime/job_flags.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_pool.h"

namespace qm::runtime {
namespace {

TEST(CancelSlot, WithCancelFlagNestsAndRestoresAlsoOnThrow) {
  EXPECT_FALSE(current_cancel_flag().has_value());
  EXPECT_FALSE(request_cancelled());
  CancelFlag outer, inner;
  with_cancel_flag(outer, [&] {
    ASSERT_TRUE(current_cancel_flag()->same_as(outer));
    EXPECT_THROW(with_cancel_flag(inner,
                                  [&] {
                                    EXPECT_TRUE(current_cancel_flag()->same_as(inner));
                                    inner.set();
                                    EXPECT_TRUE(request_cancelled());
                                    set_bulk_flag(true);
                                    throw std::runtime_error("job failed");
                                  }),
                 std::runtime_error);
    EXPECT_TRUE(current_cancel_flag()->same_as(outer));
    // Only inner was set, so false here shows that the lookup is back on outer.
    EXPECT_FALSE(request_cancelled());
    EXPECT_FALSE(bulk_flag()) << "the inner job's bulk flag leaked out";
  });
  EXPECT_FALSE(current_cancel_flag().has_value());
  EXPECT_EQ(with_cancel_flag(std::nullopt, [] { return 7; }), 7);
}

TEST(CancelSlot, PoolThreadRunsItsNextJobWithNeitherValue) {
  BlockingPool pool(1);  // one thread, so the second job reuses it
  std::promise<std::thread::id> first_thread;
  CancelFlag flag;
  flag.set();
  pool.post([&] {
    with_cancel_flag(flag, [&] {
      set_bulk_flag(true);  // a job that forgot to put it back
      first_thread.set_value(std::this_thread::get_id());
    });
  });
  // The promise is fulfilled inside the job, yet the single thread must finish that job, its
  // scope's exit included, before it takes the next.
  const std::thread::id first = first_thread.get_future().get();

  struct Seen {
    std::thread::id thread;
    bool has_flag;
    bool cancelled;
    bool bulk;
  };
  std::promise<Seen> second;
  pool.post([&] {
    // This flag is new and unset, so a true from request_cancelled() could come only from the
    // first job's flag.
    with_cancel_flag(CancelFlag(), [&] {
      second.set_value({std::this_thread::get_id(), false, request_cancelled(), bulk_flag()});
    });
  });
  Seen seen = second.get_future().get();
  EXPECT_EQ(seen.thread, first);
  EXPECT_FALSE(seen.cancelled);
  EXPECT_FALSE(seen.bulk);

  std::promise<Seen> third;
  // Runs without with_cancel_flag to read what the thread itself holds; cancelled is a constant
  // here and is not checked.
  pool.post([&] {
    third.set_value(
        {std::this_thread::get_id(), current_cancel_flag().has_value(), false, bulk_flag()});
  });
  seen = third.get_future().get();
  EXPECT_EQ(seen.thread, first);
  EXPECT_FALSE(seen.has_flag);
  EXPECT_FALSE(seen.bulk);
}

}  // namespace
}  // namespace qm::runtime

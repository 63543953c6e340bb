#pragma once
// FirstOf: the wait for whichever of several waits completes first (a
// WakeUp, a TaskSet's next end, a timer, a blocking job):
//
//   runtime::FirstOf<std::optional<JoinedTask<Kind>>, bool, std::monostate> first;
//   for (;;) {
//     auto won = co_await first.wait(tasks.join_next(), retry.wait(),
//                                    tick.async_wait(boost::asio::use_awaitable));
//     switch (won.index()) { case 0: ...std::get<0>(won)...; case 1: ...; case 2: ...; }
//   }
//
// Every wait starts; the first to complete wins and the others are cancelled
// and awaited. A loser that had completed all the same, with its cancellation
// too late (a WakeUp that took the pending signal, a TaskSet end already
// taken, a timer that fired), keeps what it took in this object: the next
// wait() gives it back at once, without starting anything. Waits that
// completed together are ties and one of them is chosen at random, so no wait
// can starve another. Keep one FirstOf for a loop whose waits may hold such
// values; a kept value is lost only with the object.
//
// The result's index is the position of the winning wait; a wait of
// awaitable<void> counts as std::monostate. A wait that fails with an
// exception completes with it: chosen, it is rethrown here. When the caller's
// own wait is cancelled (a task abort), every wait is cancelled, whatever had
// completed is kept, and this throws operation_aborted.
//
// The waits run as coroutines on the caller's executor, which must be a strand
// (every task's is, runtime::spawn_task): the first wait to complete cancels
// the others from its own handler, and a cancellation must not run beside the
// wait it cancels. Pass awaitables, which start only here; with GCC 12 name any
// capturing lambda before the co_await, as everywhere.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/aborted.h"

namespace qm::runtime {

namespace detail {

// A uniformly chosen number below `n` (n > 0), from a per-thread generator.
std::size_t pick_at_random(std::size_t n);

template <class T, class U>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<U> wait) {
  if constexpr (std::is_void_v<U>) {
    co_await std::move(wait);
    co_return std::optional<T>(std::in_place);
  } else {
    co_return std::optional<T>(co_await std::move(wait));
  }
}

// A wait of awaitable<U> stands for the result type T.
template <class U, class T>
inline constexpr bool kWaitGives = std::is_same_v<U, T> ||
                                   (std::is_void_v<U> && std::is_same_v<T, std::monostate>);

template <class T>
struct KeptResult {
  std::optional<T> value;
  std::exception_ptr error;
};

}  // namespace detail

template <class... Ts>
class FirstOf {
  static constexpr std::size_t N = sizeof...(Ts);
  static_assert(N > 0);

 public:
  using Won = std::variant<Ts...>;

  FirstOf() = default;
  FirstOf(const FirstOf&) = delete;
  FirstOf& operator=(const FirstOf&) = delete;

  template <class... Us>
  boost::asio::awaitable<Won> wait(boost::asio::awaitable<Us>... waits) {
    static_assert(sizeof...(Us) == N, "one wait per result type");
    static_assert((detail::kWaitGives<Us, Ts> && ...),
                  "each wait gives its result type (a wait of void: std::monostate)");
    if (auto kept = take_kept()) co_return std::move(*kept);
    auto ex = co_await boost::asio::this_coro::executor;
    auto group = boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(
        ex, detail::as_optional<Ts, Us>(std::move(waits)), boost::asio::deferred)...);
    auto first_done = boost::asio::experimental::wait_for_one();
    auto results = co_await group.async_wait(first_done, boost::asio::use_awaitable);
    keep_all(results, std::index_sequence_for<Ts...>{});
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    auto won = take_kept();
    // Every wait ended cancelled although this one was not: nothing completed.
    if (!won) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*won);
  }

  // Whether a value is kept from an earlier round (the next wait returns at once).
  bool holds_kept() const {
    return std::apply([](const auto&... k) { return (k.has_value() || ...); }, kept_);
  }

 private:
  template <class Results, std::size_t... I>
  void keep_all(Results& results, std::index_sequence<I...>) {
    (keep<I>(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results)), ...);
  }

  template <std::size_t I, class T>
  void keep(std::exception_ptr& error, std::optional<T>& value) {
    if (value) {
      std::get<I>(kept_).emplace(detail::KeptResult<T>{std::move(value), nullptr});
    } else if (error && !is_operation_aborted(error)) {
      std::get<I>(kept_).emplace(detail::KeptResult<T>{std::nullopt, error});
    }
  }

  std::optional<Won> take_kept() {
    std::array<std::size_t, N> ready{};
    std::size_t count = 0;
    mark_ready(ready, count, std::index_sequence_for<Ts...>{});
    if (count == 0) return std::nullopt;
    const std::size_t which = ready[count == 1 ? 0 : detail::pick_at_random(count)];
    std::optional<Won> out;
    take_one(which, out, std::index_sequence_for<Ts...>{});
    return out;
  }

  template <std::size_t... I>
  void mark_ready(std::array<std::size_t, N>& ready, std::size_t& count,
                  std::index_sequence<I...>) const {
    ((std::get<I>(kept_).has_value() ? (ready[count++] = I, void()) : void()), ...);
  }

  template <std::size_t... I>
  void take_one(std::size_t which, std::optional<Won>& out, std::index_sequence<I...>) {
    ((I == which ? take_at<I>(out) : void()), ...);
  }

  template <std::size_t I>
  void take_at(std::optional<Won>& out) {
    auto kept = std::move(*std::get<I>(kept_));
    std::get<I>(kept_).reset();
    if (kept.error) std::rethrow_exception(kept.error);
    out.emplace(std::in_place_index<I>, std::move(*kept.value));
  }

  std::tuple<std::optional<detail::KeptResult<Ts>>...> kept_;
};

// A wait that never completes by itself and ends only when cancelled: the
// place of a wait that is left out of a round (a TaskSet without members).
template <class T>
boost::asio::awaitable<T> never();

namespace detail {
boost::asio::awaitable<void> wait_until_cancelled();
}

template <class T>
boost::asio::awaitable<T> never() {
  co_await detail::wait_until_cancelled();
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace qm::runtime

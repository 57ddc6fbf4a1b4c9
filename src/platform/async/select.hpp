#pragma once
// Racing two operations, and the sleep and time-out helpers built on it.
//
// select(a, b) starts both awaitables on the current executor, and the first to finish, with a value
// or an exception, wins. The loser is then cancelled (terminal cancellation) and awaited: select
// returns only once the loser has ended, so nothing of it runs afterwards. A loser that ignores
// cancellation therefore delays select until it ends by itself; whatever it yields (a value, a lock
// guard, an exception) is dropped. The winner's exception is rethrown.
//
// Unlike `a || b` of Asio's awaitable operators, an exception counts as finishing: a failed branch
// does not leave select waiting for the other one.
//
// As with every Asio cancellation, the race must run on a strand or a one-thread context; tasks
// started with spawn_detached/spawn_joinable always are.
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarquen::platform {

// What a branch of type T contributes to select's result: its value, or std::monostate for void.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// index() tells which branch won (0 for `a`, 1 for `b`).
template <class A, class B>
using SelectResult = std::variant<SelectValue<A>, SelectValue<B>>;

namespace detail {

// Each branch leaves its value in select's own frame, which outlives both branches since select
// awaits the loser too. (co_spawn's own result passing would need default-constructible values.)
template <class T>
boost::asio::awaitable<void> select_branch(boost::asio::awaitable<T> task,
                                           std::optional<SelectValue<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<SelectResult<A, B>> select(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  std::optional<SelectValue<A>> value_a;
  std::optional<SelectValue<B>> value_b;
  auto [order, error_a, error_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::select_branch(std::move(a), value_a), asio::deferred),
          asio::co_spawn(executor, detail::select_branch(std::move(b), value_b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return SelectResult<A, B>(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return SelectResult<A, B>(std::in_place_index<1>, std::move(*value_b));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The task's value, or nullopt when `limit` elapsed first (the task is then cancelled and awaited).
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> with_timeout(
    boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  auto result = co_await select(std::move(task), sleep_for(limit));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// True when the task finished within `limit`.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> task,
                                                 std::chrono::steady_clock::duration limit) {
  auto result = co_await select(std::move(task), sleep_for(limit));
  co_return result.index() == 0;
}

}  // namespace tarquen::platform

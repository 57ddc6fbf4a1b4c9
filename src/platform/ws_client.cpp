#include "platform/ws_client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/task.hpp"
#include "platform/url.hpp"
#include "platform/ws_connection.hpp"

// The connection: its public face, its events and its write turn. The stream under it, and with it all
// of Beast, is in ws_handshake.cpp and ws_frames.cpp.
namespace tarquen::ws {

Result<Address> parse_address(std::string_view text) {
  auto parsed = platform::parse_url(text, {{"ws", 80}, {"wss", 443}}, "invalid WebSocket address");
  if (!parsed) return parsed.error();
  Address out;
  out.tls = parsed->scheme == "wss";
  out.origin = parsed->scheme + "://" + parsed->authority;
  out.host = std::move(parsed->host);
  out.host_header = std::move(parsed->authority);
  out.port = parsed->port;
  out.target = std::move(parsed->target);
  return out;
}

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Text:
      return "Text";
    case EventKind::Binary:
      return "Binary";
    case EventKind::Ping:
      return "Ping";
    case EventKind::Pong:
      return "Pong";
    case EventKind::Close:
      return "Close";
    case EventKind::End:
      return "End";
    case EventKind::Error:
      return "Error";
  }
  return "Unknown";
}

void Connection::Impl::push(Event event) {
  events.push_back(std::move(event));
  event_timer.cancel();
}

void Connection::Impl::on_control(Event event) {
  if (event.kind == EventKind::Pong) pongs.fetch_add(1, std::memory_order_relaxed);
  if (event.kind != EventKind::Close && queue_full()) return;
  push(std::move(event));
}

void Connection::Impl::finish(Event last) {
  if (!terminal) terminal = std::move(last);
  event_timer.cancel();
}

std::optional<Event> Connection::Impl::pop() {
  if (events.empty()) return std::nullopt;
  Event event = std::move(events.front());
  events.pop_front();
  space_timer.cancel();
  return event;
}

asio::awaitable<std::optional<Event>> Connection::Impl::next_event(std::optional<Duration> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (auto event = pop()) co_return event;
    if (terminal) co_return terminal;
    if (deadline && Clock::now() >= *deadline) co_return std::nullopt;
    if (deadline) {
      event_timer.expires_at(*deadline);
    } else {
      event_timer.expires_at(Clock::time_point::max());
    }
    co_await event_timer.async_wait(kNoThrow);
  }
}

asio::awaitable<std::vector<Event>> Connection::Impl::next_events(std::size_t limit,
                                                                  std::optional<Duration> timeout) {
  std::vector<Event> out;
  auto first = co_await next_event(timeout);
  if (!first) co_return out;
  const bool last = first->kind == EventKind::End || first->kind == EventKind::Error;
  out.push_back(std::move(*first));
  if (last) co_return out;
  while (out.size() < std::max<std::size_t>(limit, 1)) {
    auto more = pop();
    if (!more) break;
    out.push_back(std::move(*more));
  }
  if (out.size() < limit && events.empty() && terminal) out.push_back(*terminal);
  co_return out;
}

asio::awaitable<void> Connection::Impl::wait_for_room() {
  while (queue_full() && !closed) {
    space_timer.expires_at(Clock::time_point::max());
    co_await space_timer.async_wait(kNoThrow);
  }
}

asio::awaitable<void> Connection::Impl::run_reader() {
  co_await read_loop();
  space_timer.cancel();
}

asio::awaitable<void> Connection::Impl::acquire_write() {
  if (!writing) {
    writing = true;
    co_return;
  }
  auto turn = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
  write_waiters.push_back(turn);
  co_await turn->async_wait(kNoThrow);
}

void Connection::Impl::release_write() {
  if (write_waiters.empty()) {
    writing = false;
    return;
  }
  auto next = std::move(write_waiters.front());
  write_waiters.pop_front();
  next->cancel();
}

asio::awaitable<Status> Connection::Impl::write(WriteKind kind, std::string data) {
  co_await acquire_write();
  Status outcome = co_await bounded_write(kind, std::span<const std::string>(&data, 1), false);
  release_write();
  co_return outcome;
}

asio::awaitable<Status> Connection::Impl::write_batch(WriteKind kind, std::vector<std::string> items,
                                                      std::size_t* written) {
  co_await acquire_write();
  begin_batch();
  Status outcome = co_await bounded_write(kind, items, true, written);
  end_batch();
  release_write();
  co_return outcome;
}

// Frames in order, bounded by the write bound as a bound on progress: a peer that stops reading would
// otherwise hold the write turn for ever, while one that reads slowly must still get a frame that takes
// many bounds' time to leave. Bytes leave the socket whenever the peer acknowledges them, but the kernel
// reports a socket writable (WriteProgress) only once a good part of a full send buffer has drained: on
// an uplink of a few tens of kilobytes a second that takes longer than the bound. So the timer also
// samples the bytes the socket still holds (unsent_bytes), once a second or so, and a fall since the
// write began or since the last sample is progress too. Only a write that makes no progress for a whole
// bound is cut; expiry closes the connection, which ends the pending write. Runs with the turn held.
// In a batch the final flush is bounded the same way, and a frame counts as written (`written`, when
// given) only once the flush that carries it has succeeded; a failed batch is not flushed, as a failed
// write leaves the stream unusable.
asio::awaitable<Status> Connection::Impl::bounded_write(WriteKind kind, std::span<const std::string> frames,
                                                        bool batched, std::size_t* written) {
  struct Watch {
    Clock::time_point progress;  // the last time the socket's queue was seen to fall, or the start
    std::optional<int> unsent;   // as last sampled
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  watch->progress = Clock::now();
  watch->unsent = unsent_bytes();
  const Duration bound = settings.write_timeout;
  const Duration sample =
      std::min<Duration>(std::chrono::seconds(1), std::max<Duration>(bound / 4, Duration(1)));
  auto guard = std::make_shared<asio::steady_timer>(strand, sample);
  struct Expiry {
    std::shared_ptr<Impl> self;
    std::shared_ptr<Watch> watch;
    std::shared_ptr<asio::steady_timer> guard;
    Duration bound;
    Duration sample;
    void operator()(const boost::system::error_code& ec) {
      if (ec || watch->done) return;
      const auto now = Clock::now();
      const auto unsent = self->unsent_bytes();
      if (unsent && watch->unsent && *unsent < *watch->unsent) watch->progress = now;
      watch->unsent = unsent;
      const auto deadline = std::max(watch->progress, self->last_write_progress()) + bound;
      if (now < deadline) {
        guard->expires_at(std::min(deadline, now + sample));
        guard->async_wait(Expiry{self, watch, guard, bound, sample});
        return;
      }
      watch->expired = true;
      self->close();
    }
  };
  guard->async_wait(Expiry{shared_from_this(), watch, guard, bound, sample});
  Status outcome;
  bool follows = false;
  std::size_t gathered = 0;
  for (const std::string& frame : frames) {
    if (closed) {
      outcome = make_error(WsError::Closed, "the connection is closed");
      break;
    }
    const boost::system::error_code ec = co_await write_frame(kind, frame, follows);
    follows = true;
    if (watch->expired) {
      outcome = make_error(std::make_error_code(std::errc::timed_out), std::string(kTimedOut));
      break;
    }
    if (ec) {
      outcome = make_error(ec.message());
      break;
    }
    if (batched) {
      ++gathered;
    } else if (written) {
      ++*written;
    }
  }
  if (batched && outcome && !closed) {
    const boost::system::error_code ec = co_await flush_batch();
    if (watch->expired) {
      outcome = make_error(std::make_error_code(std::errc::timed_out), std::string(kTimedOut));
    } else if (ec) {
      outcome = make_error(ec.message());
    } else if (written) {
      *written += gathered;
    }
  } else if (batched && outcome) {
    outcome = make_error(WsError::Closed, "the connection is closed");
  }
  watch->done = true;
  guard->cancel();
  co_return outcome;
}

void Connection::Impl::close() {
  if (closed) return;
  closed = true;
  close_socket();
  finish(Event{EventKind::Error, "the connection was closed by this side", 0});
  space_timer.cancel();
}

const std::error_category& ws_error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int value) const override {
      switch (static_cast<WsError>(value)) {
        case WsError::NotConnected:
          return "not connected";
        case WsError::Closed:
          return "the connection is closed";
        case WsError::Refused:
          return "the server refused the WebSocket handshake";
      }
      return "websocket error";
    }
  };
  static const Category category;
  return category;
}

namespace {

using Impl = Connection::Impl;

// Runs a step on the connection's strand and waits for it. The caller's cancellation is deliberately
// not forwarded: Asio 1.81's co_spawn emits it on the child's executor after the child may already have
// finished and freed the signal (a use-after-free seen under load). Every step is bounded instead: reads
// by their time-out, writes by the write bound, and close() ends them all.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<Impl>& impl, asio::awaitable<T> step) {
  co_return co_await asio::co_spawn(
      impl->strand, std::move(step),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The one way out for every frame the caller sends.
asio::awaitable<Status> send_frame(std::shared_ptr<Impl> impl, WriteKind kind, std::string data) {
  if (!impl) co_return make_error(WsError::NotConnected, "not connected");
  co_return co_await on_strand(
      impl, [](std::shared_ptr<Impl> self, WriteKind what, std::string bytes) -> asio::awaitable<Status> {
        co_return co_await self->write(what, std::move(bytes));
      }(impl, kind, std::move(data)));
}

}  // namespace

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  asio::post(impl->strand, [impl] { impl->close(); });
}

asio::awaitable<Result<Connection>> Connection::open(std::string url, Settings settings) {
  co_return co_await open(co_await asio::this_coro::executor, std::move(url), settings);
}

asio::awaitable<Result<Connection>> Connection::open(asio::any_io_executor executor, std::string url,
                                                     Settings settings) {
  auto address = parse_address(url);
  if (!address) co_return address.error();
  asio::any_io_executor strand = platform::task_executor(executor);
  auto made = make_stream_impl(strand, settings, address->tls);
  if (!made) co_return made.error();
  std::shared_ptr<Impl> impl = std::move(made).value();
  auto opened =
      co_await on_strand(impl, [](std::shared_ptr<Impl> self, Address where) -> asio::awaitable<Status> {
        co_return co_await self->handshake(std::move(where));
      }(impl, std::move(*address)));
  if (!opened) {
    asio::post(impl->strand, [impl] { impl->close(); });
    co_return opened.error();
  }
  asio::co_spawn(
      impl->strand,
      [](std::shared_ptr<Impl> self) -> asio::awaitable<void> { co_await self->run_reader(); }(impl),
      asio::detached);
  co_return Connection(std::move(impl));
}

asio::awaitable<Status> Connection::send_text(std::string text) {
  return send_frame(impl_, WriteKind::Text, std::move(text));
}

asio::awaitable<Status> Connection::send_binary(std::string bytes) {
  return send_frame(impl_, WriteKind::Binary, std::move(bytes));
}

asio::awaitable<Status> Connection::send_texts(std::vector<std::string> texts) {
  if (!impl_) co_return make_error(WsError::NotConnected, "not connected");
  co_return co_await on_strand(
      impl_, [](std::shared_ptr<Impl> self, std::vector<std::string> items) -> asio::awaitable<Status> {
        co_return co_await self->write_batch(WriteKind::Text, std::move(items));
      }(impl_, std::move(texts)));
}

asio::awaitable<BatchResult> Connection::send_texts_counted(std::vector<std::string> texts) {
  if (!impl_) co_return BatchResult{make_error(WsError::NotConnected, "not connected"), 0};
  co_return co_await on_strand(
      impl_, [](std::shared_ptr<Impl> self, std::vector<std::string> items) -> asio::awaitable<BatchResult> {
        BatchResult result;
        result.status = co_await self->write_batch(WriteKind::Text, std::move(items), &result.written);
        co_return result;
      }(impl_, std::move(texts)));
}

asio::awaitable<Status> Connection::ping(std::string payload) {
  return send_frame(impl_, WriteKind::Ping, std::move(payload));
}

asio::awaitable<Status> Connection::pong(std::string payload) {
  return send_frame(impl_, WriteKind::Pong, std::move(payload));
}

asio::awaitable<std::vector<Event>> Connection::next_events(std::size_t limit,
                                                            std::optional<Duration> timeout) {
  if (!impl_) co_return std::vector<Event>{Event{EventKind::Error, "not connected", 0}};
  co_return co_await on_strand(impl_,
                               [](std::shared_ptr<Impl> self, std::size_t most,
                                  std::optional<Duration> wait) -> asio::awaitable<std::vector<Event>> {
                                 co_return co_await self->next_events(most, wait);
                               }(impl_, limit, timeout));
}

std::uint64_t Connection::take_pong_count() {
  return impl_ ? impl_->pongs.exchange(0, std::memory_order_relaxed) : 0;
}

asio::awaitable<std::optional<Event>> Connection::next_event(std::optional<Duration> timeout) {
  if (!impl_) co_return Event{EventKind::Error, "not connected", 0};
  co_return co_await on_strand(
      impl_,
      [](std::shared_ptr<Impl> self, std::optional<Duration> wait) -> asio::awaitable<std::optional<Event>> {
        co_return co_await self->next_event(wait);
      }(impl_, timeout));
}

}  // namespace tarquen::ws

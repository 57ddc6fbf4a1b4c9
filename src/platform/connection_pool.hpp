#pragma once
// Idle keep-alive connections of the HTTP client, by origin, for a client that sends many requests to the
// same few services (the request tunnel's forwarding client). Plain HTTP only.
//
// The pool holds bare socket descriptors, registered with no io_context: a connection taken is registered
// afresh with the executor of the request that takes it. So a socket is never driven through an
// io_context other than the one its request runs on, whichever io_context used it last, and an
// io_context may go away while connections it used still wait here.
//
// Nothing here runs on its own: bounds and expiry are applied when a connection is taken or returned,
// so an idle process is never woken for the pool.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarquen::http {

// A connected socket's descriptor and address family, closed with this object unless released.
class IdleSocket {
 public:
  IdleSocket() = default;
  IdleSocket(int descriptor, int family) : descriptor_(descriptor), family_(family) {}
  IdleSocket(IdleSocket&& other) noexcept;
  IdleSocket& operator=(IdleSocket&& other) noexcept;
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;
  ~IdleSocket();

  int descriptor() const { return descriptor_; }
  int family() const { return family_; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release();

 private:
  int descriptor_ = -1;
  int family_ = 0;
};

struct PoolLimits {
  std::size_t per_origin = 8;
  std::size_t total = 32;
  // Shorter than the keep-alive time-out of common servers (5 s for Node's), so that a connection is
  // seldom taken just as its server gives up on it.
  std::chrono::steady_clock::duration idle_expiry = std::chrono::seconds(4);
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits = {}) : limits_(limits) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently returned connection to `origin` that is still usable; the caller owns it from here
  // on. Connections past their expiry, and ones whose peer has closed them, failed or sent something
  // nobody asked for, are closed on the way.
  std::optional<IdleSocket> take(std::string_view origin);

  // Keeps `socket`, whose last exchange with `origin` ended cleanly, for the next request there. The
  // oldest connections go first when the origin or the whole pool is over its bound.
  void put(std::string origin, IdleSocket socket);

  // Connections held now, expired ones that nothing has dropped yet included.
  std::size_t idle() const;

 private:
  struct Entry {
    std::string origin;
    IdleSocket socket;
    std::chrono::steady_clock::time_point since;
  };
  // Moves entries past their expiry into `dropped`; they are the oldest, at the front.
  void drop_expired(std::chrono::steady_clock::time_point now, std::deque<Entry>& dropped);

  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> idle_;  // oldest first
};

}  // namespace tarquen::http

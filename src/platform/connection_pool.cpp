#include "platform/connection_pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tarquen::http {
namespace {

using Clock = std::chrono::steady_clock;

// Whether an idle connection is still open and quiet, in one non-blocking peek: a peer that closed it
// makes it readable with nothing to read (or with an error), and a peer that sent bytes nobody asked for
// has left it where no request can start.
bool still_open(int descriptor) {
  char byte = 0;
  const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

IdleSocket::IdleSocket(IdleSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), family_(other.family_) {}

IdleSocket& IdleSocket::operator=(IdleSocket&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    family_ = other.family_;
  }
  return *this;
}

IdleSocket::~IdleSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int IdleSocket::release() { return std::exchange(descriptor_, -1); }

void ConnectionPool::drop_expired(Clock::time_point now, std::deque<Entry>& dropped) {
  while (!idle_.empty() && now - idle_.front().since >= limits_.idle_expiry) {
    dropped.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

std::optional<IdleSocket> ConnectionPool::take(std::string_view origin) {
  for (;;) {
    // Closed after the lock is let go.
    std::deque<Entry> dropped;
    std::optional<IdleSocket> candidate;
    {
      std::lock_guard lock(mutex_);
      drop_expired(Clock::now(), dropped);
      const auto newest = std::find_if(idle_.rbegin(), idle_.rend(),
                                       [&](const Entry& entry) { return entry.origin == origin; });
      if (newest == idle_.rend()) return std::nullopt;
      candidate.emplace(std::move(newest->socket));
      idle_.erase(std::next(newest).base());
    }
    // The peek runs outside the lock; a connection found closed is dropped and the next one tried.
    if (still_open(candidate->descriptor())) return candidate;
  }
}

void ConnectionPool::put(std::string origin, IdleSocket socket) {
  std::deque<Entry> dropped;
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  drop_expired(now, dropped);
  idle_.push_back(Entry{std::move(origin), std::move(socket), now});
  const std::string& added = idle_.back().origin;
  auto same_origin = [&](const Entry& entry) { return entry.origin == added; };
  if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), same_origin)) > limits_.per_origin) {
    const auto oldest = std::find_if(idle_.begin(), idle_.end(), same_origin);
    dropped.push_back(std::move(*oldest));
    idle_.erase(oldest);
  }
  while (idle_.size() > limits_.total) {
    dropped.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tarquen::http

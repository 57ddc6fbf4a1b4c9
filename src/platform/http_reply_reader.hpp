#pragma once
// Reading a reply off a connection: its head and its body, within the bounds of every client (the
// idle bound per read, the head's bound, the framing's allowance), telling the caller of the body as it
// arrives and stopping when the caller asks. Only http_client.cpp includes this header.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http_client.hpp"

namespace tarquen::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

inline bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// The expiry of the next wait for the peer: the exchange's deadline or the idle bound, whichever is
// sooner.
inline void arm(beast::tcp_stream& stream, const Deadline& deadline, const HttpOptions& options) {
  Deadline at = deadline;
  if (options.idle_timeout) {
    const Clock::time_point idle_end = Clock::now() + *options.idle_timeout;
    if (!at || idle_end < *at) at = idle_end;
  }
  if (at) {
    stream.expires_at(*at);
  } else {
    stream.expires_never();
  }
}

// A reply's body in a string that grows as the bytes arrive. Beast's string_body reserves the whole
// announced Content-Length as soon as the head is read: a service that announces the most a caller takes
// and then sends a byte a second would hold all of it for as long as it likes.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      if (extra > body_.max_size() - at) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      body_.resize(at + extra);  // geometric: the string doubles its room when it runs out
      asio::buffer_copy(asio::buffer(body_.data() + at, extra), buffers);
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ReplyParser = bhttp::response_parser<ArrivingBody>;

// A request's hooks on its reply's body: body_room, told of the body bytes that arrived since it was
// told last, and body_stop.
struct BodyHooks {
  const HttpRequest& req;
  std::size_t told = 0;

  bool stopped() const { return req.body_stop && req.body_stop->stopped(); }

  asio::awaitable<void> tell(const ReplyParser& parser) {
    const std::size_t arrived = parser.get().body().size();
    if (!req.body_room || arrived <= told) co_return;
    const std::size_t more = arrived - told;
    told = arrived;
    co_await req.body_room(more);
  }
};

// The status line and headers of a reply.
constexpr std::size_t kReplyHeadLimit = 64 * 1024;
// The most the read buffer holds. The parser takes every byte it can, so what stays in the buffer waits
// for the end of a head, a chunk-size line with its extensions or a trailer, none of which the body
// limit sees: they count against the head's bound instead, or a peer that never ends one of them would
// grow the buffer for as long as it keeps sending. The margin lets the parser see a head past its own
// limit and report that first.
constexpr std::size_t kMaxBuffered = kReplyHeadLimit + 4 * 1024;

// Replies that only announce the answer (100 Continue, 103 Early Hints) read before it gives up: each
// is small, but a peer must not be able to keep an exchange busy with them for ever.
constexpr std::size_t kMaxInterimReplies = 16;

// What a chunked body may spend on its framing. Each chunk-size line, extension and trailer stays within
// the buffer's bound, but a peer that sends a long extension with every byte of body would keep a reply
// going, in bounded memory, for as long as it likes: the bytes fed to the parser must stay within a head
// and a buffer's worth plus a few times the body read so far. A chunk of one byte costs at most six.
constexpr std::size_t kFramingAllowance = kReplyHeadLimit + kMaxBuffered;
constexpr std::size_t kFramingPerBodyByte = 8;

// The error read_reply_until gives when the framing passed its allowance.
const beast::error_code kFramingOutweighsBody = asio::error::message_size;

// Feeds `parser` from `buffer` and the stream until `done` says so. Every read from the stream is a wait of
// its own for the idle bound, so a slow peer is waited for as long as it is never silent for that long
// (Beast's own reads wait for a whole header under one expiry). `fed` counts the bytes the parser took for
// this reply. With `hooks`, every read waits first until the body bytes the parser took since the last
// read have room (the idle bound starts after that wait), and none starts once the body is stopped.
template <class Stream, class Done>
asio::awaitable<beast::error_code> read_reply_until(Stream& stream, beast::flat_buffer& buffer,
                                                    ReplyParser& parser, std::size_t& fed,
                                                    const HttpOptions& options, const Deadline& deadline,
                                                    Done done, BodyHooks* hooks = nullptr) {
  auto& lowest = beast::get_lowest_layer(stream);
  while (!done(parser)) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      fed += used;
      if (parser.is_header_done() &&
          fed > kFramingAllowance + kFramingPerBodyByte * parser.get().body().size()) {
        co_return kFramingOutweighsBody;
      }
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    // Checked before every read: a full buffer would make it a read of nothing, done at once, for ever.
    if (buffer.size() >= buffer.max_size()) co_return bhttp::error::header_limit;
    if (hooks) {
      if (hooks->stopped()) co_return asio::error::operation_aborted;
      co_await hooks->tell(parser);
      if (hooks->stopped()) co_return asio::error::operation_aborted;
    }
    arm(lowest, deadline, options);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kNoThrow);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // The end of a reply whose length is the connection's, or a reply cut off.
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// Reads the body as read_reply_until does, telling body_room of the bytes each read brought before the
// next read, and of the last ones once the body is whole (a length the reply announces is no bytes yet).
// While it reads, body_stop ends the read pending on the connection; the stop is carried out on the
// connection's executor, where the stream lives, and only while the stream is still read here.
template <class Stream>
asio::awaitable<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buffer, ReplyParser& parser,
                                             std::size_t& fed, const HttpOptions& options,
                                             const Deadline& deadline, const HttpRequest& req) {
  const auto done = [](const ReplyParser& p) { return p.is_done(); };
  if (!req.body_room && !req.body_stop) {
    co_return co_await read_reply_until(stream, buffer, parser, fed, options, deadline, done);
  }
  auto reading = std::make_shared<bool>(true);
  struct Unhook {
    const HttpRequest& req;
    std::shared_ptr<bool> reading;
    ~Unhook() {
      *reading = false;
      if (req.body_stop) req.body_stop->on_stop(nullptr);
    }
  } unhook{req, reading};
  if (req.body_stop) {
    auto& lowest = beast::get_lowest_layer(stream);
    const auto executor = co_await asio::this_coro::executor;
    req.body_stop->on_stop([executor, reading, &lowest] {
      asio::post(executor, [reading, &lowest] {
        if (*reading) lowest.cancel();
      });
    });
  }
  BodyHooks hooks{req};
  const beast::error_code ec =
      co_await read_reply_until(stream, buffer, parser, fed, options, deadline, done, &hooks);
  if (!ec) co_await hooks.tell(parser);
  co_return ec;
}

}  // namespace tarquen::http::detail

#include "web_request_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarquen::web_server {
namespace http = boost::beast::http;

namespace {

// The parser keeps an unfinished line (a header field, a chunk-size line with its extensions, a trailer)
// in the buffer until its end arrives, so the buffer's maximum bounds every such line. The head must fit
// whole; a smaller maximum would refuse heads within the header limit.
std::size_t buffer_capacity(const RequestLimits& limits) {
  return std::max<std::size_t>(limits.header_limit, 1);
}

}  // namespace

struct RequestReader::Parser {
  std::optional<http::request_parser<http::string_body>> parser;
};

RequestReader::RequestReader(RequestLimits limits)
    : limits_(limits),
      parser_(std::make_unique<Parser>()),
      buffer_(std::make_unique<char[]>(buffer_capacity(limits))) {
  next();
}

RequestReader::~RequestReader() = default;

std::size_t RequestReader::capacity() const { return buffer_capacity(limits_); }

bool RequestReader::head_complete() const { return parser_->parser->is_header_done(); }

std::span<char> RequestReader::space() {
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.get() + end_, capacity() - end_};
}

RequestReader::State RequestReader::received(std::size_t count) {
  if (state_ != State::NeedMore) return state_;
  end_ += std::min(count, capacity() - end_);
  return parse();
}

RequestReader::State RequestReader::ended() {
  if (state_ != State::NeedMore) return state_;
  auto& parser = *parser_->parser;
  if (parser.got_some()) {
    boost::system::error_code ec;
    parser.put_eof(ec);
    if (!ec && parser.is_done()) return finish();
  }
  // Half a request is dropped without an answer, as nobody would read it.
  state_ = State::Ended;
  return state_;
}

RequestReader::State RequestReader::next() {
  if (state_ == State::Refused || state_ == State::Ended) return state_;
  auto& parser = parser_->parser;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
  parser->body_limit(limits_.body_limit);
  parser->eager(true);
  consumed_ = 0;
  request_ = {};
  state_ = State::NeedMore;
  return parse();
}

RequestReader::State RequestReader::refuse(unsigned status, std::string body) {
  refusal_ = Refusal{status, std::move(body)};
  state_ = State::Refused;
  return state_;
}

RequestReader::State RequestReader::parse() {
  auto& parser = *parser_->parser;
  while (start_ < end_ && !parser.is_done()) {
    // Beast's chunk parser, given the last chunk in pieces, takes for granted that the next call sees at
    // least five bytes (its assertion, or a read past them without one); a chunked body's last bytes are
    // never fewer, so waiting for them delays no whole request.
    if (parser.is_header_done() && parser.chunked() && end_ - start_ < 5) break;
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(buffer_.get() + start_, end_ - start_), ec);
    start_ += used;
    consumed_ += used;
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return refuse(413, "Payload Too Large");
    if (ec) return refuse(400, "Bad Request");
    if (used == 0) break;
  }
  const bool head = parser.is_header_done();
  // Whatever the parser holds back counts too, so a line that never ends passes the bound as it grows.
  const std::size_t taken = consumed_ + (parser.is_done() ? 0 : end_ - start_);
  if (taken > limits_.header_limit + limits_.body_limit ||
      (!parser.is_done() && end_ - start_ == capacity())) {
    return head ? refuse(413, "Payload Too Large") : refuse(431, "Request Header Fields Too Large");
  }
  if (!parser.is_done()) return state_ = State::NeedMore;

  return finish();
}

RequestReader::State RequestReader::finish() {
  auto& parser = *parser_->parser;
  const auto& message = parser.get();
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.version = message.version();
  request_.keep_alive = message.keep_alive();
  request_.head = message.method() == http::verb::head;
  // The body is read only to find the end of the request; nobody looks at it.
  (void)parser.release();
  return state_ = State::Complete;
}

}  // namespace tarquen::web_server

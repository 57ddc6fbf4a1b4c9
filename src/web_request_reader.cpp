#include "web_request_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/text.hpp"

namespace tarquen::web_server {
namespace http = boost::beast::http;

namespace {

// The parser keeps an unfinished line (a header field, a chunk-size line with its extensions, a trailer)
// in the buffer until its end arrives, so the buffer's maximum bounds every such line. The head must fit
// whole; a smaller maximum would refuse heads within the header limit.
std::size_t buffer_capacity(const RequestLimits& limits) {
  return std::max<std::size_t>(limits.header_limit, 1);
}

// Beast's request parser keeps every field of the head, a node each, and its body: nobody here looks at
// either. This one keeps what answering takes, counts the fields and passes the body by.
class RequestHeadParser final : public http::basic_parser<true> {
 public:
  explicit RequestHeadParser(std::size_t field_limit) : field_limit_(field_limit) {}

  // Only after the head has arrived whole.
  ParsedRequest request() const {
    return ParsedRequest{method_, target_, version_, keep_alive(), verb_ == http::verb::head};
  }
  bool expects_continue() const { return expects_continue_ && version_ >= 11; }

 private:
  void on_request_impl(http::verb verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override {
    verb_ = verb;
    method_ = std::string(method);
    target_ = std::string(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    if (++fields_ > field_limit_) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::expect && platform::ascii_iequals(value, "100-continue"))
      expects_continue_ = true;
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t field_limit_;
  std::size_t fields_ = 0;
  http::verb verb_ = http::verb::unknown;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool expects_continue_ = false;
};

}  // namespace

struct RequestReader::Parser {
  std::optional<RequestHeadParser> parser;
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
  parser.emplace(limits_.field_limit);
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
  parser->body_limit(limits_.body_limit);
  parser->eager(true);
  consumed_ = 0;
  continued_ = false;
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
  request_ = parser_->parser->request();
  return state_ = State::Complete;
}

bool RequestReader::take_continue() {
  const auto& parser = *parser_->parser;
  if (state_ != State::NeedMore || continued_ || !parser.is_header_done() || !parser.expects_continue()) {
    return false;
  }
  continued_ = true;
  return true;
}

}  // namespace tarquen::web_server

#pragma once
// Reads the requests of one local web server connection from its bytes as they arrive, within bounds:
// the page listens on every interface, so whatever a peer sends must cost a bounded amount of memory.
// Beast stays inside web_request_reader.cpp; nothing here touches a socket.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace tarquen::web_server {

struct RequestLimits {
  // The request line and the header fields.
  std::size_t header_limit = 16 * 1024;
  // The body as decoded. Chunk-size lines, chunk extensions and trailer fields are counted with the rest
  // of the request: the request in all may take `header_limit + body_limit` bytes.
  std::size_t body_limit = 64 * 1024;
  // The fields of the head; a browser sends a few dozen. No field is kept, but a bound on their number
  // keeps a head of tiny fields from costing more than its bytes to read.
  std::size_t field_limit = 100;
};

// What a request needs to be answered.
struct ParsedRequest {
  std::string method;
  std::string target;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;  // a HEAD request: its answer has no body
};

// The answer to a request that is refused; the connection is closed after it.
struct Refusal {
  unsigned status = 400;
  std::string body;
};

class RequestReader {
 public:
  enum class State {
    NeedMore,  // read more bytes into space()
    Complete,  // request() holds the request
    Refused,   // refusal() holds the answer; read nothing more
    Ended,     // the peer ended the connection between requests or in the middle of one
  };

  explicit RequestReader(RequestLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where the next read goes. Never empty while the state is NeedMore: a request that would need more
  // room than the buffer's maximum is refused instead.
  std::span<char> space();
  // `count` bytes were read into space().
  State received(std::size_t count);
  // The peer ended its side of the connection.
  State ended();
  // Starts on the next request of the connection with the bytes that followed a complete one.
  State next();

  State state() const { return state_; }
  // Whether any byte of the request being read has arrived, and whether its head has arrived whole.
  bool started() const { return consumed_ > 0 || end_ > start_; }
  bool head_complete() const;
  // Whether the client now waits for "100 Continue" before it sends the body: an HTTP/1.1 request with
  // "Expect: 100-continue" whose head has arrived whole and will be read. True once for each request; a
  // request that is refused gets its refusal instead.
  bool take_continue();
  const ParsedRequest& request() const { return request_; }
  const Refusal& refusal() const { return refusal_; }
  // The bytes held now, and the most the reader ever holds.
  std::size_t buffered() const { return end_ - start_; }
  std::size_t capacity() const;

 private:
  struct Parser;
  State parse();
  State finish();
  State refuse(unsigned status, std::string body);

  RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;     // bytes before it are parsed
  std::size_t end_ = 0;       // bytes before it were read
  std::size_t consumed_ = 0;  // by the parser, for the current request
  State state_ = State::NeedMore;
  bool continued_ = false;  // "100 Continue" was due for the current request
  ParsedRequest request_;
  Refusal refusal_;
};

}  // namespace tarquen::web_server

#pragma once
// Carrying out one tunnelled HTTP request against a service on the device and queuing its answer for the
// producer writer of the link.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parts/vantrel/answer_budget.hpp"
#include "parts/vantrel/bounded_queue.hpp"
#include "parts/vantrel/messages.hpp"
#include "platform/http_client.hpp"

namespace tarquen::parts::vantrel {

// The largest producer frame sent; a frame of exactly this length still goes out.
inline constexpr std::size_t kMaxProducerFrame = 31'457'280;
inline constexpr std::size_t kResponseQueueCapacity = 64;
inline constexpr unsigned kRefusedStatus = 400;
inline constexpr unsigned kForwardFailedStatus = 502;
// A forward whose service sends nothing for this long is given up, as common proxies do.
inline constexpr std::chrono::steady_clock::duration kForwardStallBound = std::chrono::seconds(60);

// A WebSocket message waiting for the producer writer.
struct OutgoingMessage {
  bool text = true;
  std::string payload;
  // The frame's bytes in the forwarders' budget, given back once the message is written or dropped.
  AnswerBudget::Share share;
};

using ResponseSender = QueueSender<OutgoingMessage>;
using ResponseReceiver = QueueReceiver<OutgoingMessage>;

// The HTTP client of every forwarded request: never follows a redirect and has no time-out on the whole
// exchange, only on a service that stays silent for `stall_bound` (connecting included). Its body
// cap is the largest body whose frame could still fit `max_frame`, so a body that never ends is cut
// off once its frame is certain to be too large. It keeps plain-HTTP connections to the services alive
// between requests, in a pool of its own. Answers take their bytes from `answers` as their bodies arrive
// and for their frames until written; waiting for room is not silence, but a forward that waits for room
// longer than `stall_bound` has the largest answer still being read cut (answer_budget.hpp).
struct ForwardingClient {
  explicit ForwardingClient(std::size_t max_frame = kMaxProducerFrame,
                            std::chrono::steady_clock::duration stall_bound = kForwardStallBound,
                            std::size_t answer_budget = kAnswerBudget);

  http::HttpClient http;
  std::size_t max_frame;
  AnswerBudget answers;
};

using SharedForwardingClient = std::shared_ptr<const ForwardingClient>;

// Bodies longer than this make a frame longer than `max_frame` whatever else it holds: the body is
// Base64 inside the message, and the message is Base64 again inside the frame.
std::size_t largest_body_for_frame(std::size_t max_frame);

// `forward_url` without its trailing slashes, then `path` as it is.
std::string join_forward_url(std::string_view forward_url, std::string_view path);

// The method in upper case when it is one HTTP allows (a token), otherwise nothing.
std::optional<std::string> forward_method(std::string_view method);

// Whether a request header is forwarded. Besides the hop-by-hop headers, the cloud's Content-Length is
// dropped: the body sent is the decoded bytes, and a length that does not match them would desynchronise
// a connection to the service that is reused.
bool is_forwarded_request_header(std::string_view name);

// The answer's headers under lower-case names, names in order of first appearance with all values of a
// name together; values with bytes other than tab and space to tilde are left out of both.
struct CollectedHeaders {
  HeaderMap headers;              // the last value of each name
  std::vector<HeaderPair> pairs;  // every value
};
CollectedHeaders collect_response_headers(const http::Headers& headers);

// Sends the request, turns the answer or the failure into a response frame and queues it. Reports
// everything through that frame and the log.
boost::asio::awaitable<void> handle_forwarded_request(std::string request_id, std::string forward_url,
                                                      std::string method, std::string path, HeaderMap headers,
                                                      std::optional<std::string> body,
                                                      ResponseSender responses,
                                                      SharedForwardingClient client);

}  // namespace tarquen::parts::vantrel

#include "parts/vantrel/forwarding.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_map>

#include "platform/base64.hpp"
#include "platform/connection_pool.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace tarquen::parts::vantrel {
namespace {

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

TunnelResponse failure_response(const std::string& request_id, unsigned status) {
  return TunnelResponse{request_id, static_cast<std::uint16_t>(status), {}, std::nullopt, std::nullopt};
}

// What a forward ends with: the response without its body, the body's bytes (none: no body) and their
// share of the budget.
struct Answer {
  TunnelResponse response;
  std::string body;
  AnswerBudget::Share share;
};

Answer failure_answer(const std::string& request_id, unsigned status) {
  return Answer{failure_response(request_id, status), {}, {}};
}

boost::asio::awaitable<void> queue_response(Answer answer, ResponseSender& responses,
                                            const ForwardingClient& client) {
  const std::string request_id = answer.response.request_id;
  // An empty body is no body.
  const std::optional<std::string_view> body =
      answer.body.empty() ? std::nullopt : std::optional<std::string_view>(answer.body);
  const std::size_t length =
      answer_frame_length(answer.response, body ? std::optional(body->size()) : std::nullopt, request_id);
  if (length > client.max_frame) {
    log::error(kTarget, "Vantrel tunnel: response too large ({} bytes, limit {}) for {}, sending 502", length,
               client.max_frame, request_id);
    answer = failure_answer(request_id, kForwardFailedStatus);
    OutgoingMessage replacement{true, wrap_for_pulsar({std::move(answer.response)}, request_id), {}};
    (void)co_await responses.send(std::move(replacement));
    co_return;
  }
  // Body and frame are held together while the frame is built: room for the frame first.
  const std::size_t body_bytes = answer.share.bytes();
  co_await answer.share.grow(length);
  std::string frame = wrap_answer_for_pulsar(std::move(answer.response), body, request_id);
  // The body is in the frame now: let it go before a wait for room in the queue. The share keeps the
  // frame's bytes until the frame is written.
  std::string().swap(answer.body);
  answer.share.give_back(body_bytes);
  log::info(kTarget, "Vantrel tunnel: sending response for {} ({} bytes)", request_id, length);
  // Named first: GCC 12 frees a braced temporary passed to a coroutine twice.
  OutgoingMessage message{true, std::move(frame), std::move(answer.share)};
  if (auto sent = co_await responses.send(std::move(message)); sent) {
    log::info(kTarget, "Vantrel tunnel: response sent for {} ({} bytes)", request_id, length);
  } else {
    log::error(kTarget, "Vantrel tunnel: failed to send response for {}: {}", request_id,
               sent.error_message());
  }
}

// Sends the request and builds the answer; every outcome becomes a response.
boost::asio::awaitable<Answer> forward(const std::string& request_id, std::string url,
                                       std::string_view method, const HeaderMap& headers,
                                       const std::optional<std::string>& body,
                                       const ForwardingClient& client) {
  log::debug(kTarget, "Vantrel tunnel: forwarding {} {} (request_id={})", method, url, request_id);
  auto verb = forward_method(method);
  if (!verb) co_return failure_answer(request_id, kRefusedStatus);

  http::HttpRequest request;
  request.method = std::move(*verb);
  request.url = std::move(url);
  for (const auto& [name, value] : headers) {
    if (is_forwarded_request_header(name)) request.headers.push_back({name, value});
  }
  if (body) {
    auto decoded = platform::base64::decode(*body);
    if (!decoded) {
      log::warn(kTarget, "Vantrel tunnel: bad body encoding for {}: {}", request_id, decoded.error_message());
      co_return failure_answer(request_id, kRefusedStatus);
    }
    request.body = std::move(*decoded);
    request.always_send_length = true;  // an empty body is still a body
  }
  // The answer's body is charged to the budget as it arrives, each read waiting for room for the one
  // before it.
  AnswerBudget::Share share = client.answers.share();
  request.body_room = [&share](std::size_t bytes) { return share.grow(bytes); };
  // While it reads, the answer may be cut to let others go that waited too long for room (see
  // answer_budget.hpp); it then ends as a body that failed.
  request.body_stop = std::make_shared<http::BodyStop>();
  share.reading([stop = request.body_stop] { stop->stop(); });

  // The client refuses header names that are no token and values with CR, LF or NUL before it
  // connects, so nothing of such a request reaches the service.
  std::optional<Result<http::HttpResponse>> reply;
  try {
    reply.emplace(co_await client.http.send(std::move(request)));
  } catch (const std::exception& e) {
    // The message builder throws on requests it cannot form (a TRACE with a body).
    reply.emplace(make_error(e.what()));
  }
  share.reading(nullptr);
  // A reply whose body failed is no answer either: its status alone must not reach the cloud.
  const Error* failed = !*reply ? &reply->error() : (*reply)->body_error ? &*(*reply)->body_error : nullptr;
  if (failed) {
    const Error& error = *failed;
    if (error.code == http::HttpError::BodyTooLarge) {
      const std::size_t known = answer_frame_length(failure_response(request_id, kForwardFailedStatus),
                                                    largest_body_for_frame(client.max_frame) + 1, request_id);
      log::error(kTarget, "Vantrel tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
                 known, client.max_frame, request_id);
    } else if (*reply) {
      // The answer's head arrived but its body did not: broken off, or the service fell silent.
      log::error(kTarget, "Vantrel tunnel: failed to read response body for {}: {}", request_id,
                 error.message);
    } else {
      log::error(kTarget, "Vantrel tunnel: forward failed for {}: {}", request_id, error.message);
    }
    co_return failure_answer(request_id, kForwardFailedStatus);
  }

  http::HttpResponse& answer = **reply;
  CollectedHeaders collected = collect_response_headers(answer.headers);
  TunnelResponse response{request_id, static_cast<std::uint16_t>(answer.status), std::move(collected.headers),
                          std::move(collected.pairs), std::nullopt};
  log::debug(kTarget, "Vantrel tunnel: response {} for request_id={}", answer.status, request_id);
  co_return Answer{std::move(response), std::move(answer.body), std::move(share)};
}

}  // namespace

ForwardingClient::ForwardingClient(std::size_t max_frame_in, std::chrono::steady_clock::duration stall_bound,
                                   std::size_t answer_budget)
    : max_frame(max_frame_in), answers(answer_budget, stall_bound) {
  http::HttpOptions options;
  options.deadline.reset();
  // No bound on the whole exchange, which may stream a large answer slowly, but one on silence: a
  // service that stops sending holds its forwarder, and the request's answer, for nothing.
  options.idle_timeout = stall_bound;
  options.redirects = http::RedirectPolicy::None;
  options.max_body_size = largest_body_for_frame(max_frame);
  // Forwarded requests go to the same few services on the device, many at a time: a new connection for
  // each one would cost more than the rest of the forwarding together.
  http = http::HttpClient(options, std::make_shared<http::ConnectionPool>());
}

std::size_t largest_body_for_frame(std::size_t max_frame) {
  const std::size_t largest_message = max_frame / 4 * 3;
  return largest_message / 4 * 3;
}

std::string join_forward_url(std::string_view forward_url, std::string_view path) {
  while (!forward_url.empty() && forward_url.back() == '/') forward_url.remove_suffix(1);
  std::string url(forward_url);
  url += path;
  return url;
}

std::optional<std::string> forward_method(std::string_view method) {
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  if (upper.empty() || !std::all_of(upper.begin(), upper.end(), is_token_char)) return std::nullopt;
  return upper;
}

bool is_forwarded_request_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kDropped = {"host", "connection", "keep-alive",
                                                               "transfer-encoding", "content-length"};
  const std::string lower = platform::ascii_lower(name);
  return std::find(kDropped.begin(), kDropped.end(), lower) == kDropped.end();
}

CollectedHeaders collect_response_headers(const http::Headers& headers) {
  // Values grouped by lower-case name, groups in order of first appearance.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& header : headers) {
    std::string name = platform::ascii_lower(header.name);
    auto [at, added] = group_of.try_emplace(name, groups.size());
    if (added) groups.emplace_back(std::move(name), std::vector<const std::string*>{});
    if (is_visible_header_value(header.value)) groups[at->second].second.push_back(&header.value);
  }
  CollectedHeaders out;
  for (const auto& [name, values] : groups) {
    for (const std::string* value : values) {
      out.headers.insert_or_assign(name, *value);
      out.pairs.emplace_back(name, *value);
    }
  }
  return out;
}

boost::asio::awaitable<void> handle_forwarded_request(std::string request_id, std::string forward_url,
                                                      std::string method, std::string path, HeaderMap headers,
                                                      std::optional<std::string> body,
                                                      ResponseSender responses,
                                                      SharedForwardingClient client) {
  Answer answer =
      co_await forward(request_id, join_forward_url(forward_url, path), method, headers, body, *client);
  co_await queue_response(std::move(answer), responses, *client);
}

}  // namespace tarquen::parts::vantrel

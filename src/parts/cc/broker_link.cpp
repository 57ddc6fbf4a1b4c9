/*
 * Keeps the command-and-control link to the broker alive with three tasks that run for ever and
 * share a connection mode, an optional websocket connection and a count of unanswered pings, each
 * behind an async mutex. The connect task logs in and opens a consumer connection when an online
 * device has none. The ping task pings at intervals and drops the connection when pings go
 * unanswered or cannot be sent. The reader takes one event per pass, hands text frames to the
 * dispatcher and acknowledges them when it asks. Every task takes its locks in the order mode,
 * connection, ping count.
 */
#include "parts/cc/broker_link.hpp"

#include <array>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "parts/cc/message.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace tarquen::parts::cc {
namespace {

// 62 characters, so `pick` draws indexes 0 to 61.
constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Only printable ASCII, 0x20 to 0x7E, passes unencoded; control bytes, DEL and every byte of a
// multi-byte UTF-8 character are encoded.
bool is_c0_or_non_ascii(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The WHATWG path and (special-scheme) query percent-encode sets, which is what a URL parser applies
// to an address made by formatting.
bool path_must_encode(unsigned char c) {
  return is_c0_or_non_ascii(c) ||
         std::string_view(" \"<>`{}").find(static_cast<char>(c)) != std::string_view::npos;
}
bool query_must_encode(unsigned char c) {
  return is_c0_or_non_ascii(c) ||
         std::string_view(" \"#<>'").find(static_cast<char>(c)) != std::string_view::npos;
}

// Backslashes count as slashes in ws/wss addresses, and "." and ".." segments are resolved.
std::string normalise_path(std::string_view path) {
  // Example: "/a/./b/../c" keeps "a", skips ".", pushes "b", pops it at "..", and gives "/a/c". A
  // trailing "." or ".." pushes an empty segment, so "/a/.." gives "/" and "/a/." gives "/a/",
  // keeping the trailing slash.
  std::vector<std::string> segments;
  std::string current;
  auto flush = [&](bool last) {
    if (current == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (current == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(current);
    }
    current.clear();
  };
  // path starts with "/"; the first (empty) segment before it is skipped.
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/' || c == '\\') {
      flush(false);
    } else {
      current += c;
    }
  }
  // For "/" the loop never runs and this flush pushes one empty segment, giving "/"; an empty path
  // gives no segments and falls back to "/" below.
  if (path.size() > 0) flush(true);
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// A Pong resets the count when it comes off the connection, not when its event reaches the head of the
// reader's queue: behind a burst of advisories, read one per pass, it would come too late, and a broker
// that answers every ping would be dropped. Called with `lost_pings` held.
void note_pongs(ws::Connection& connection, std::uint16_t& lost) {
  // Any number of pongs taken at once resets the count to zero, just as a single pong does.
  if (connection.take_pong_count() > 0) (void)count_ping_event(lost, PingEvent::PongRead);
}

}  // namespace

std::string make_subscription_name() {
  // Seeded once per thread from the random device, so names from different threads do not share a
  // sequence.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumeric.size() - 1);
  std::string name(kSubscriptionLength, ' ');
  for (char& c : name) c = kAlphanumeric[pick(generator)];
  return name;
}

Result<std::string> consumer_url(std::string_view base, std::string_view channel,
                                 std::string_view subscription, std::string_view token) {
  const std::string formatted = fmt::format("{}/{}/{}", base, channel, subscription);
  std::string_view rest = formatted;
  const auto scheme_end = rest.find("://");
  // A position of 0 means the text starts with "://" and has no scheme.
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return make_error("relative URL without a base");
  const std::string_view scheme = rest.substr(0, scheme_end);
  rest.remove_prefix(scheme_end + 3);

  std::string_view fragment;
  // The fragment is split off first, because a '#' ends the query; it keeps its '#' and is
  // appended last.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    has_query = true;
    rest = rest.substr(0, question);
  }
  // The host ends at the first slash or backslash, since both separate path segments in ws and wss
  // addresses.
  const auto authority_end = rest.find_first_of("/\\");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return make_error("empty host");
  if (authority.find_first_of(" <>\"^|") != std::string_view::npos)
    return make_error("invalid domain character");
  // An address with no path gets "/", so the query always follows a path.
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view("/") : rest.substr(authority_end);

  std::string url = fmt::format("{}://{}{}", scheme, authority,
                                platform::percent_encode(normalise_path(path), path_must_encode));
  // A query already in the base comes first, percent-encoded, and the three pairs follow it, each
  // joined with '&'.
  std::string pairs = has_query ? platform::percent_encode(query, query_must_encode) : std::string();
  const std::array<std::pair<std::string_view, std::string_view>, 3> appended{
      {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", token}}};
  for (const auto& [key, value] : appended) {
    if (!pairs.empty()) pairs += '&';
    pairs += platform::form_urlencode(key) + "=" + platform::form_urlencode(value);
  }
  // The '?' is always written, because the appended pairs are never empty.
  url += "?" + pairs;
  url += platform::percent_encode(fragment, is_c0_or_non_ascii);
  return url;
}

boost::asio::awaitable<std::optional<ws::Connection>> create_web_socket_client(const ApiSocketCreds& creds,
                                                                               const CcSettings& settings) {
  // Each attempt gets a fresh random subscription name.
  auto url = consumer_url(settings.broker_consumer_url, creds.channel, make_subscription_name(), creds.token);
  if (!url) {
    log::error(kHandlerTarget, "Could not create web socket connection: {}", url.error_message());
    co_return std::nullopt;
  }
  auto opened = co_await ws::Connection::open(*url, settings.websocket);
  if (!opened) {
    log::error(kHandlerTarget, "Could not create web socket connection: {}", opened.error_message());
    co_return std::nullopt;
  }
  log::info(kHandlerTarget, "Websocket connection created successfully");
  co_return std::move(opened).value();
}

boost::asio::awaitable<void> pre_prepare_message_proc(std::string text, ws::Connection& stream,
                                                      SharedChannelManager channel_manager,
                                                      SharedProgramLogsCurrent program_logs_current,
                                                      const Dispatcher& dispatcher) {
  // A frame that is not an envelope, or whose payload does not decode, is logged at info level and
  // never acknowledged.
  auto envelope = platform::json::read_record<MessageEnvelope>(text);
  if (!envelope) {
    log::info(kHandlerTarget, "Unable to decode JSON");
    co_return;
  }
  auto advisory = envelope->decode_payload();
  if (!advisory) {
    log::info(kHandlerTarget, "Error: {}", advisory.error_message());
    co_return;
  }
  const AckDecision decision =
      co_await dispatcher(std::move(*advisory), std::move(channel_manager), std::move(program_logs_current));
  // Only an Acknowledge decision sends the ack, and it goes out on the same connection the frame
  // came from.
  if (decision != AckDecision::Acknowledge) co_return;
  if (auto sent = co_await stream.send_text(acknowledgement_frame(envelope->messageId)); sent) {
    log::info(kHandlerTarget, "Sent ACK for message");
  } else {
    // A failed ack is only logged; the connection is left for the ping task to judge.
    log::error(kHandlerTarget, "Failed to send ACK: {}", sent.error_message());
  }
}

boost::asio::awaitable<void> run_connect_task(SharedConnectionMode connection_mode,
                                              BrokerSocket broker_socket, LostPings lost_pings,
                                              CcSettings settings) {
  for (;;) {
    auto mode = co_await connection_mode->lock();
    // The mode lock is released before the pause so a mode change and the other tasks are not held
    // up while autonomous.
    if (*mode == ConnectionMode::Autonomous) {
      mode.unlock();
      co_await platform::sleep_for(settings.connect_pause);
      continue;
    }
    auto socket = co_await broker_socket->lock();
    // While autonomous or connected this is false, and the pass only pauses with both locks held.
    if (connect_needed(*mode, socket->has_value())) {
      log::info(kHandlerTarget, "Reconnecting");
      if (auto creds = co_await authenticate_to_cloud(settings); !creds) {
        log::error(kHandlerTarget, "Cannot connect to API to open command and control link.");
      } else {
        log::info(kHandlerTarget, "Connecting to command and control channel {} at {}", creds->channel,
                  settings.broker_consumer_url);
        *socket = co_await create_web_socket_client(*creds, settings);
        // The count is reset only when a connection was stored, so a failed attempt leaves the old
        // count.
        if (socket->has_value()) {
          auto lost = co_await lost_pings->lock();
          (void)count_ping_event(*lost, PingEvent::Connected);
        }
      }
    }
    // Both locks stay held through the pause: the reader and the ping task get their turn in between.
    co_await platform::sleep_for(settings.connect_pause);
    // The socket guard is released before the mode guard, the reverse of the order they were
    // taken.
    socket.unlock();
    mode.unlock();
  }
}

boost::asio::awaitable<void> run_ping_task(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                           LostPings lost_pings, CcSettings settings) {
  for (;;) {
    // The pause comes before any lock, so the task never sleeps holding one.
    co_await platform::sleep_for(settings.ping_interval);
    auto mode = co_await connection_mode->lock();
    if (*mode == ConnectionMode::Autonomous) continue;
    auto socket = co_await broker_socket->lock();
    auto lost = co_await lost_pings->lock();
    // Without a connection the count is left as it is; `continue` releases all three guards.
    if (!socket->has_value()) continue;
    // Pongs that arrived since the last pass reset the count before the new ping adds one. From a
    // fresh connection, unanswered pings bring the count to 1, 2 and 3 and keep the link; the
    // fourth makes it 4, past the limit of 3, and drops it.
    note_pongs(**socket, *lost);
    const auto sent = co_await (*socket)->ping();
    switch (count_ping_event(*lost, sent ? PingEvent::PingSent : PingEvent::PingFailed)) {
      case PingVerdict::Keep:
        break;
      case PingVerdict::DropLostPings:
        log::info(kHandlerTarget, "Maximum pings of {} lost", kLostPingLimit);
        // Resetting the optional closes the link for every task; the connect task opens a new one
        // on its next online pass.
        socket->reset();
        break;
      case PingVerdict::DropUnsent:
        log::info(kHandlerTarget, "Could not send a ping: {}", sent.error_message());
        socket->reset();
        break;
    }
    // The guards release in reverse order: lost_pings, broker_socket, connection_mode.
  }
}

boost::asio::awaitable<void> run_reader_task(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                             LostPings lost_pings, SharedChannelManager channel_manager,
                                             SharedProgramLogsCurrent program_logs_current,
                                             CcSettings settings, Dispatcher dispatcher) {
  for (;;) {
    auto mode = co_await connection_mode->lock();
    if (*mode == ConnectionMode::Autonomous) {
      mode.unlock();
      co_await platform::sleep_for(settings.reader_pause);
      continue;
    }
    // Unlike the autonomous branch, this pause runs with the mode lock held.
    co_await platform::sleep_for(settings.reader_pause);
    auto socket = co_await broker_socket->lock();
    if (!socket->has_value()) continue;
    // `read_timeout` bounds how long the connection lock is held waiting for one event.
    auto event = co_await (*socket)->next_event(settings.read_timeout);
    if (!event) continue;
    switch (reader_action(event->kind)) {
      case ReaderAction::HandleText:
        // The frame is handled and acknowledged with the connection lock still held, so the ping
        // and connect tasks wait until handling ends.
        co_await cc::pre_prepare_message_proc(std::move(event->data), **socket, channel_manager,
                                              program_logs_current, dispatcher);
        break;
      case ReaderAction::CountPong: {
        // The count lock is taken after the connection lock, the same order the ping task uses.
        auto lost = co_await lost_pings->lock();
        note_pongs(**socket, *lost);
        break;
      }
      case ReaderAction::Ignore:
        break;
    }
  }
}

boost::asio::awaitable<void> start_qorv_worker_loop(boost::asio::any_io_executor executor,
                                                    SharedConnectionMode connection_mode,
                                                    SharedChannelManager channel_manager,
                                                    SharedProgramLogsCurrent program_logs_current,
                                                    CcSettings settings, Dispatcher dispatcher) {
  // The connection starts empty, so the connect task's first online pass opens it; the count
  // starts at zero.
  auto broker_socket = platform::make_shared_mutex<std::optional<ws::Connection>>();
  auto lost_pings = platform::make_shared_mutex<std::uint16_t>(std::uint16_t{0});
  // Each lambda copies the shared handles, so all three tasks see the same mode, connection and
  // count.
  platform::spawn_forever(
      executor, [=] { return cc::run_ping_task(connection_mode, broker_socket, lost_pings, settings); },
      "broker ping");
  platform::spawn_forever(
      executor, [=] { return cc::run_connect_task(connection_mode, broker_socket, lost_pings, settings); },
      "broker connect");
  platform::spawn_forever(
      executor,
      [=] {
        return cc::run_reader_task(connection_mode, broker_socket, lost_pings, channel_manager,
                                   program_logs_current, settings, dispatcher);
      },
      "broker reader");
  // Returns once the three tasks are spawned; they keep running on `executor`.
  co_return;
}

}  // namespace tarquen::parts::cc

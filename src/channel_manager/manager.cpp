/*
 * Keeps one WebSocket per granted program log channel in a map keyed by channel name, behind a
 * lock, and sends program log lines over them. initialize fetches the grants and opens a socket
 * for each. Only then does it start three tasks that run for ever: the keep-alive on the workers,
 * and the channel refresh and message poll on the streaming executor. A send finds the program's
 * socket under the map lock, lets that lock go, and then holds only that socket's lock while it
 * sends. A missing channel or a failed send stores the log position through
 * update_log_position_now. The error kinds also form a std::error_category.
 */
#include "channel_manager/manager.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/cc/log_message.hpp"
#include "platform/async/task.hpp"
#include "platform/log.hpp"

namespace tarquen::channel_manager {
namespace {

namespace asio = boost::asio;
using Kind = ChannelProviderErr::Kind;

// Waits on the current coroutine's executor; the batch sender uses it between chunks.
asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The first socket of the program in the map's order. Its program id never changes, so it is read
// without the socket's lock: finding a channel never waits behind a send or a poll on another one.
SharedSocket socket_of(const ChannelMap& map, std::string_view program_id) {
  // A linear scan: with no match, or with an empty map, it gives nullptr, which the senders report
  // as NoChannelFound.
  for (const auto& entry : map) {
    if (entry.second->constant(&Socket::program_id) == program_id) return entry.second;
  }
  return nullptr;
}

asio::awaitable<void> mark_logs_stale(const SharedProgramLogsCurrent& program_logs_current) {
  // A null pointer means the caller keeps no such flag. Otherwise the flag is set to false under
  // its own lock.
  if (!program_logs_current) co_return;
  auto current = co_await program_logs_current->lock();
  *current = false;
}

}  // namespace

std::string_view variant_name(Kind kind) {
  switch (kind) {
    case Kind::WebSocketConnErr:
      return "WebSocketConnErr";
    case Kind::UnknownWebSocketTypeReturned:
      return "UnknownWebSocketTypeReturned";
    case Kind::CannotSendMsgErr:
      return "CannotSendMsgErr";
    case Kind::NoChannelFound:
      return "NoChannelFound";
    case Kind::NoGrants:
      return "NoGrants";
    case Kind::TimeoutErr:
      return "TimeoutErr";
    case Kind::NoAcknowledgmentErr:
      return "NoAcknowledgmentErr";
    case Kind::SocketErr:
      return "SocketErr";
  }
  // Reached only for a value outside the enumerators, which message() can pass when it casts an
  // int.
  return "SocketErr";
}

// One static instance, made on first use. Categories compare by address, so every code of this
// kind must point at this single object.
const std::error_category& channel_provider_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "channel_manager"; }
    std::string message(int value) const override {
      return std::string(variant_name(static_cast<Kind>(value)));
    }
    std::error_condition default_error_condition(int value) const noexcept override {
      // TimeoutErr codes therefore compare equal to std::errc::timed_out, while every other kind
      // stays only in this category.
      if (static_cast<Kind>(value) == Kind::TimeoutErr) return std::errc::timed_out;
      return {value, *this};
    }
  };
  static const Category category;
  return category;
}

ChannelProviderErr::ChannelProviderErr(Kind kind, std::string text)
    : code_(make_error_code(kind)), text_(std::move(text)) {}

std::string ChannelProviderErr::display() const {
  switch (kind()) {
    case Kind::WebSocketConnErr:
      return fmt::format("WebSocket connection failed: {}", text_);
    case Kind::UnknownWebSocketTypeReturned:
      return fmt::format("Unknown type of web socket returned: {}", text_);
    case Kind::CannotSendMsgErr:
      return fmt::format("Cannot send message: {}", text_);
    case Kind::NoChannelFound:
      return fmt::format("No channel found for the given parameter: {}", text_);
    case Kind::NoGrants:
      return fmt::format("No channel grants: {}", text_);
    case Kind::TimeoutErr:
      return fmt::format("Timeout error: {}", text_);
    case Kind::NoAcknowledgmentErr:
      return fmt::format("No ack received error: {}", text_);
    case Kind::SocketErr:
      return fmt::format("Socket error: {}", text_);
  }
  // Only a value outside the enumerators gets here, and it shows the bare text.
  return text_;
}

// fmt's {:?} quotes and escapes the text: NoGrants with text abc gives NoGrants("abc").
std::string ChannelProviderErr::debug() const { return fmt::format("{}({:?})", variant_name(kind()), text_); }

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api, asio::any_io_executor workers,
                               ManagerSettings settings)
    : api_(std::move(api)),
      channels_(platform::make_shared_mutex<ChannelMap>()),
      workers_(std::move(workers)),
      settings_(std::move(settings)) {}

// The first grant that fails ends initialization with its error, and the tasks below are then not
// started. Channels added before that failure stay in the map.
asio::awaitable<ProviderResult<>> ChannelManager::initialize(SharedProgramLogsCurrent program_logs_current) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) co_return ChannelProviderErr(Kind::NoGrants, std::string(kNoGrantsAtInit));
  for (const ChannelGrant& grant : *grants) {
    if (auto added = co_await add_managed_channel(grant, program_logs_current); !added)
      co_return added.error();
  }
  handle_keep_alives();
  handle_channels(program_logs_current);
  handle_message_processing();
  co_return ProviderResult<>{};
}

asio::awaitable<ProviderResult<>> ChannelManager::add_managed_channel(
    const ChannelGrant& grant, SharedProgramLogsCurrent program_logs_current) {
  {
    // Held across the connection: that is why the opening has a bound (settings_.websocket.open_timeout).
    auto map = co_await channels_->lock();
    // Checked before connecting, so a grant of an unknown type opens no socket and is never
    // stored.
    if (grant.channel_type.type != kProgramLogChannel) {
      co_return ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, grant.channel_type.type);
    }
    auto stream = co_await get_web_socket(grant.url);
    // On success the socket is stored under the channel name and replaces any entry that already
    // had that name.
    if (!stream) co_return ChannelProviderErr(Kind::WebSocketConnErr, stream.error().message);
    (*map)[grant.channel_name] =
        platform::make_shared_mutex<Socket>(Socket{grant.channel_type.program_id, std::move(*stream), 0});
  }
  // Done after the map lock is let go, so the flag's lock is never waited for while the map is
  // held.
  co_await mark_logs_stale(program_logs_current);
  co_return ProviderResult<>{};
}

// Opens on the streaming executor with the WebSocket settings, which carry the opening bound.
asio::awaitable<Result<ws::Connection>> ChannelManager::get_web_socket(std::string url) const {
  co_return co_await ws::Connection::open(streaming(), std::move(url), settings_.websocket);
}

// Only names missing from the map are added. Channels already known are neither replaced nor
// removed here.
asio::awaitable<ProviderResult<>> ChannelManager::update_managed_channels(
    SharedProgramLogsCurrent program_logs_current) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) co_return ChannelProviderErr(Kind::NoGrants, std::string(kNoGrantsOnUpdate));
  for (const ChannelGrant& grant : *grants) {
    bool known = false;
    {
      // Taken for this check only and let go before add_managed_channel takes it again.
      auto map = co_await channels_->lock();
      known = map->contains(grant.channel_name);
    }
    if (known) continue;
    log::info(kManagerTarget, "New channel with name {} discovered. Adding to managed list.",
              grant.channel_name);
    // The first failure ends this round, and the grants after it are not tried in this call.
    if (auto added = co_await add_managed_channel(grant, program_logs_current); !added)
      co_return added.error();
  }
  co_return ProviderResult<>{};
}

// Both answers come from one hold of the lock. The socket is looked up by program id, so it can
// belong to a channel with a name other than name.
asio::awaitable<ProgramChannel> ChannelManager::find_program_channel(std::string name,
                                                                     std::string program_id) const {
  auto map = co_await channels_->lock();
  co_return ProgramChannel{map->contains(name), socket_of(*map, program_id)};
}

asio::awaitable<SharedSocket> ChannelManager::find_socket(std::string program_id) const {
  auto map = co_await channels_->lock();
  co_return socket_of(*map, program_id);
}

// The map lock is let go before the send, so other channels stay findable while it runs.
asio::awaitable<ProviderResult<>> ChannelManager::send_program_log(std::string program_id, std::string log,
                                                                   std::string timestamp) {
  SharedSocket channel = co_await find_socket(program_id);
  co_return co_await send_program_log(std::move(channel), std::move(program_id), std::move(log),
                                      std::move(timestamp));
}

asio::awaitable<ProviderResult<>> ChannelManager::send_program_log(SharedSocket channel,
                                                                   std::string program_id, std::string log,
                                                                   std::string timestamp) {
  if (!channel) {
    parts::program_logs::update_log_position_now(program_id, timestamp, settings_.log_positions_dir);
    co_return ChannelProviderErr(Kind::NoChannelFound, program_id);
  }

  Status sent;
  {
    auto socket = co_await channel->lock();
    // A payload that cannot be built counts as a failed send. The dump is compact, and with
    // error_handler_t::replace it puts U+FFFD in place of invalid UTF-8 instead of throwing.
    if (auto message = parts::cc::program_logs::create_payload(log, timestamp); message) {
      sent = co_await socket->stream.send_text(
          message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      sent = message.error();
    }
    // Logged whether or not the send worked.
    log::debug(kManagerTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", log, timestamp);
  }
  // On failure the position is stored with this line's timestamp before the error is returned.
  if (!sent) {
    parts::program_logs::update_log_position_now(program_id, timestamp, settings_.log_positions_dir);
    co_return ChannelProviderErr(Kind::CannotSendMsgErr, sent.error_message());
  }
  co_return ProviderResult<>{};
}

asio::awaitable<ProviderResult<>> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                          std::vector<std::string> messages,
                                                                          std::string timestamp) {
  SharedSocket channel = co_await find_socket(program_id);
  co_return co_await send_program_batch_logs(std::move(channel), std::move(program_id), std::move(messages),
                                             std::move(timestamp));
}

asio::awaitable<ProviderResult<>> ChannelManager::send_program_batch_logs(SharedSocket channel,
                                                                          std::string program_id,
                                                                          std::vector<std::string> messages,
                                                                          std::string timestamp) {
  if (!channel) {
    parts::program_logs::update_log_position_now(program_id, timestamp, settings_.log_positions_dir);
    co_return ChannelProviderErr(Kind::NoChannelFound, program_id);
  }

  Status sent;
  {
    // Only the socket is held from here on: other channels stay usable during a long batch.
    auto socket = co_await channel->lock();
    // A setting of 0 becomes 1, so the loop always moves forward. With 5 messages and chunks of 2,
    // the sends cover [0,2), [2,4) and [4,5).
    const std::size_t chunk = std::max<std::size_t>(settings_.batch_chunk_size, 1);
    for (std::size_t begin = 0; begin < messages.size(); begin += chunk) {
      const std::size_t end = std::min(messages.size(), begin + chunk);
      // The moved-from strings keep messages at its full size, so the count logged below is the
      // whole batch.
      std::vector<std::string> part(
          std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(begin)),
          std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
      sent = co_await socket->stream.send_texts(std::move(part));
      if (!sent) break;
      // The pause also follows the last chunk, and the socket's lock is held through each pause.
      co_await pause(settings_.batch_chunk_pause);
    }
    log::debug(kManagerTarget, "Sent {} logs for batching.", messages.size());
  }
  // A failed chunk ends the loop, and the chunks sent before it are not taken back.
  if (!sent) {
    // A caller that keeps the position itself hands over no time: there is nothing to store then.
    if (!timestamp.empty()) {
      parts::program_logs::update_log_position_now(program_id, timestamp, settings_.log_positions_dir);
    }
    co_return ChannelProviderErr(Kind::CannotSendMsgErr, sent.error_message());
  }
  co_return ProviderResult<>{};
}

// The lambda captures the shared map handle and copies of the workers and settings, not this.
void ChannelManager::handle_keep_alives() const {
  platform::spawn_forever(
      workers_,
      [channels = channels_, workers = workers_, settings = settings_] {
        return run_keep_alive(channels, workers, settings);
      },
      "channel keep-alive");
}

// The copy carries the same channels_ handle as this manager, and the refresh runs on the
// streaming executor with the upkeep settings.
void ChannelManager::handle_channels(SharedProgramLogsCurrent program_logs_current) const {
  // A copy of its own behind a lock of its own: the refresh never waits for the shared manager lock.
  auto own = platform::make_shared_mutex<ChannelManager>(*this);
  platform::spawn_forever(
      streaming(),
      [own = std::move(own), current = std::move(program_logs_current), upkeep = settings_.upkeep] {
        return run_channel_refresh(own, current, upkeep);
      },
      "channel refresh");
}

// Polls the channels for incoming messages on the streaming executor, using only the map handle
// and a copy of the settings.
void ChannelManager::handle_message_processing() const {
  platform::spawn_forever(
      streaming(),
      [channels = channels_, settings = settings_] { return run_message_poll(channels, settings); },
      "channel message poll");
}

}  // namespace tarquen::channel_manager

#pragma once
// A stand-in for the broker's WebSocket consumer endpoint on 127.0.0.1: TLS with the test CA (or plain
// ws), one thread of its own. It records every connection's upgrade request, sends envelopes the way the
// broker does, collects what the agent writes, and can misbehave: ignore pings, close, or reset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace tarquen::test {

struct BrokerConnectionRecord {
  std::string target;     // path and query of the upgrade request, as sent
  http::Headers headers;  // of the upgrade request, as sent
  bool open = true;
  // On a connection that reads nothing (set_answer_pings(false)): the raw bytes the agent sent after the
  // handshake. Each empty client Ping is 6 bytes (header and mask).
  std::size_t silent_bytes = 0;
};

struct BrokerFrame {
  std::size_t connection = 0;  // index into connections()
  std::string text;
};

class FakeBroker {
 public:
  enum class Transport { Tls, Plain };

  // Port 0 picks a free port; a whole-agent run needs the one compiled into the agent.
  explicit FakeBroker(Transport transport = Transport::Tls, std::uint16_t port = 0);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // "wss://127.0.0.1:{port}" (or "ws://..."): no path, no trailing slash, like the compiled-in address.
  std::string base_url() const;
  std::uint16_t port() const;

  // Connections accepted after this call read nothing as WebSocket frames, so their pings are never
  // answered (a WebSocket server answers every Ping it reads) and what the agent writes is only counted
  // in silent_bytes.
  void set_answer_pings(bool answer);
  // Connections accepted after this call read nothing at all, so the agent's writes pile up until the
  // socket buffers are full.
  void set_stalled(bool stalled);
  // Off: frames the agent writes are shown to the frame observer only, not kept for received(), so a
  // benchmark of large answers does not hold them all.
  void set_keep_frames(bool keep);
  // Connections accepted after this call read below the WebSocket layer, as with set_answer_pings(false),
  // but at most `bytes` every `interval`: a slow peer that still takes something all the time.
  void set_read_pace(std::size_t bytes, std::chrono::milliseconds interval);
  // The same pace, but reading WebSocket frames as read_loop does: frames are kept (or observed) and
  // Pings answered, as over a slow uplink.
  void set_frame_pace(std::size_t bytes, std::chrono::milliseconds interval);

  // Upgrade requests accepted so far, oldest first.
  std::vector<BrokerConnectionRecord> connections() const;
  std::size_t connection_count() const;
  // Text frames the agent wrote, in arrival order.
  std::vector<BrokerFrame> received() const;
  std::size_t pings_received() const;
  // Pongs read on connections that answer pings.
  std::size_t pongs_received() const;

  // On the newest open connection; false when there is none or the write failed.
  // {"messageId","payload"(Base64 of `advisory`),"properties","publishTime"}.
  bool send_envelope(std::string_view message_id, std::string_view advisory);
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  // One text message written as the given frames, in order (the last one final).
  bool send_fragmented(std::vector<std::string> frames);
  // `count` Pings with empty payloads, back to back.
  bool send_pings(std::size_t count);
  // Starts the closing handshake with code 1000.
  bool close_newest();
  // Drops the TCP connection without a closing handshake.
  bool reset_newest();

  // -- Pulsar producer endpoint -----------------------------------------------------------------------
  // Connections accepted after this call whose upgrade path equals `path` (for instance "/vantrel-upstream")
  // act as the broker's producer endpoint: each text frame {"payload","properties","context"} they receive
  // is recorded as usual and answered with {"result":"ok","messageId","context"}.
  void set_producer_path(std::string path);
  // On the connection with this index (into connections()); false when it is closed or the write failed.
  // `before_write`, when given, is called on the broker's thread just before the frame is written.
  bool send_text_to(std::size_t connection, std::string text, std::function<void()> before_write = {});
  bool close_connection(std::size_t connection);
  bool reset_connection(std::size_t connection);
  // Called on the broker's thread with each text frame the agent writes, as it is recorded.
  void set_frame_observer(std::function<void(std::size_t connection, const std::string& text)> observer);
  // The index of the newest connection whose upgrade path starts with `prefix`, once one exists.
  std::optional<std::size_t> newest_with_path(std::string_view prefix) const;

  // Polls `condition` until it holds or `bound` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// {"messageId","payload","properties","publishTime"} with `payload` as given (possibly malformed).
std::string broker_envelope(std::string_view message_id, std::string_view payload);

}  // namespace tarquen::test

#pragma once
// A stand-in for the cloud's program log-channel endpoints on 127.0.0.1: TLS with the test CA (or plain
// ws), one thread of its own. Past the upgrade it reads the agent's frames itself, so it records each
// frame as it was on the wire (opcode, FIN bit, payload), and it can misbehave: stop answering pings,
// send text, binary or close frames, stall, or reset the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarquen::test {

namespace opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace opcode

struct ChannelFrame {
  std::size_t connection = 0;  // index into connections()
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;  // client frames must be
  std::string payload;  // unmasked
};

struct ChannelConnectionRecord {
  std::string target;  // path and query of the upgrade request
  bool open = true;
};

class FakeLogChannel {
 public:
  enum class Transport { Tls, Plain };

  explicit FakeLogChannel(Transport transport = Transport::Tls);
  ~FakeLogChannel();
  FakeLogChannel(const FakeLogChannel&) = delete;
  FakeLogChannel& operator=(const FakeLogChannel&) = delete;

  // "wss://127.0.0.1:{port}{path}" (or "ws://...").
  std::string url(std::string_view path) const;
  std::uint16_t port() const;

  // Whether Pings are answered with a Pong, on every connection from now on (initially true).
  void set_answer_pings(bool answer);
  // Connections accepted after this call get no TLS and no upgrade answer: the opening never ends.
  void set_stall_openings(bool stall);
  // Connections accepted after this call read nothing past the upgrade, so the agent's writes pile up
  // until the socket buffers are full.
  void set_stall_reading(bool stall);

  // Upgraded connections, oldest first.
  std::vector<ChannelConnectionRecord> connections() const;
  std::size_t connection_count() const;
  // TCP connections accepted, upgraded or not.
  std::size_t accepted_count() const;
  // Every frame read, in arrival order.
  std::vector<ChannelFrame> frames() const;
  std::vector<ChannelFrame> frames(std::uint8_t opcode) const;
  // The frames read after the first `first` ones: a reader that keeps up copies only what is new.
  std::vector<ChannelFrame> frames_from(std::size_t first) const;

  // On the newest open connection; false when there is none or the write failed.
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  // A Close frame with code 1000; the TCP connection is closed once the agent's Close comes back.
  bool send_close();
  // Drops the TCP connection without a closing handshake.
  bool reset();
  // Drops the TCP connection with a reset (RST, no FIN): the agent's next write on it fails at once,
  // whereas after a plain close a write may still go into a socket that nobody reads.
  bool abort();

  // Polls `condition` until it holds or `bound` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarquen::test

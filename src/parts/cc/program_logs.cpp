#include "parts/cc/program_logs.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/cc/log_message.hpp"
#include "parts/cc/log_sending.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using channel_manager::SharedChannelManager;
using parts::program_logs::LogPositions;
using platform::docker::DockerClient;
using platform::docker::DockerError;
using platform::docker::DockerResult;
using platform::docker::LogOutput;

// The instants a stored position may name: the years -262144 to 262143, in seconds since the epoch.
constexpr std::int64_t kEarliestPositionSecond = -8334632937600;
constexpr std::int64_t kLatestPositionSecond = 8210298412799;

// A Docker request that is not answered within `limit` fails with a time-out; the request is cancelled.
template <class T>
asio::awaitable<DockerResult<T>> bounded(asio::awaitable<DockerResult<T>> request, Clock::duration limit) {
  auto answered = co_await platform::with_timeout(std::move(request), limit);
  if (!answered) {
    co_return DockerError::io(std::make_error_code(std::errc::timed_out),
                              "The Docker Engine did not answer in time");
  }
  co_return std::move(*answered);
}

bool is_running(const nlohmann::json& inspected) {
  if (!inspected.is_object()) return false;
  const auto state = inspected.find("State");
  if (state == inspected.end() || !state->is_object()) return false;
  const auto running = state->find("Running");
  return running != state->end() && running->is_boolean() && running->get<bool>();
}

// The newest instant among some lines, and how many of them are of that instant. The engine gives one
// instant to several lines: every 16 KiB piece of a longer line bears the time of its first piece, and
// lines of standard output and standard error can meet on a coarse clock.
struct NewestLines {
  platform::Timestamp instant;
  std::size_t count = 0;  // none counted yet while 0

  void add(const NewestLines& more) {
    if (more.count == 0) return;
    if (count == 0 || more.instant > instant) {
      *this = more;
    } else if (more.instant == instant) {
      count += more.count;
    }
  }
};

// Where a restarted stream takes up again: only lines strictly later than the stored position go on.
struct Resume {
  // Set when a position is stored; an empty instant (a position that is no usable number) lets no line
  // through, since none can be compared with it.
  std::optional<std::optional<platform::Timestamp>> after;
  // Set when `after` is the newest instant a channel has taken lines of: the lines of that instant still
  // to be passed over, as the channel has them, before the others of that instant go on.
  std::optional<std::size_t> taken_at_after;

  // A stream opened again within one tailer goes on after the newest lines a channel has taken from it,
  // which are later than the stored position unless another writer moved it on: the last minute is not
  // sent again. A batch that did not go out may have cut the lines of that instant in two; the engine
  // gives them in the same order every time, so the first ones are those the channel took.
  void after_handed_over(const NewestLines& handed_over) {
    if (handed_over.count == 0) return;
    if (after && *after && **after > handed_over.instant) return;
    after.emplace(handed_over.instant);
    taken_at_after = handed_over.count;
  }

  bool lets_through(const platform::Timestamp& line_time) {
    if (!after) return true;
    if (!*after) return false;
    if (line_time != **after) return line_time > **after;
    if (!taken_at_after) return false;
    if (*taken_at_after == 0) return true;
    --*taken_at_after;
    return false;
  }
};

// How a stream run ended.
enum class RunEnd {
  ContainerStopped,  // the stream ended and its last batch went out
  StreamFailed,      // the engine's stream failed (StreamRun::failure says how)
  BatchNotSent,      // a batch did not go out: its lines must come again before any later line
};

// One (re)start and the stream that follows it, until the stream fails, a batch does not go out, or the
// stream ends because the container stopped; what is left of the batch goes out when the stream ends.
class StreamRun {
 public:
  StreamRun(const std::string& program_id, const SharedChannelManager& channel_manager,
            const ProgramLogsSettings& settings, ReopenBackoff& backoff, NewestLines& handed_over)
      : program_id_(program_id),
        channel_manager_(channel_manager),
        settings_(settings),
        backoff_(backoff),
        handed_over_(handed_over) {
    batch_.reserve(settings.batch_limit);
  }

  // A batch that does not go out ends the run, although the stream is well: going on would send later
  // lines and move the position and the handed-over line past the batch's, which would then never be
  // sent. Reopened, the stream takes up again after the last lines handed over, so the engine gives the
  // batch's lines again.
  asio::awaitable<RunEnd> run(platform::docker::LogStream stream, Resume resume) {
    last_flush_ = Clock::now();
    for (;;) {
      const auto deadline = Clock::now() + settings_.flush_interval;
      auto item = co_await stream.next_until(deadline);
      if (!item) {
        if (!item.error().is_timeout()) {
          failure_ = std::move(item.error());
          co_return RunEnd::StreamFailed;
        }
        if (!co_await flush_if_any()) co_return RunEnd::BatchNotSent;
        continue;
      }
      if (!*item) break;
      if (!co_await handle(std::move(**item), resume)) co_return RunEnd::BatchNotSent;
    }
    if (!co_await flush_if_any()) co_return RunEnd::BatchNotSent;
    co_return RunEnd::ContainerStopped;
  }

  DockerError& failure() { return failure_; }

 private:
  // False when the line made a batch leave and the batch did not go out.
  asio::awaitable<bool> handle(LogOutput frame, Resume& resume) {
    if (frame.kind != LogOutput::Kind::StdOut && frame.kind != LogOutput::Kind::StdErr) co_return true;
    std::string text = platform::to_utf8_lossy(frame.bytes);
    const auto space = text.find(' ');
    if (space == std::string::npos) co_return true;
    std::string time = text.substr(0, space);
    const auto instant = platform::parse_rfc3339(time);
    if (!instant || !resume.lets_through(*instant)) co_return true;
    std::string log = text.substr(space + 1);
    auto payload = create_payload(log, time);
    if (!payload) co_return true;
    batch_.push_back(BatchEntry{payload->dump(), std::move(log), std::move(time)});
    batch_newest_.add({*instant, 1});
    if (batch_.size() >= settings_.batch_limit || Clock::now() - last_flush_ >= settings_.flush_interval) {
      co_return co_await flush();
    }
    co_return true;
  }

  // False when there was a batch and it did not go out.
  asio::awaitable<bool> flush_if_any() {
    if (batch_.empty()) co_return true;
    co_return co_await flush();
  }

  // The batch's position is stored only once the channel has taken the batch: a batch that is dropped
  // (no channel, a failed send, a cancellation or a stream error before it leaves) must be streamed
  // again, by this tailer's next run or by the next tailer, not skipped.
  // The pause paces the batches: one starts at most every send_pause, so a program streams its 100 lines
  // per pause however long the channel takes to accept them. Counted from the end of each send instead, the
  // stream would fall behind a log written at exactly that rate and its backlog would grow without end.
  // Whether the channel took the batch.
  asio::awaitable<bool> flush() {
    const auto started = Clock::now();
    const BatchOutcome outcome = co_await hand_over_batch(program_id_, batch_, channel_manager_);
    if (outcome == BatchOutcome::Sent) {
      store_position(batch_.back().timestamp);
      handed_over_.add(batch_newest_);
      backoff_.reset();
    }
    if (outcome != BatchOutcome::NoChannel) {
      asio::steady_timer pause(co_await asio::this_coro::executor, started + settings_.send_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    batch_.clear();
    batch_newest_ = {};
    last_flush_ = Clock::now();
    co_return outcome == BatchOutcome::Sent;
  }

  // The newest line's time minus 60 seconds, once per batch rather than once per line: every save
  // rewrites the file. A frozen position (refresh_tailing) stays as it is.
  void store_position(std::string_view newest_time) const {
    parts::program_logs::store_log_position_unless_frozen(program_id_, newest_time,
                                                          settings_.log_positions_dir);
  }

  const std::string& program_id_;
  const SharedChannelManager& channel_manager_;
  const ProgramLogsSettings& settings_;
  ReopenBackoff& backoff_;
  NewestLines& handed_over_;
  std::vector<BatchEntry> batch_;
  NewestLines batch_newest_;
  Clock::time_point last_flush_;
  DockerError failure_;
};

// Returns once the container runs (again). The engine restarts a deployed container that exits, after a
// pause of its own; asking it every few seconds keeps a stopped program cheap.
asio::awaitable<void> wait_until_running(DockerClient& docker, const std::string& program_id,
                                         const ProgramLogsSettings& settings) {
  for (;;) {
    co_await platform::sleep_for(settings.container_recheck_interval);
    auto inspected = co_await bounded(docker.inspect_container(program_id), settings.docker_request_timeout);
    if (inspected && is_running(*inspected)) co_return;
  }
}

// Opens the log from the stored position and streams it, again after every failure and whenever the
// container runs again after it stopped, until cancelled.
asio::awaitable<void> process_logs(std::shared_ptr<DockerClient> docker, std::string program_id,
                                   SharedChannelManager channel_manager, ProgramLogsSettings settings) {
  ReopenBackoff backoff(settings.reopen_backoff_first, settings.reopen_backoff_most);
  // Kept in memory only: a tailer that starts afresh goes by the stored position alone.
  NewestLines handed_over;
  for (;;) {
    std::optional<std::string> stored;
    if (auto loaded = LogPositions::load(program_id, settings.log_positions_dir)) {
      const auto it = loaded->last_position.find(program_id);
      if (it != loaded->last_position.end()) stored = it->second.timestamp;
    }
    platform::docker::LogsOptions options;
    options.follow = true;
    options.stdout_stream = true;
    options.stderr_stream = true;
    options.timestamps = true;
    options.since = 0;
    options.tail = std::nullopt;
    Resume resume;
    if (stored) {
      const std::int64_t seconds = parse_position_micros(*stored).value_or(0) / 1'000'000;
      log::debug(kLogTarget, "Backtracking logs for program_id: {} with the position timestamp: {}",
                 program_id, seconds);
      co_await platform::sleep_for(settings.backtrack_pause);
      options.since = backtrack_since(seconds);
      resume.after = position_instant(*stored);
    }
    if (handed_over.count > 0) {
      resume.after_handed_over(handed_over);
      options.since = std::max(options.since, backtrack_since(handed_over.instant.seconds));
    }

    auto stream = co_await bounded(docker->logs(program_id, options), settings.docker_request_timeout);
    if (!stream) {
      log::debug(kLogTarget, "Error fetching logs: {}", stream.error().to_string());
      co_await platform::sleep_for(backoff.next());
      continue;
    }
    StreamRun run(program_id, channel_manager, settings, backoff, handed_over);
    switch (co_await run.run(std::move(*stream), resume)) {
      case RunEnd::ContainerStopped:
        co_await wait_until_running(*docker, program_id, settings);
        continue;
      case RunEnd::StreamFailed:
        log::debug(kLogTarget, "Error fetching logs: {}", run.failure().to_string());
        break;
      case RunEnd::BatchNotSent:
        // Logged where the send failed; a program without a channel is not an error.
        break;
    }
    co_await platform::sleep_for(backoff.next());
  }
}

// Starts a tailer task for each device program that has a container. False, with the reason logged, when
// the containers or the device programs cannot be had.
asio::awaitable<bool> try_start_tailers(const asio::any_io_executor& workers,
                                        const SharedChannelManager& channel_manager,
                                        const platform::WatchReceiver<bool>& shutdown,
                                        const ProgramLogsSettings& settings) {
  deploy::docker::DockerManager docker(platform::docker::shared_client(settings.docker_socket));
  auto containers = co_await bounded(docker.list_containers(), settings.docker_request_timeout);
  if (!containers) {
    log::error(kLogTarget, "Could not list the local containers, so didn't start program logging: {}",
               containers.error().to_string());
    co_return false;
  }
  const api::AgentApi api(http::HttpClient(), settings.load_config(), settings.api);
  const auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(kLogTarget, "Could not get remote state, so didn't start program logging.");
    co_return false;
  }
  for (const auto& program : programs->programs) {
    if (!containers->contains(program.id)) continue;
    platform::spawn_detached(workers, follow_program_logs(program.id, channel_manager, shutdown, settings),
                             "program logs");
  }
  co_return true;
}

// try_start_tailers until it succeeds, on a back-off: a cloud or engine that fails once must not leave
// every program's log silent until the next unrelated refresh.
asio::awaitable<void> start_tailers(asio::any_io_executor workers, SharedChannelManager channel_manager,
                                    const platform::WatchReceiver<bool>& shutdown,
                                    ProgramLogsSettings settings) {
  ReopenBackoff retry(settings.device_programs_retry_first, settings.device_programs_retry_most);
  // The co_await stays out of the loop's condition: GCC 12 built `while (!co_await ...)` here into a frame
  // that was resumed at no suspension point (SIGILL).
  for (;;) {
    const bool started = co_await try_start_tailers(workers, channel_manager, shutdown, settings);
    if (started) co_return;
    co_await platform::sleep_for(retry.next());
  }
}

// Returns when the signal turns true or its sender is gone. Watches a copy of its own: the receiver it
// was made from has not seen the changes it sees.
asio::awaitable<void> shutdown_requested(platform::WatchReceiver<bool> shutdown) {
  for (;;) {
    const bool changed = co_await shutdown.changed();
    if (!changed) co_return;
    if (shutdown.borrow()) {
      log::debug(kLogTarget, "Shutdown signal received for program logs, exiting.");
      co_return;
    }
  }
}

}  // namespace

config::AgentConfig ProgramLogsSettings::load_config() const {
  return config_path.empty() ? config::AgentConfig() : config::AgentConfig(config_path);
}

std::optional<std::int64_t> parse_position_micros(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Accumulated toward the sign's side so that the most negative value parses too.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::optional<platform::Timestamp> position_instant(std::string_view text) {
  const auto micros = parse_position_micros(text);
  if (!micros) return std::nullopt;
  const platform::Timestamp instant = platform::from_unix_micros(*micros);
  if (instant.seconds < kEarliestPositionSecond || instant.seconds > kLatestPositionSecond)
    return std::nullopt;
  return instant;
}

std::int64_t backtrack_since(std::int64_t seconds) {
  constexpr std::int64_t kMinute = 60;
  const std::int64_t earlier = seconds < std::numeric_limits<std::int64_t>::min() + kMinute
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : seconds - kMinute;
  return std::clamp<std::int64_t>(earlier, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::chrono::steady_clock::duration ReopenBackoff::next() {
  const auto wait = next_;
  next_ = std::min(next_ * 2, most_);
  return wait;
}

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager channel_manager,
                                ProgramLogsSettings settings) {
  auto docker = platform::docker::shared_client(settings.docker_socket);
  // The client connects per request; asking the engine's version is the connection attempt.
  if (auto version = co_await bounded(docker->api_version(), settings.docker_request_timeout); !version) {
    log::error(kLogTarget, "Failed to connect to Docker: {}", version.error().to_string());
    co_return;
  }
  auto inspected = co_await bounded(docker->inspect_container(program_id), settings.docker_request_timeout);
  if (!inspected || !is_running(*inspected)) co_return;
  co_await process_logs(std::move(docker), std::move(program_id), std::move(channel_manager),
                        std::move(settings));
}

asio::awaitable<void> follow_program_logs(std::string program_id, SharedChannelManager channel_manager,
                                          platform::WatchReceiver<bool> shutdown,
                                          ProgramLogsSettings settings) {
  auto first = co_await platform::select(
      tail_logs(std::move(program_id), std::move(channel_manager), std::move(settings)), shutdown.changed());
  if (first.index() == 1 && shutdown.borrow()) {
    log::debug(kLogTarget, "Cancellation signal received for program logs.");
  }
}

asio::awaitable<void> start_program_logs(asio::any_io_executor workers, SharedChannelManager channel_manager,
                                         platform::WatchReceiver<bool> shutdown,
                                         ProgramLogsSettings settings) {
  log::info(kLogTarget, "Starting fetching and sending program logs for any active program channels.");
  // The race watches a copy: the tailers' own copies, taken from `shutdown`, must not have seen the change
  // that stops them, even when one is made just as the signal comes.
  auto first = co_await platform::select(start_tailers(workers, channel_manager, shutdown, settings),
                                         shutdown_requested(shutdown));
  if (first.index() == 0) co_await shutdown_requested(shutdown);
  log::info(kLogTarget, "Stopped fetching and sending program logs.");
}

}  // namespace tarquen::parts::cc::program_logs

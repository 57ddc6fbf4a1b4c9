/*
 * Drives DockerClient against a FakeUnixSocket that answers each raw HTTP request through a
 * handler and records it, so tests can check both parsed results and the exact request lines sent.
 * Before its first API call the client sends GET /version and then prefixes its API paths with the
 * negotiated /v<version>. A failed version request is not remembered, and shared_client hands out
 * one client per socket path so that negotiation happens once. Errors come back as DockerError
 * values whose kind and code tell server replies, malformed JSON, stream errors and operating
 * system failures apart.
 */
#include "platform/docker_client.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::platform::docker {
namespace {

using test::run_async;

// The fake engine's reply to /version; only ApiVersion varies between tests.
std::string version_reply(std::string_view version) {
  return test::FakeUnixSocket::reply(200,
                                     fmt::format(R"({{"ApiVersion":"{}","MinAPIVersion":"1.12"}})", version));
}

using test::FakeUnixSocket;

std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(DockerClientVersion, SpeaksTheLowerVersionAndAsksOnce) {
  struct Case {
    const char* engine;
    const char* used;
  };
  // The client uses the lower of the engine's ApiVersion and 1.53: 1.60 and 2.0 both fall back to
  // 1.53, while 1.41 is kept.
  for (const Case c :
       {Case{"1.41", "1.41"}, Case{"1.60", "1.53"}, Case{"1.53", "1.53"}, Case{"2.0", "1.53"}}) {
    test::TempDir temp;
    test::FakeUnixSocket engine(temp / "d.sock", [&](const std::string& request) {
      if (request.starts_with("GET /version ")) return version_reply(c.engine);
      return test::FakeUnixSocket::reply(200, "[]");
    });
    DockerClient client(engine.path().string());
    ASSERT_TRUE(run_async(client.list_containers(true)));
    ASSERT_TRUE(run_async(client.list_containers(false)));
    const auto requests = engine.requests();
    // Two list calls produce only one version request, because the negotiated version is kept on
    // the client.
    ASSERT_EQ(requests.size(), 3u) << c.engine;
    EXPECT_EQ(request_line(requests[0]), "GET /version HTTP/1.1");
    EXPECT_EQ(request_line(requests[1]), fmt::format("GET /v{}/containers/json?all=true HTTP/1.1", c.used));
    EXPECT_EQ(request_line(requests[2]), fmt::format("GET /v{}/containers/json?all=false HTTP/1.1", c.used));
  }
}

TEST(DockerClientErrors, KindsAndTexts) {
  test::TempDir temp;
  // Routes by path: a 404 with a JSON message for container "gone", malformed JSON for the list,
  // and a plain-text 500 for anything else.
  test::FakeUnixSocket engine(temp / "d.sock", [](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.41");
    if (request.find("/containers/gone/") != std::string::npos) {
      return test::FakeUnixSocket::reply(404, R"({"message":"No such container: gone"})");
    }
    if (request.find("/containers/json") != std::string::npos)
      return test::FakeUnixSocket::reply(200, "{oops");
    return test::FakeUnixSocket::reply(500, "plain failure\n");
  });
  DockerClient client(engine.path().string());

  auto missing = run_async(client.start_container("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DockerError::Kind::Server);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "No such container: gone");
  // The message is taken from the JSON body's message field, not from the raw body.
  EXPECT_EQ(missing.error().to_string(), "Docker responded with status code 404: No such container: gone");

  auto plain = run_async(client.stop_container("x"));
  ASSERT_FALSE(plain);
  // A non-JSON error body becomes the message with its trailing newline removed.
  EXPECT_EQ(plain.error().message, "plain failure");

  auto bad_json = run_async(client.list_containers(true));
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), DockerError::Kind::Json);

  EXPECT_EQ(missing.error().code, DockerErrc::Server);
  EXPECT_EQ(bad_json.error().code, DockerErrc::Json);

  // A failure the operating system reports keeps its code, so callers tell causes (a time-out among
  // them) by the code and never by the text.
  DockerClient nowhere((temp / "absent.sock").string());
  auto io = run_async(nowhere.list_containers(true));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), DockerError::Kind::Io);
  // Connecting to a missing socket file keeps the system error, which compares equal to the
  // std::errc value, and the message names the path.
  EXPECT_EQ(io.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(io.error().is_timeout());
  EXPECT_NE(io.error().message.find("absent.sock"), std::string::npos);
}

// The name travels in the query: a name holding "&", "=", "#", "+" or a space must not split or end it.
TEST(DockerClientCreate, TheNameIsPercentEncodedInTheQuery) {
  test::TempDir temp;
  test::FakeUnixSocket engine(temp / "d.sock", [](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.41");
    return test::FakeUnixSocket::reply(201, R"({"Id":"abc","Warnings":[]})");
  });
  DockerClient client(engine.path().string());
  // A space becomes '+' while a literal '+' becomes %2B, so the two stay distinct; '&', '=', '#'
  // and '/' are percent-encoded as well.
  auto id = run_async(client.create_container("a b&c=d#e+f/g", nlohmann::json{{"Image", "x"}}));
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_EQ(*id, "abc");
  EXPECT_EQ(request_line(engine.requests().back()),
            "POST /v1.41/containers/create?name=a+b%26c%3Dd%23e%2Bf%2Fg HTTP/1.1");
}

TEST(DockerClientShared, OneClientPerSocketAsksTheVersionOnce) {
  test::TempDir temp;
  test::FakeUnixSocket engine(temp / "d.sock", [](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.41");
    return test::FakeUnixSocket::reply(200, "[]");
  });
  // Each user fetches the client on its own, as each advisory does.
  for (int user = 0; user < 3; ++user) {
    ASSERT_TRUE(run_async(shared_client(engine.path().string())->list_containers(true)));
  }
  // The same path returns the same pointer, while a different path gets a different client.
  // Fetching that other client sends nothing to this engine, as the total of four requests shows.
  EXPECT_EQ(shared_client(engine.path().string()), shared_client(engine.path().string()));
  EXPECT_NE(shared_client(engine.path().string()), shared_client((temp / "other.sock").string()));
  std::size_t version_requests = 0;
  for (const auto& request : engine.requests())
    version_requests += request.starts_with("GET /version ") ? 1 : 0;
  EXPECT_EQ(version_requests, 1u);
  EXPECT_EQ(engine.requests().size(), 4u);
}

TEST(DockerClientVersion, AFailedVersionRequestIsAskedAgain) {
  test::TempDir temp;
  std::atomic<int> version_requests{0};
  test::FakeUnixSocket engine(temp / "d.sock", [&](const std::string& request) {
    if (request.starts_with("GET /version ")) {
      // Only the first version request fails. The second call asks again and gets 1.41, so a
      // failure is never cached as the negotiated version.
      return ++version_requests == 1 ? test::FakeUnixSocket::reply(500, "busy") : version_reply("1.41");
    }
    return test::FakeUnixSocket::reply(200, "[]");
  });
  DockerClient client(engine.path().string());
  auto first = run_async(client.list_containers(true));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, 500);
  EXPECT_TRUE(run_async(client.list_containers(true)));
  EXPECT_EQ(version_requests, 2);
}

TEST(DockerClientList, ReadsEntriesAndToleratesAbsentFields) {
  test::TempDir temp;
  test::FakeUnixSocket engine(temp / "d.sock", [](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.41");
    // The second entry has null Names and Labels and no State at all. The list still parses,
    // leaving those optional fields empty.
    return test::FakeUnixSocket::reply(
        200, R"([{"Id":"a1","Names":["/app","/alias"],"Image":"img","Created":1700000000,"State":"running",
                  "Status":"Up","Labels":{"kvl.app.appName":"App"},"Ports":[]},
                 {"Id":"b2","Names":null,"Labels":null}])");
  });
  DockerClient client(engine.path().string());
  auto listed = run_async(client.list_containers(true));
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].names, (std::vector<std::string>{"/app", "/alias"}));
  EXPECT_EQ((*listed)[0].created, 1700000000);
  EXPECT_EQ((*listed)[0].state, "running");
  EXPECT_EQ((*listed)[0].labels.at("kvl.app.appName"), "App");
  EXPECT_FALSE((*listed)[1].names);
  EXPECT_FALSE((*listed)[1].state);
}

TEST(DockerClientLogs, FramesSplitAcrossChunksAndTheRawTtyStream) {
  // log_frame takes a stream number, and 1 and 2 come out as StdOut and StdErr in the expected
  // result. The final empty frame must yield an empty entry rather than end the stream.
  const std::string frames = FakeUnixSocket::log_frame(1, "hello\n") +
                             FakeUnixSocket::log_frame(2, "oops\n") + FakeUnixSocket::log_frame(1, "");
  test::TempDir temp;
  test::FakeUnixSocket engine(temp / "d.sock", [&](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.45");
    if (request.find("/containers/tty/") != std::string::npos) {
      // The raw-stream content type has no framing, so its bytes come back as Console entries in
      // whatever pieces arrive; the test therefore joins them before comparing.
      return FakeUnixSocket::chunked({"raw bytes", " more"}, "application/vnd.docker.raw-stream");
    }
    // Cut inside the first header and inside the second payload.
    return FakeUnixSocket::chunked({frames.substr(0, 3), frames.substr(3, 14), frames.substr(17)},
                                   "application/vnd.docker.multiplexed-stream");
  });
  DockerClient client(engine.path().string());
  const auto collect = [&](std::string name) {
    return run_async([&]() -> boost::asio::awaitable<std::vector<LogOutput>> {
      std::vector<LogOutput> out;
      auto stream = co_await client.logs(name, LogsOptions{.follow = true, .timestamps = true, .since = 5});
      EXPECT_TRUE(stream);
      // next() yields an error, an empty value at the end of the stream, or the next entry; the
      // loop stops on the first two.
      while (stream) {
        auto next = co_await stream->next();
        EXPECT_TRUE(next) << next.error().debug();
        if (!next || !*next) break;
        out.push_back(std::move(**next));
      }
      co_return out;
    }());
  };
  EXPECT_EQ(collect("app"), (std::vector<LogOutput>{{LogOutput::Kind::StdOut, "hello\n"},
                                                    {LogOutput::Kind::StdErr, "oops\n"},
                                                    {LogOutput::Kind::StdOut, ""}}));
  std::string console;
  for (const auto& entry : collect("tty")) {
    EXPECT_EQ(entry.kind, LogOutput::Kind::Console);
    console += entry.bytes;
  }
  EXPECT_EQ(console, "raw bytes more");
  // requests()[1] is the first logs request, sent after the version request. follow, timestamps
  // and since map into the query, and stdout, stderr and tail=all are added as well.
  EXPECT_EQ(
      request_line(engine.requests()[1]),
      "GET /v1.45/containers/app/logs?follow=true&stdout=true&stderr=true&since=5&timestamps=true&tail=all "
      "HTTP/1.1");
}

TEST(DockerClientImages, ProgressErrorsAndTheAuthHeader) {
  test::TempDir temp;
  test::FakeUnixSocket engine(temp / "d.sock", [](const std::string& request) {
    if (request.starts_with("GET /version ")) return version_reply("1.41");
    if (request.find("fromImage=good") != std::string::npos) {
      // The second progress object is split mid-key across chunks, so the client must join chunks
      // before parsing each CRLF-ended object.
      return FakeUnixSocket::chunked({"{\"status\":\"Pulling\"}\r\n{\"stat", "us\":\"Done\"}\r\n"},
                                     "application/json");
    }
    return FakeUnixSocket::chunked(
        {"{\"status\":\"Pulling\"}\r\n",
         "{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied: no\"}\r\n"},
        "application/json");
  });
  DockerClient client(engine.path().string());
  DockerCredentials credentials;
  credentials.username = "user";
  credentials.password = "pw-secret";
  credentials.serveraddress = "reg:5000";

  EXPECT_TRUE(run_async(client.create_image_to_end("good", credentials)));
  auto failed = run_async(client.create_image_to_end("reg:5000/bad:1", credentials));
  ASSERT_FALSE(failed);
  // An "error" field in a progress line fails the pull as a Stream error carrying that field's
  // text, and debug() must not include the password.
  EXPECT_EQ(failed.error().kind(), DockerError::Kind::Stream);
  EXPECT_EQ(failed.error().message, "denied: no");
  EXPECT_EQ(failed.error().debug().find("pw-secret"), std::string::npos);

  const auto requests = engine.requests();
  // requests[2] is the failed pull, sent after the version request and the good pull; ':' and '/'
  // in the image name are percent-encoded.
  EXPECT_EQ(request_line(requests[2]), "POST /v1.41/images/create?fromImage=reg%3A5000%2Fbad%3A1 HTTP/1.1");
  // X-Registry-Auth holds the URL-safe base64 of the credentials JSON with its keys in
  // alphabetical order, so the expected header text must match exactly.
  const std::string header =
      "X-Registry-Auth: " +
      base64::encode_url_safe(R"({"password":"pw-secret","serveraddress":"reg:5000","username":"user"})") +
      "\r\n";
  EXPECT_NE(requests[2].find(header), std::string::npos) << requests[2];
}

}  // namespace
}  // namespace tarquen::platform::docker

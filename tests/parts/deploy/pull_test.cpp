/*
 * Tests how an image pull is built and judged. It covers the X-Registry-Auth header made from
 * registry credentials, the raw HTTP request bytes, the decoding of chunked bodies, and how the
 * engine's reply becomes success or a typed DockerError. It also runs the whole exchange over a
 * fake Unix socket. The table tests feed bytes straight to the decoders. The last three tests go
 * through DockerClient, so the version probe always comes first and the pull is the second request
 * the engine sees. LogCapture checks which INFO and ERROR lines each path writes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parts/deploy/docker.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::deploy::docker {
namespace {

using platform::base64::encode_url_safe;
using platform::docker::decode_chunked_response;
using platform::docker::read_whole_reply;
using platform::docker::registry_auth_pull_request;

using test::run_async;

// Fills only the four fields most cases need. Email and the two tokens stay absent, and absent
// fields become no JSON member at all.
RegistryCredentials creds(std::optional<std::string> username, std::optional<std::string> password,
                          std::optional<std::string> auth = std::nullopt,
                          std::optional<std::string> serveraddress = std::nullopt) {
  RegistryCredentials c;
  c.username = std::move(username);
  c.password = std::move(password);
  c.auth = std::move(auth);
  c.serveraddress = std::move(serveraddress);
  return c;
}

TEST(RegistryAuthHeader, SortedCompactJsonInUrlSafeBase64WithTheAuthRule) {
  RegistryCredentials everything = creds("u", "p", "YXV0aA==", "reg:5000");
  everything.email = "e@x";
  everything.identitytoken = "i";
  everything.registrytoken = "r";
  struct Case {
    const char* name;
    RegistryCredentials credentials;
    const char* json;
  };
  // Expected JSON is compact, with keys in byte order. auth is a member only when username or
  // password is absent, so credentials holding both drop the auth they carry. Quotes, backslashes
  // and newlines are escaped the JSON way.
  const Case cases[] = {
      {"nothing", RegistryCredentials{}, "{}"},
      {"both present: auth never sent", creds("u", "p", "YXV0aA=="), R"({"password":"p","username":"u"})"},
      {"password absent: auth sent", creds("u", std::nullopt, "YXV0aA=="),
       R"({"auth":"YXV0aA==","username":"u"})"},
      {"username absent: auth sent", creds(std::nullopt, "p", "a"), R"({"auth":"a","password":"p"})"},
      {"empty username is a member", creds("", "p"), R"({"password":"p","username":""})"},
      {"every field, byte order", everything,
       R"({"email":"e@x","identitytoken":"i","password":"p","registrytoken":"r","serveraddress":"reg:5000","username":"u"})"},
      {"escapes", creds("a\"b", "\\\n"), R"({"password":"\\\n","username":"a\"b"})"},
  };
  for (const auto& c : cases) {
    auto header = registry_auth_header(c.credentials);
    ASSERT_TRUE(header) << c.name;
    // The header is the URL-safe Base64 of that exact text, so any change in key order, spacing or
    // escaping changes the bytes.
    EXPECT_EQ(*header, encode_url_safe(c.json)) << c.name;
  }
  // Empty credentials still give a header, the same one as the "nothing" case. The socket test
  // later expects it in the pull request.
  EXPECT_EQ(*registry_auth_header(RegistryCredentials{}), "e30=");
  // Characters whose standard Base64 holds "+" or "/": the header must use "-" and "_" instead.
  const auto url_safe = *registry_auth_header(creds("u", "~?~?~?"));
  EXPECT_EQ(url_safe, "eyJwYXNzd29yZCI6In4_fj9-PyIsInVzZXJuYW1lIjoidSJ9");
  // A password that is not valid UTF-8 yields an error instead of a header.
  EXPECT_FALSE(registry_auth_header(creds("u", "\xff")));
}

TEST(RegistryAuthHeader, InsertStringAddsOnlyPresentTexts) {
  nlohmann::json object = nlohmann::json::object();
  insert_string(object, "a", std::nullopt);
  insert_string(object, "b", std::string());
  // An absent value adds no member, but an empty string does. The same rule keeps the empty
  // username as a member in the table above.
  EXPECT_EQ(object.dump(), R"({"b":""})");
}

TEST(PullRequest, BytesFollowTheTemplateWithTheNegotiatedVersion) {
  // The image reference is form-encoded into fromImage, so ':' and '/' become %3A and %2F. The
  // path carries the negotiated API version, and the request has no body.
  EXPECT_EQ(registry_auth_pull_request("127.0.0.1:5443/team/app:1.0", "e30=", ApiVersion{1, 41}),
            "POST /v1.41/images/create?fromImage=127.0.0.1%3A5443%2Fteam%2Fapp%3A1.0 HTTP/1.1\r\n"
            "Host: docker\r\nUser-Agent: tarquen-agent\r\nX-Registry-Auth: e30=\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A space becomes '+'. The characters '*', '-', '.' and '_' are kept, while '~', '@' and '+' are
  // percent-encoded.
  EXPECT_EQ(platform::form_urlencode("a b*-._~@+"), "a+b*-._%7E%40%2B");
}

TEST(DecodeChunkedResponse, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> decoded;  // nullopt: failure with `error`
    const char* error;
  };
  // Twenty-six bytes, the length that hex size "1a" in the first case asks for. The other
  // successes show more rules: an extension after ';', trailers and bytes after the zero chunk are
  // ignored. A leading '+' and spaces around the size are accepted (" A " is 10). The line end
  // after a chunk's data may be missing.
  const std::string data26(26, 'x');
  // Failures come in three kinds. A body without a zero-size last chunk, or without a line end
  // after the size, is an invalid response. A size that is not hex, is empty, is negative or has
  // more than sixteen hex digits is an invalid size. A size larger than the bytes left is too
  // long, even near the 64-bit maximum. So "6" over "abc\r\n" fails as too long, while "5" fits
  // and then lacks the last chunk.
  const Case cases[] = {
      {"1a;name=value\r\n" + data26 + "\r\n0\r\n\r\n", data26, ""},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\ntrailer: x\r\n\r\nignored", "abcde", ""},
      {"+3\r\nabc0\r\n", "abc", ""},  // the data's closing line end is optional
      {" A \r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"3\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunked response"},
      {"3\r\nabc", std::nullopt, "Docker returned an invalid chunked response"},
      {"", std::nullopt, "Docker returned an invalid chunked response"},
      {"3abc", std::nullopt, "Docker returned an invalid chunked response"},
      {"zz\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {";ext\r\n\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"-1\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"10000000000000000\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"ffffffffffffffff\r\nabc\r\n0\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"fffffffffffffffe\r\nabc\r\n0\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"6\r\nabc\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"5\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunked response"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_chunked_response(c.body);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.body;
      // Every decoding failure has the Io kind; only the message tells them apart.
      EXPECT_EQ(decoded.error().kind(), DockerError::Kind::Io);
      EXPECT_EQ(decoded.error().message, c.error) << c.body;
    }
  }
}

// The engine's whole answer as bytes, read and then judged as the pull does.
DockerResult<void> handle_pull_bytes(std::string_view image_reference, std::string_view bytes) {
  auto reply = read_whole_reply(bytes);
  // A reply that cannot be read returns here, before handle_pull_response runs, which is why those
  // table rows expect no log at all.
  if (!reply) return reply.error();
  return handle_pull_response(image_reference, *reply);
}

TEST(HandlePullResponse, Table) {
  struct Case {
    const char* name;
    std::string response;
    std::optional<DockerError> error;  // nullopt: success
    const char* log_line;
  };
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // Each body line is judged alone, and lines may end in "\n" only. Lines that are not JSON or are
  // blank are skipped, and the first error object decides. errorDetail.message wins over error
  // only when it is a string. A non-2xx status becomes a Server error that keeps the raw body. A
  // broken head or broken chunking fails earlier as Io, whatever the status. The Transfer-Encoding
  // value is matched without regard to case.
  const Case cases[] = {
      {"progress only", ok_head + "{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n", std::nullopt,
       "INFO: Successfully pulled image: img:1\n"},
      {"chunked in any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n4\r\n{}\r\n\r\n17\r\n{\"error\":\"denied "
       "here\"}\r\n0\r\n\r\n",
       DockerError::stream("denied here"), "ERROR: Failed to pull image: img:1. denied here\n"},
      {"errorDetail message wins",
       ok_head +
           "not json\r\n\r\n   \r\n{\"error\":\"short\",\"errorDetail\":{\"message\":\"long text\"}}\r\n"
           "{\"error\":\"later\"}\r\n",
       DockerError::stream("long text"), "ERROR: Failed to pull image: img:1. long text\n"},
      {"error when errorDetail has no text", ok_head + "{\"errorDetail\":{\"message\":5},\"error\":\"e\"}\n",
       DockerError::stream("e"), "ERROR: Failed to pull image: img:1. e\n"},
      {"server error keeps the body",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 27\r\n\r\n{\"message\":\"no such image\"}",
       DockerError::server(404, "{\"message\":\"no such image\"}"),
       "ERROR: Failed to pull image: img:1. Server responded with status code 404: {\"message\":\"no such "
       "image\"}\n"},
      {"bad chunking beats the status", "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       DockerError::io("Docker returned an invalid chunk size"), nullptr},
      {"no blank line", "HTTP/1.1 200 OK\r\n", DockerError::io("Docker returned an invalid HTTP response"),
       nullptr},
      {"too short", "\r\n", DockerError::io("Docker returned an invalid HTTP response"), nullptr},
      {"single-word status line", "HTTP/1.1\r\n\r\n",
       DockerError::io("Docker returned an invalid HTTP status"), nullptr},
      {"status too large", "HTTP/1.1 70000 X\r\n\r\n",
       DockerError::io("Docker returned an invalid HTTP status"), nullptr},
      {"empty head", "\r\n\r\n", DockerError::io("Docker returned an invalid HTTP status"), nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps each case's log apart, so the empty-log check sees only this
    // case.
    test::LogCapture capture;
    auto result = handle_pull_bytes("img:1", c.response);
    const std::string logged = capture.text();
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().debug();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), c.error->kind()) << c.name;
      EXPECT_EQ(result.error().status, c.error->status) << c.name;
      EXPECT_EQ(result.error().message, c.error->message) << c.name;
    }
    // Success and judged failures each log a line naming the image; read failures must log
    // nothing.
    if (c.log_line) {
      EXPECT_NE(logged.find(c.log_line), std::string::npos) << c.name << ": " << logged;
    } else {
      EXPECT_EQ(logged, "") << c.name;
    }
  }
}

// The whole road on a fake engine socket: version negotiation, the exact request bytes, the answer.
TEST(PullImageReference, CredentialsTakeTheSocketRoadWithTheNegotiatedVersion) {
  test::TempDir temp;
  // The fake answers the version probe with API 1.41. Anything else gets a chunked body with one
  // progress line of hex 14, that is 20 bytes.
  test::FakeUnixSocket engine(temp / "docker.sock", [](const std::string& request) {
    if (request.starts_with("GET /version "))
      return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
           "14\r\n{\"status\":\"pulled\"}\n\r\n0\r\n\r\n";
  });
  auto client = std::make_shared<DockerClient>(engine.path().string());
  DockerManager manager(client);
  RegistryCredentials credentials;  // all seven absent: still the socket road
  test::LogCapture capture;
  auto pulled = run_async(manager.pull_image_reference("127.0.0.1:5443/busybox:1", credentials));
  const std::string logged = capture.text();
  ASSERT_TRUE(pulled) << pulled.error().debug();
  const auto requests = engine.requests();
  // Exactly two requests: the version probe, then the pull. The pull's bytes must match the
  // template with the empty-credentials header and version 1.41.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], registry_auth_pull_request("127.0.0.1:5443/busybox:1", "e30=", ApiVersion{1, 41}));
  EXPECT_NE(logged.find("INFO: Attempting to pull image: 127.0.0.1:5443/busybox:1\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("INFO: Successfully pulled image: 127.0.0.1:5443/busybox:1\n"), std::string::npos)
      << logged;
}

TEST(PullImageReference, ConnectFailureIsAnIoErrorWithoutALogLine) {
  test::TempDir temp;
  test::LogCapture capture;
  // Nothing listens at this path, so the connect itself fails with ENOENT before any request is
  // sent.
  auto client = std::make_shared<DockerClient>((temp / "absent.sock").string());
  auto pulled = run_async(pull_image_reference_with_registry_auth(client, "img:1", creds("u", "secret-pw")));
  const std::string logged = capture.text();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), DockerError::Kind::Io);
  EXPECT_EQ(pulled.error().code, std::errc::no_such_file_or_directory) << pulled.error().debug();
  // The password must not appear anywhere in the error's text.
  EXPECT_EQ(pulled.error().to_string().find("secret-pw"), std::string::npos);
  // A connect failure writes no "Failed to pull" line.
  EXPECT_EQ(logged.find("Failed"), std::string::npos) << logged;
}

// The attempt is logged before anything can fail, the engine's version request included, on both roads.
TEST(PullImageReference, AttemptIsLoggedEvenWhenTheVersionRequestFails) {
  test::TempDir temp;
  // Every request, the version probe included, gets a 500, so the pull fails at negotiation with a
  // Server error.
  test::FakeUnixSocket engine(temp / "docker.sock", [](const std::string&) {
    return test::FakeUnixSocket::reply(500, R"({"message":"engine is down"})");
  });
  DockerManager manager(std::make_shared<DockerClient>(engine.path().string()));
  // Runs the credentialed road and the anonymous road, where credentials stay nullopt, against the
  // same failing engine.
  for (const bool with_credentials : {true, false}) {
    SCOPED_TRACE(with_credentials ? "with credentials" : "anonymous");
    std::optional<RegistryCredentials> credentials;
    if (with_credentials) credentials = creds("u", "p");
    test::LogCapture capture;
    auto pulled = run_async(manager.pull_image_reference("127.0.0.1:5443/busybox:1", credentials));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind(), DockerError::Kind::Server);
    EXPECT_EQ(pulled.error().status, 500);
    // The attempt line appears exactly once per pull, although the pull fails before any image
    // request is sent.
    EXPECT_EQ(capture.count("INFO: Attempting to pull image: 127.0.0.1:5443/busybox:1\n"), 1u)
        << capture.text();
  }
}

}  // namespace
}  // namespace tarquen::parts::deploy::docker

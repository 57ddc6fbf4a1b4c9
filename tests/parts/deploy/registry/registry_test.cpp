/*
 * Tests how an external image source's provider and credentials become registry credentials for a
 * pull. Custom, Docker Hub and Azure sources are mapped locally. Amazon ECR sources are validated
 * first; a signed GetAuthorizationToken call then goes to a FakeCloud loopback server given
 * through EcrOptions, and the returned token is decoded into username and password. The tables
 * check exact error texts and that validation failures send no request. They also check that the
 * SigV4 signature can be recomputed from what was received, and that the secret key never shows up
 * in headers or errors.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parts/deploy/registry/ecr.hpp"
#include "parts/deploy/registry/registry.hpp"
#include "platform/aws_sigv4.hpp"
#include "platform/base64.hpp"
#include "support/fake_cloud.hpp"

namespace tarquen::parts::deploy::registry {
namespace {

using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;
using platform::base64::encode;
using test::run_async;

// Repository, tag and full reference stay fixed; only provider, credentials and host vary. The
// default host keeps its trailing slash.
ExternalContainerImageSource source(std::string provider,
                                    std::optional<ExternalContainerImageCredentials> creds,
                                    std::string host = "reg.example:5000/") {
  return ExternalContainerImageSource{std::move(provider),      std::move(host), "team/app", "1",
                                      "reg.example/team/app:1", std::move(creds)};
}

ExternalContainerImageCredentials user_token(std::optional<std::string> user,
                                             std::optional<std::string> token) {
  ExternalContainerImageCredentials c;
  c.username = std::move(user);
  c.access_token = std::move(token);
  return c;
}

ExternalContainerImageCredentials azure_creds(std::optional<std::string> id,
                                              std::optional<std::string> secret) {
  ExternalContainerImageCredentials c;
  c.client_id = std::move(id);
  c.client_secret = std::move(secret);
  return c;
}

ExternalContainerImageCredentials ecr_creds(std::optional<std::string> account = "123456789012",
                                            std::optional<std::string> region = "eu-west-1",
                                            std::optional<std::string> key = "AKIDTEST",
                                            std::optional<std::string> secret = "secret/KEY+value") {
  ExternalContainerImageCredentials c;
  c.aws_account_id = std::move(account);
  c.region = std::move(region);
  c.aws_access_key_id = std::move(key);
  c.aws_secret_access_key = std::move(secret);
  return c;
}

// The four fields the providers fill, in the order username, password, auth, serveraddress.
RegistryCredentials expected(std::optional<std::string> user, std::optional<std::string> password,
                             std::optional<std::string> auth, std::optional<std::string> server) {
  RegistryCredentials c;
  c.username = std::move(user);
  c.password = std::move(password);
  c.auth = std::move(auth);
  c.serveraddress = std::move(server);
  return c;
}

TEST(RegistryCredentialProviders, OutcomesWithoutAnyNetworkCall) {
  test::FakeCloud ecr;  // must see no request at all
  struct Case {
    const char* name;
    ExternalContainerImageSource source;
    // An outer nullopt means an error is expected. An inner nullopt means success with no
    // credentials, that is, an anonymous pull.
    std::optional<std::optional<RegistryCredentials>> credentials;  // outer nullopt: error
    const char* error;
  };
  // Provider names match exactly, so "Docker-Hub" is unsupported while "docker-hub" works. An
  // empty string counts as missing. For custom and Docker Hub, auth is the Base64 of "user:token"
  // with the token kept whole. Azure sends client id and secret but no auth. ECR fields are
  // checked in the order account, region, key, secret, and the first missing one is named. A
  // region outside lower-case letters, digits and '-' is rejected before any request.
  const Case cases[] = {
      {"unknown provider", source("Docker-Hub", user_token("u", "t")), std::nullopt,
       "Unsupported external container image provider 'Docker-Hub'."},
      {"custom without credentials", source("custom", std::nullopt), std::optional<RegistryCredentials>{},
       ""},
      {"custom without token", source("custom", user_token("u", std::nullopt)), std::nullopt,
       "imageSource.credentials.accessToken is required."},
      {"custom with an empty user", source("custom", user_token("", "t")), std::nullopt,
       "imageSource.credentials.username is required."},
      {"custom keeps the host as given", source("custom", user_token("u", "t:x")),
       expected("u", "t:x", encode("u:t:x"), "reg.example:5000/"), ""},
      {"docker-hub uses the index address", source("docker-hub", user_token("u", "t")),
       expected("u", "t", encode("u:t"), std::string(kDockerHubIndexAddress)), ""},
      {"azure without credentials", source("azure-container-registry", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Azure Container Registry."},
      {"azure without secret", source("azure-container-registry", azure_creds("id", "")), std::nullopt,
       "imageSource.credentials.clientSecret is required."},
      {"azure sends no auth", source("azure-container-registry", azure_creds("id", "sec")),
       expected("id", "sec", std::nullopt, "reg.example:5000/"), ""},
      {"ecr without credentials", source("amazon-ecr", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Amazon ECR."},
      {"ecr: first missing field in order", source("amazon-ecr", ecr_creds("", std::nullopt)), std::nullopt,
       "imageSource.credentials.awsAccountId is required."},
      {"ecr: secret missing", source("amazon-ecr", ecr_creds("1", "eu-west-1", "AK", std::nullopt)),
       std::nullopt, "imageSource.credentials.awsSecretAccessKey is required."},
      {"ecr: region outside [a-z0-9-]", source("amazon-ecr", ecr_creds("1", "eu-west-1.evil.example/x")),
       std::nullopt, "Could not authenticate with Amazon ECR: invalid region \"eu-west-1.evil.example/x\""},
      {"ecr: upper-case region", source("amazon-ecr", ecr_creds("1", "EU-WEST-1")), std::nullopt,
       "Could not authenticate with Amazon ECR: invalid region \"EU-WEST-1\""},
  };
  for (const auto& c : cases) {
    // Every case, ECR included, points ECR at the fake, and the fake must end the test with no
    // recorded request.
    auto outcome = run_async(external_image_credentials(c.source, EcrOptions{ecr.base_url()}));
    if (c.credentials) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error_message();
      EXPECT_EQ(*outcome, *c.credentials) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error_message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(ecr.requests().empty());
}

TEST(EcrAuthorizationToken, Decoding) {
  struct Case {
    std::string token;
    std::optional<std::pair<std::string, std::string>> decoded;
    const char* error;
  };
  // The token is split at the first colon, so later colons stay in the password. A missing colon,
  // an empty half and invalid UTF-8 each have their own text. Decoding is strict: a length that is
  // not a multiple of four, an inner space, or the URL-safe '_' all count as an invalid token.
  const Case cases[] = {
      {encode("AWS:pass"), std::pair<std::string, std::string>{"AWS", "pass"}, ""},
      {encode("AWS:pa:ss:"), std::pair<std::string, std::string>{"AWS", "pa:ss:"}, ""},
      {encode("AWSpass"), std::nullopt,
       "Amazon ECR authorization token was not in username:password format."},
      {encode("AWS:"), std::nullopt,
       "Amazon ECR authorization token included an empty username or password."},
      {encode(":pass"), std::nullopt,
       "Amazon ECR authorization token included an empty username or password."},
      {encode("AWS:\xff"), std::nullopt, "Amazon ECR authorization token was not valid UTF-8."},
      {"QVdTOnBhc3M", std::nullopt, "Amazon ECR returned an invalid authorization token."},
      {"QVdT OnBhc3M=", std::nullopt, "Amazon ECR returned an invalid authorization token."},
      {"QVdTOnBhc3M_", std::nullopt, "Amazon ECR returned an invalid authorization token."},
  };
  for (const auto& c : cases) {
    auto decoded = ecr::decode_authorization_token(c.token);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.token << ": " << decoded.error_message();
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.token;
      EXPECT_EQ(decoded.error_message(), c.error) << c.token;
    }
  }
}

// The China regions form their own partition, with their own domain; no request is sent here.
TEST(EcrProvider, RegionalEndpointFollowsThePartition) {
  // Regions starting with "cn-" get the ".amazonaws.com.cn" domain; GovCloud regions keep
  // ".amazonaws.com".
  const std::pair<const char*, const char*> cases[] = {
      {"eu-west-1", "https://api.ecr.eu-west-1.amazonaws.com"},
      {"us-gov-west-1", "https://api.ecr.us-gov-west-1.amazonaws.com"},
      {"cn-north-1", "https://api.ecr.cn-north-1.amazonaws.com.cn"},
      {"cn-northwest-1", "https://api.ecr.cn-northwest-1.amazonaws.com.cn"},
  };
  for (const auto& [region, endpoint] : cases) EXPECT_EQ(ecr::regional_endpoint(region), endpoint) << region;
}

TEST(EcrProvider, SignedGetAuthorizationTokenAgainstALoopbackFake) {
  test::FakeCloud ecr;
  const std::string token = encode("AWS:pa:ss");
  // Two authorization entries, the second empty. Only the first is used, and its proxyEndpoint and
  // expiry do not change the result.
  ecr.route("POST", "/",
            test::ScriptedReply::json(200, R"({"authorizationData":[{"authorizationToken":")" + token +
                                               R"(","expiresAt":1.7E9,"proxyEndpoint":"https://x"},{}]})"));
  auto outcome =
      run_async(external_image_credentials(source("amazon-ecr", ecr_creds()), EcrOptions{ecr.base_url()}));
  ASSERT_TRUE(outcome) << outcome.error_message();
  // serveraddress stays the source's host rather than the returned proxyEndpoint, and the token's
  // colons after the first stay in the password.
  EXPECT_EQ(*outcome, expected("AWS", "pa:ss", encode("AWS:pa:ss"), "reg.example:5000/"));

  const auto requests = ecr.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/");
  // The body names only the account id from the credentials.
  EXPECT_EQ(request.body, R"({"registryIds":["123456789012"]})");
  EXPECT_EQ(request.header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(request.header("X-Amz-Target"), "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
  // These four headers are needed to rebuild the signature below.
  ASSERT_TRUE(request.header("X-Amz-Date") && request.header("Authorization") && request.header("Host"));

  // The fake recomputes the signature from what it received, as the service does.
  platform::aws_sigv4::Request received;
  received.method = request.method;
  received.path = request.path();
  received.body = request.body;
  for (const char* name : {"Host", "Content-Type", "X-Amz-Date", "X-Amz-Target"}) {
    received.headers.emplace_back(name, std::string(*request.header(name)));
  }
  const std::string date(*request.header("X-Amz-Date"));
  EXPECT_EQ(*request.header("Authorization"),
            platform::aws_sigv4::authorization(received, {"AKIDTEST", "secret/KEY+value", std::nullopt}, date,
                                               "eu-west-1", "ecr"));
  // The credential scope's date is the first eight characters of X-Amz-Date. The signed headers
  // are listed lower-case and separated by ';'.
  EXPECT_NE(request.header("Authorization")
                ->find("Credential=AKIDTEST/" + date.substr(0, 8) +
                       "/eu-west-1/ecr/aws4_request, "
                       "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "),
            std::string::npos);
  // No header may carry any part of the secret key.
  for (const auto& h : request.headers) EXPECT_EQ(h.value.find("secret/KEY"), std::string::npos) << h.name;
}

TEST(EcrProvider, ServiceFailuresBecomeTheirTexts) {
  struct Case {
    const char* name;
    test::ScriptedReply reply;
    const char* error_prefix;
  };
  // A service error's text carries the HTTP status, reason phrase, __type and message. For a
  // non-JSON body only the fixed prefix is checked. Empty and absent authorizationData share one
  // message.
  const Case cases[] = {
      {"service error",
       test::ScriptedReply::json(
           400,
           R"({"__type":"UnrecognizedClientException","message":"The security token included in the request is invalid."})"),
       "Could not authenticate with Amazon ECR: service error: HTTP 400 Bad Request: "
       "UnrecognizedClientException: "
       "The security token included in the request is invalid."},
      {"not JSON", test::ScriptedReply::text(200, "<html>"), "Could not authenticate with Amazon ECR: "},
      {"no data", test::ScriptedReply::json(200, R"({"authorizationData":[]})"),
       "Amazon ECR did not return authorization data."},
      {"data absent", test::ScriptedReply::json(200, R"({})"),
       "Amazon ECR did not return authorization data."},
      {"no token", test::ScriptedReply::json(200, R"({"authorizationData":[{"proxyEndpoint":"x"}]})"),
       "Amazon ECR authorization data did not include a token."},
      {"bad token", test::ScriptedReply::json(200, R"({"authorizationData":[{"authorizationToken":"!!"}]})"),
       "Amazon ECR returned an invalid authorization token."},
  };
  for (const auto& c : cases) {
    // A new fake per case, so routes and recorded requests never carry over between cases.
    test::FakeCloud ecr;
    ecr.route("POST", "/", c.reply);
    auto outcome =
        run_async(external_image_credentials(source("amazon-ecr", ecr_creds()), EcrOptions{ecr.base_url()}));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error_message().starts_with(c.error_prefix))
        << c.name << ": " << outcome.error_message();
    EXPECT_EQ(outcome.error_message().find("secret/KEY"), std::string::npos);
  }
}

TEST(EcrProvider, TheWholeExchangeIsBoundedByTheDeadline) {
  test::FakeCloud ecr;
  // silence() never answers, so only the 200 ms deadline can end the exchange. The timeout text
  // must appear inside the ECR failure text.
  ecr.route("POST", "/", test::ScriptedReply::silence());
  auto outcome = run_async(external_image_credentials(
      source("amazon-ecr", ecr_creds()), EcrOptions{ecr.base_url(), std::chrono::milliseconds(200)}));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error_message().starts_with("Could not authenticate with Amazon ECR: "))
      << outcome.error_message();
  EXPECT_NE(outcome.error_message().find(http::kTimedOut), std::string::npos) << outcome.error_message();
}

}  // namespace
}  // namespace tarquen::parts::deploy::registry

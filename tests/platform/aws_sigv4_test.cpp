/*
 * Checks the SigV4 signing functions against fixed vectors by building Requests and comparing each
 * step's text byte for byte. The steps chain: the string to sign embeds the SHA-256 of the
 * canonical request, and the Authorization header carries the signature over that string. The full
 * vectors therefore pin the whole path, while the intermediate checks show which step diverged.
 * Every case shares one credential set, timestamp, region and service.
 */
#include "platform/aws_sigv4.hpp"

#include <gtest/gtest.h>

namespace tarquen::platform::aws_sigv4 {
namespace {

// The published AWS SigV4 test suite: credentials, time, region and service shared by every case.
const Credentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr std::string_view kSuiteDate = "20150830T123600Z";

// Host comes first, extra_headers keep their given order and X-Amz-Date always comes last. Path
// and body stay default, which the expected canonical requests show as "/" and as the hash of an
// empty body.
Request suite_request(std::string method, std::vector<std::pair<std::string, std::string>> query,
                      std::vector<std::pair<std::string, std::string>> extra_headers = {}) {
  Request request;
  request.method = std::move(method);
  request.query = std::move(query);
  request.headers = {{"Host", "example.amazonaws.com"}};
  for (auto& h : extra_headers) request.headers.push_back(std::move(h));
  request.headers.emplace_back("X-Amz-Date", std::string(kSuiteDate));
  return request;
}

TEST(AwsSigV4, PublishedSuiteVectors) {
  struct Case {
    const char* name;
    Request request;
    const char* authorization;
  };
  // Each case changes one thing from get-vanilla. post-header-value-case differs from
  // post-header-key-sort only in the case of the value, and its different signature shows that
  // values are signed as given, while names appear lowercased in SignedHeaders.
  const Case cases[] = {
      {"get-vanilla", suite_request("GET", {}),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key", suite_request("GET", {{"Param1", "value1"}}),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla-query", suite_request("POST", {{"Param1", "value1"}}),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort", suite_request("POST", {}, {{"My-Header1", "value1"}}),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;my-header1;x-amz-date, "
       "Signature=c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", suite_request("POST", {}, {{"My-Header1", "VALUE1"}}),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;my-header1;x-amz-date, "
       "Signature=cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorization(c.request, kSuiteCredentials, kSuiteDate, "us-east-1", "service"),
              c.authorization)
        << c.name;
  }
}

TEST(AwsSigV4, PublishedSuiteIntermediateHashes) {
  // The suite's .sts files end in the SHA-256 of the canonical request.
  const auto sorted = suite_request("POST", {}, {{"My-Header1", "value1"}});
  // The string to sign has four lines: the algorithm, the timestamp, the scope ending in
  // aws4_request, and the hex SHA-256 of the canonical request. A wrong last line therefore points
  // back at canonical_request.
  EXPECT_EQ(string_to_sign(kSuiteDate, "us-east-1", "service", canonical_request(sorted)),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "9368318c2967cf6de74404b30c65a91e8f6253e0a8659d6d5319f1a812f87d65");
  const auto query = suite_request("POST", {{"Param1", "value1"}});
  EXPECT_EQ(sha256_hex(canonical_request(query)),
            "9d659678c1756bb3113e2ce898845a0a79dbbc57b740555917687f1b3340fbbd");
}

TEST(AwsSigV4, CanonicalRequestHashesTheBodyAndFoldsHeaderValues) {
  // The IAM ListUsers example of the AWS documentation: a form body and a content type with a parameter.
  Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Host", "iam.amazonaws.com"},
                     {"X-Amz-Date", "20110909T233600Z"}};
  request.body = "Action=ListUsers&Version=2010-05-08";
  EXPECT_EQ(
      canonical_request(request),
      "POST\n/\n\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
      "x-amz-date:20110909T233600Z\n\ncontent-type;host;x-amz-date\n"
      "b6359072c78d70ebee1e81adcbab4f01bf2c23245fa365ef83fe8f1f955085e2");

  // The query is given as b then a, with a space in a value, and the header value has outer and
  // repeated spaces. The expected form sorts the query, encodes the space as %20, and trims and
  // folds "  a   b  " to "a b".
  Request spaced = suite_request("GET", {{"b", "2"}, {"a", "x y"}}, {{"My-Header1", "  a   b  "}});
  EXPECT_EQ(canonical_request(spaced),
            "GET\n/\na=x%20y&b=2\nhost:example.amazonaws.com\nmy-header1:a b\nx-amz-date:20150830T123600Z\n\n"
            "host;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AwsSigV4, SignAddsDateAndAuthorization) {
  // suite_request always appends X-Amz-Date last, so popping it leaves only Host.
  Request request = suite_request("GET", {});
  request.headers.pop_back();  // sign() must supply X-Amz-Date itself
  // 2015-08-30T12:36:00Z
  sign(request, kSuiteCredentials, "us-east-1", "service",
       std::chrono::system_clock::from_time_t(1440938160));
  // Host stays at index 0, and sign appends X-Amz-Date and then Authorization. The request and
  // time equal the get-vanilla case, so the signature must equal that vector's.
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[1], (std::pair<std::string, std::string>{"X-Amz-Date", "20150830T123600Z"}));
  EXPECT_EQ(request.headers[2].first, "Authorization");
  EXPECT_NE(request.headers[2].second.find(
                "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
            std::string::npos);
}

}  // namespace
}  // namespace tarquen::platform::aws_sigv4

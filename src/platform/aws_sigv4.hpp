#pragma once
// AWS Signature Version 4 for requests signed with static access keys (the Amazon ECR call).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarquen::platform::aws_sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // sent and signed as "X-Amz-Security-Token" when present
};

struct Request {
  std::string method;                                        // "POST"
  std::string path = "/";                                    // already percent-encoded, as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, "Host" included
  std::string body;
};

// Lower-case hex of SHA-256.
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);

// "20150830T123600Z", UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// Header names the signature covers, lower case, sorted, joined with ";".
std::string signed_headers(const Request& request);
std::string canonical_request(const Request& request);
// `amz_date_text` is the "YYYYMMDD'T'HHMMSS'Z'" value also sent as X-Amz-Date.
std::string string_to_sign(std::string_view amz_date_text, std::string_view region, std::string_view service,
                           std::string_view canonical);
std::string signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                        std::string_view service);

// The "Authorization" header value for `request`, which must already carry the "X-Amz-Date" header
// (and "X-Amz-Security-Token" when the credentials have one).
std::string authorization(const Request& request, const Credentials& credentials,
                          std::string_view amz_date_text, std::string_view region, std::string_view service);

// Adds X-Amz-Date (and the session token) to `request`, signs it, and adds "Authorization".
void sign(Request& request, const Credentials& credentials, std::string_view region, std::string_view service,
          std::chrono::system_clock::time_point now);

}  // namespace tarquen::platform::aws_sigv4

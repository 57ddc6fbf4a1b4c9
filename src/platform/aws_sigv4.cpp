/*
 * Signs a request with AWS Signature Version 4: sign() adds the X-Amz-Date and security-token
 * headers, then authorization() turns the request into a canonical text, hashes it into a string
 * to sign, and signs that with a key made by chaining HMACs over date, region and service. Because
 * the Authorization header is appended only after the signature is computed, every header present
 * before it is signed, but it is not part of its own signature.
 */
#include "platform/aws_sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/text.hpp"

namespace tarquen::platform::aws_sigv4 {
namespace {

// Two lowercase digits per byte, high nibble first; for example 0xA5 gives "a5". The unsigned char
// keeps both indexes within 0..15.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Trims the value and folds every run of white space into one space, as the canonical form asks.
std::string canonical_value(std::string_view value) {
  // A space is written only before the next visible character, and only if something precedes it,
  // so leading and trailing white space vanish; "  a \t b  " gives "a b".
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Name -> values in their order of appearance, names sorted.
std::vector<std::pair<std::string, std::string>> canonical_headers(const Request& request) {
  // Names are lowercased before matching, so "Host" and "host" merge into one entry whose values
  // are joined by commas in order of appearance; after merging each name is unique.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string key = ascii_lower(name);
    const std::string canon = canonical_value(value);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (it == headers.end()) {
      headers.emplace_back(key, canon);
    } else {
      it->second += "," + canon;
    }
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return headers;
}

// `name` must already be lowercase, since only the stored key is lowered. Returns the first match,
// or an empty string both when absent and when the value is empty.
std::string find_header(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (ascii_lower(key) == name) return value;
  }
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The result is raw digest bytes, not hex: it feeds the next HMAC in the key chain or goes
  // through hex() at the end.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  // Always UTC. The text has the form YYYYMMDDTHHMMSSZ, and its first eight characters are the
  // date that the scope and signing key use.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

std::string signed_headers(const Request& request) {
  std::string out;
  for (const auto& [name, value] : canonical_headers(request)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string canonical_request(const Request& request) {
  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(request.query.size());
  // Names and values are encoded before sorting, so the order follows the encoded bytes, and pairs
  // with equal names sort by value.
  for (const auto& [name, value] : request.query)
    query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [name, value] : query) {
    if (!query_text.empty()) query_text.push_back('&');
    query_text += name + "=" + value;
  }
  std::string headers_text;
  // Each header line ends in a newline, and the format adds one more, so a blank line separates
  // the headers from the signed-header list.
  for (const auto& [name, value] : canonical_headers(request)) headers_text += name + ":" + value + "\n";
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path.empty() ? "/" : request.path,
                     query_text, headers_text, signed_headers(request), sha256_hex(request.body));
}

std::string string_to_sign(std::string_view amz_date_text, std::string_view region, std::string_view service,
                           std::string_view canonical) {
  // The scope line is date/region/service/aws4_request, its date cut from the timestamp.
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date_text,
                     amz_date_text.substr(0, 8), region, service, sha256_hex(canonical));
}

std::string signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                        std::string_view service) {
  // The secret, prefixed with "AWS4", keys the HMAC of the date; each digest then keys the next
  // step.
  const std::string k_date = hmac_sha256(fmt::format("AWS4{}", secret_access_key), date);
  const std::string k_region = hmac_sha256(k_date, region);
  const std::string k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string authorization(const Request& request, const Credentials& credentials,
                          std::string_view amz_date_text, std::string_view region, std::string_view service) {
  const std::string date = std::string(amz_date_text.substr(0, 8));
  const std::string to_sign = string_to_sign(amz_date_text, region, service, canonical_request(request));
  const std::string signature =
      hex(hmac_sha256(signing_key(credentials.secret_access_key, date, region, service), to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                     credentials.access_key_id, date, region, service, signed_headers(request), signature);
}

void sign(Request& request, const Credentials& credentials, std::string_view region, std::string_view service,
          std::chrono::system_clock::time_point now) {
  const std::string date_text = amz_date(now);
  // A caller's own X-Amz-Date, in any case, is kept; re-reading it below makes the signed date
  // match the one sent.
  if (find_header(request, "x-amz-date").empty()) request.headers.emplace_back("X-Amz-Date", date_text);
  if (credentials.session_token)
    request.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  const std::string used_date = find_header(request, "x-amz-date");
  request.headers.emplace_back("Authorization",
                               authorization(request, credentials, used_date, region, service));
}

}  // namespace tarquen::platform::aws_sigv4

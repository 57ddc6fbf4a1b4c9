/*
 * Obtains registry credentials for Amazon ECR. It checks the four required credential fields and
 * the region, signs a GetAuthorizationToken call with Signature Version 4 using the static keys,
 * posts it, and splits the returned token into a user name and password. Transport failures,
 * non-2xx statuses and unreadable replies are wrapped as "Could not authenticate with Amazon ECR:
 * ...". Missing authorization data, a missing token or a bad token each report their own message.
 */
#include "parts/deploy/registry/ecr.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/aws_sigv4.hpp"
#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::deploy::registry::ecr {
namespace {

// The service name in the signature's credential scope.
constexpr std::string_view kService = "ecr";
// Sent as X-Amz-Target, it selects the operation on the JSON 1.1 protocol.
constexpr std::string_view kTarget = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

Error could_not_authenticate(std::string_view why) {
  return make_error(fmt::format("Could not authenticate with Amazon ECR: {}", why));
}

// "host[:port]" of an absolute http(s) address, as the Host header carries it.
std::string authority_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// AWS JSON errors carry "__type" (possibly "prefix#Name") and "message" or "Message".
std::string service_error_text(const http::HttpResponse& reply) {
  const auto body = platform::json::parse_json(reply.body);
  std::string type;
  std::string message;
  if (body && body->is_object()) {
    if (auto it = body->find("__type"); it != body->end() && it->is_string()) type = it->get<std::string>();
    // "Message" is read after "message", so when both are strings the capitalized one wins.
    for (const char* key : {"message", "Message"}) {
      if (auto it = body->find(key); it != body->end() && it->is_string()) message = it->get<std::string>();
    }
  }
  // Only the part after the last '#' is kept, so "prefix#Name" becomes "Name".
  if (const auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  const std::string status = http::status_with_reason(reply.status);
  // The text carries whichever of type and message is non-empty, so a body that is not JSON gives
  // just the status.
  if (type.empty() && message.empty()) return fmt::format("service error: HTTP {}", status);
  if (message.empty()) return fmt::format("service error: HTTP {}: {}", status, type);
  if (type.empty()) return fmt::format("service error: HTTP {}: {}", status, message);
  return fmt::format("service error: HTTP {}: {}: {}", status, type, message);
}

}  // namespace

std::string regional_endpoint(std::string_view region) {
  const std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://api.ecr.{}.{}", region, domain);
}

bool is_valid_region(std::string_view region) {
  if (region.empty()) return false;
  // Uppercase letters, underscores and dots all fail: "us-east-1" passes, "US_EAST_1" does not.
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token) {
  auto decoded = platform::base64::decode(token);
  if (!decoded) return make_error("Amazon ECR returned an invalid authorization token.");
  if (!platform::is_valid_utf8(*decoded))
    return make_error("Amazon ECR authorization token was not valid UTF-8.");
  // The split is at the first colon, so the password may itself contain colons.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    return make_error("Amazon ECR authorization token was not in username:password format.");
  }
  std::string username = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  if (username.empty() || password.empty()) {
    return make_error("Amazon ECR authorization token included an empty username or password.");
  }
  return std::pair{std::move(username), std::move(password)};
}

boost::asio::awaitable<CredentialsOutcome> credentials(
    const manifest::ExternalContainerImageSource& image_source, EcrOptions options) {
  // Fields are checked in this order and the first one absent or empty is reported; the region's
  // characters are checked only after all four exist.
  if (!image_source.credentials) co_return make_error("imageSource.credentials is required for Amazon ECR.");
  const auto& given = *image_source.credentials;
  auto account_id = require_string(given.aws_account_id, "imageSource.credentials.awsAccountId");
  if (!account_id) co_return account_id.error();
  auto region = require_string(given.region, "imageSource.credentials.region");
  if (!region) co_return region.error();
  auto access_key_id = require_string(given.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
  if (!access_key_id) co_return access_key_id.error();
  auto secret = require_string(given.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
  if (!secret) co_return secret.error();
  if (!is_valid_region(*region))
    co_return could_not_authenticate(fmt::format("invalid region {:?}", *region));

  // A non-empty option replaces the regional endpoint, which lets a loopback server stand in for
  // the service.
  const std::string endpoint = options.endpoint.empty() ? regional_endpoint(*region) : options.endpoint;
  nlohmann::json body_json = {{"registryIds", nlohmann::json::array({*account_id})}};

  platform::aws_sigv4::Request signing;
  signing.method = "POST";
  signing.path = "/";
  signing.headers = {{"Host", authority_of(endpoint)},
                     {"Content-Type", std::string(kContentType)},
                     {"X-Amz-Target", std::string(kTarget)}};
  // The replace handler swaps invalid UTF-8 in the account id for U+FFFD instead of throwing. This
  // exact text is both signed and sent.
  signing.body = body_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The session token is absent because only static keys are used. The headers are copied into the
  // request after signing, so anything the signer adds to them is sent too.
  platform::aws_sigv4::sign(signing, {*access_key_id, *secret, std::nullopt}, *region, kService,
                            std::chrono::system_clock::now());

  http::HttpRequest request;
  request.method = "POST";
  // The trailing "/" matches the path that was signed.
  request.url = endpoint + "/";
  for (auto& [name, value] : signing.headers) request.headers.push_back({name, value});
  request.body = std::move(signing.body);
  http::HttpOptions http_options;
  http_options.deadline = options.deadline;
  // No redirect is followed, so a 3xx reply fails the status check below.
  http_options.redirects = http::RedirectPolicy::None;

  auto reply = co_await http::request(std::move(request), http_options);
  if (!reply) co_return could_not_authenticate(reply.error_message());
  if (reply->status < 200 || reply->status >= 300)
    co_return could_not_authenticate(service_error_text(*reply));
  // Checked after the status, so a failing status is reported by its service error even when its
  // body was cut short.
  if (reply->body_error) co_return could_not_authenticate(reply->body_error->message);
  const auto read = platform::json::parse_json(reply->body);
  if (!read || !read->is_object()) {
    co_return could_not_authenticate("the reply was not a JSON object");
  }
  const auto& parsed = *read;
  const auto data = parsed.find("authorizationData");
  if (data == parsed.end() || !data->is_array() || data->empty()) {
    co_return make_error("Amazon ECR did not return authorization data.");
  }
  // Only the first entry is used; any further ones are ignored.
  const auto& first = (*data)[0];
  const auto token = first.is_object() ? first.find("authorizationToken") : first.end();
  if (!first.is_object() || token == first.end() || !token->is_string()) {
    co_return make_error("Amazon ECR authorization data did not include a token.");
  }
  auto decoded = decode_authorization_token(token->get<std::string>());
  if (!decoded) co_return decoded.error();

  RegistryCredentials out;
  // Computed before the moves below empty the pair.
  out.auth = docker_auth_value(decoded->first, decoded->second);
  out.username = std::move(decoded->first);
  out.password = std::move(decoded->second);
  out.serveraddress = image_source.registry_host;
  co_return std::optional<RegistryCredentials>{std::move(out)};
}

}  // namespace tarquen::parts::deploy::registry::ecr

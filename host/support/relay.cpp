#include "host/support/relay.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/secret.hpp"

namespace qz_stream::support_runtime {

namespace {

bool allowed_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

unsigned relay_port(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) qz_base::fail("invalid support relay port");
  std::string_view digits = host_port.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) qz_base::fail("invalid support relay port");
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') qz_base::fail("invalid support relay port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) qz_base::fail("invalid support relay port");
  }
  if (value == 0) qz_base::fail("invalid support relay port");
  return static_cast<unsigned>(value);
}

// True when the URL is plain TURN over UDP; throws for a malformed one.
bool check_url(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) qz_base::fail("invalid support relay URL");
  const std::string_view scheme = std::string_view(text).substr(0, colon);
  if (scheme != "turn" && scheme != "turns") qz_base::fail("invalid support relay scheme");
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool udp = scheme == "turn";
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view transport = rest.substr(q + 1);
    if (transport == "transport=udp") {
      udp = true;
    } else if (transport == "transport=tcp") {
      udp = false;
    } else {
      qz_base::fail("invalid support relay transport");
    }
    rest = rest.substr(0, q);
  }
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), allowed_host_char)) qz_base::fail("invalid support relay URL");
  const unsigned port = relay_port(rest);
  // The host part as a URL parser reads it: nothing but a host and that port.
  const std::string check = "https://" + std::string(rest);
  auto parsed = boost::urls::parse_absolute_uri(check);
  if (!parsed) qz_base::fail("invalid support relay URL: {}", parsed.error().message());
  const auto& url = *parsed;
  const unsigned parsed_port = url.has_port() ? url.port_number() : 443;
  if (url.encoded_host().empty() || parsed_port != port || url.has_userinfo() || url.has_query() ||
      url.has_fragment() || !(url.encoded_path().empty() || url.encoded_path() == "/")) {
    qz_base::fail("invalid support relay URL");
  }
  return scheme == "turn" && udp;
}

}  // namespace

TurnResponse::~TurnResponse() { qz_base::wipe(credential); }
RelayConfig::~RelayConfig() { qz_base::wipe(credential); }

qz_net::turn::TurnConfig RelayConfig::turn_config() const {
  auto server = [](const std::string& u) {
    const std::string rest = u.substr(u.find(':') + 1);
    return rest.substr(0, rest.find('?'));
  };
  std::vector<std::string> fallback;
  for (const auto& o : others) fallback.push_back(server(o));
  return qz_net::turn::TurnConfig(server(url), username, credential, std::move(fallback));
}

RelayConfig support_turn(TurnResponse response) {
  if (response.username.empty() || response.credential.empty()) qz_base::fail("invalid support relay credential");
  std::vector<std::string> kept;
  for (const std::string& text : response.urls) {
    if (check_url(text)) kept.push_back(text);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::stable_partition(kept.begin(), kept.end(), [](const std::string& u) { return u.ends_with(":3478"); });
  if (kept.empty()) qz_base::fail("support UDP relay URL missing");
  RelayConfig out;
  out.url = kept.front();
  out.others.assign(kept.begin() + 1, kept.end());
  out.username = std::move(response.username);
  out.credential = std::move(response.credential);
  return out;
}

}  // namespace qz_stream::support_runtime

#include "client/session/conf.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "client/connect/reach.hpp"
#include "client/session/recovery.hpp"
#include "stream/configdir.hpp"
#include "stream/display_name.hpp"
#include "net/quic/error.hpp"

namespace qz_stream::clientconf {
namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The reason of the host's "desktop unavailable" close in `error`'s chain, when it gave one.
std::optional<std::string> host_desktop_reason(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* closed = dynamic_cast<const qz_net::quic::ConnectionError*>(e);
    if (closed && closed->kind() == qz_net::quic::CloseKind::ApplicationClosed &&
        closed->code() == qz_client::recovery::kDesktopUnavailableCode) {
      return display_name::sanitize(closed->reason());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> parse(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    if (key == "audio-volume" || key == "audio-output-device") continue;
    if (key == "display-name" && value.empty()) continue;
    out.push_back("--" + std::string(key));
    if (!value.empty()) out.emplace_back(value);
  }
  return out;
}

std::vector<std::string> as_args() {
  try {
    const auto path = configdir::file("config");
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return {};
    const std::string s = text.str();
    if (!qz_base::utf8::is_valid(s)) return {};
    return parse(s);
  } catch (const std::exception&) {
    return {};
  }
}

std::string connection_failure_label(const qz_base::Error& error) {
  if (qz_client::recovery::host_desktop_unavailable_error(error)) {
    // The host's own words, where it closed with them, cleaned and bounded like any name a peer
    // sends to be shown.
    const auto reason = host_desktop_reason(error);
    return fmt::format("Host desktop unavailable{} \u2014 sign in to a desktop session on the host, then reconnect",
                       reason ? " (" + *reason + ")" : std::string());
  }
  if (qz_base::has<qz_net::reach::HostIdentityChanged>(error)) return "Host identity changed \u2014 reopen this host";
  if (qz_base::has<qz_net::reach::HandshakeRejected>(error)) {
    return "Secure connection rejected \u2014 reconnect explicitly";
  }
  std::string text = error.chain(": ");
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"no candidate reachable", "no direct candidates", "direct connection unavailable",
                                  "direct connection failed"}) {
    if (text.find(needle) != std::string::npos) return "No reachable network path \u2014 check network, VPN, or router";
  }
  return "Connection failed \u2014 check host status and try again";
}

}  // namespace qz_stream::clientconf

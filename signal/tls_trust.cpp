/*
 * Holds the process's extra PEM roots in one list, with reads and writes under one mutex, and
 * tells loopback IP literals from other hosts.
 */
#include "signal/tls_trust.hpp"

#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace qz_signal::tls_trust {

namespace {

std::mutex g_mutex;
std::vector<std::string>& roots() {
  static std::vector<std::string> r;
  return r;
}

}  // namespace

void add_extra_root(std::string_view pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    qz_base::fail("an extra trusted root must be a PEM certificate");
  }
  std::lock_guard lock(g_mutex);
  roots().emplace_back(pem);
}

// Returns a copy made under the lock, so the caller can walk it while another thread adds a root.
std::vector<std::string> extra_roots() {
  std::lock_guard lock(g_mutex);
  return roots();
}

bool is_loopback_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // With an error code, a name such as "localhost" gives false instead of an exception.
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

}  // namespace qz_signal::tls_trust

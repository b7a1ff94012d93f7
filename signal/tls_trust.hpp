// What the directory's TLS carriers (the WebSocket and the account API over HTTPS) trust, and
// where a bearer credential may go.
//
// Servers are verified against the system's root store (Debian's ca-certificates), plus any extra
// roots the process adds; tests add the root of their own test authority this way. There is
// deliberately no environment variable for it: an extra root is added by code, not by whoever
// controls the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qz_signal::tls_trust {

// Adds one PEM certificate (or several) as an extra trusted root for every later connection of
// this process. Throws when the text holds no certificate.
void add_extra_root(std::string_view pem);
// The extra roots added so far, as PEM texts.
std::vector<std::string> extra_roots();

// True for an IP literal of the loopback range: 127.0.0.0/8 or ::1 (brackets allowed).
bool is_loopback_literal(std::string_view host);

// A credential would travel without TLS to a peer that is not this machine.
class CleartextCredentialRefused : public qz_base::ErrorType<CleartextCredentialRefused> {
 public:
  CleartextCredentialRefused()
      : ErrorType("refusing to send the device credential without TLS to an address that is not loopback") {}
};

}  // namespace qz_signal::tls_trust

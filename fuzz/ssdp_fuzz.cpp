// fuzz-library: qz_net
// What a router sends to the UPnP client, on one input: the SSDP answer reader, the URL rule on
// whatever LOCATION it finds, and the strict XML reader with the element searches run over the
// tree it builds. Readers throw their own errors; a LOCATION that passes the URL rule must name
// the gateway over plain HTTP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "net/upnp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace portmap = qz_net::portmap;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto g = boost::asio::ip::make_address_v4("192.168.1.1");
  if (size <= 2048) {
    try {
      if (auto location = portmap::ssdp_location(input)) {
        check(location->size() <= size);
        try {
          const auto url = portmap::gateway_url(*location, g, nullptr);
          check(url.scheme() == "http" && url.encoded_host() == "192.168.1.1" && !url.has_fragment());
          const auto control = portmap::gateway_url("ctl/IPConn", g, &url);
          check(control.encoded_host() == "192.168.1.1");
        } catch (const qz_base::Error&) {
        }
      }
    } catch (const qz_base::Error&) {
    }
  }
  if (size <= portmap::kUpnpBodyLimit) {
    try {
      const auto doc = portmap::parse_xml(input);
      (void)portmap::control(doc);
      (void)portmap::text(doc, "errorCode");
      (void)portmap::contains(doc, "AddPortMappingResponse");
      (void)portmap::lease_seconds(doc);
      (void)portmap::owned(doc, portmap::Endpoint(boost::asio::ip::make_address("192.168.1.20"), 40000), "Quenzel-0");
    } catch (const qz_base::Error&) {
    }
  }
  return 0;
}

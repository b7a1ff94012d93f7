// A hostile home router for tests, on loopback: a port-control service (PCP and NAT-PMP), an
// SSDP responder and an HTTP server for the UPnP description and SOAP control, each driven by a
// handler the test writes, plus an IGD that keeps a mapping table and can be told to misbehave
// (lease 0, ignored renewals, a foreign URLBase, oversized bodies, a DOCTYPE, a changed WAN
// address).
//
// Each service runs on its own thread with its own io_context; requests are recorded (with the
// time of the clock the test hands in) and a test waits for the n-th request without sleeping.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"

namespace qz_test::router {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Records what a service received and lets the test wait for it.
template <class Request>
class Log {
 public:
  // Both vectors grow under one lock, so times()[k] is the arrival time of items()[k].
  void add(Request r, std::optional<qz_base::Instant> at) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(r));
    times_.push_back(at);
    cv_.notify_all();
  }
  // Blocks until `n` requests have arrived (WaitExpired past its bound).
  void wait_for(std::size_t n) const {
    // Returns at once if `n` requests are already there, so it does not matter whether the test
    // starts waiting before or after they arrive. Since the count only grows, a test passes the
    // total so far, not the number still to come.
    std::unique_lock lock(mutex_);
    qz_base::wait_bounded(cv_, lock, fmt::format("{} requests to the router", n), [&] { return items_.size() >= n; },
                          [&] { return fmt::format("{} arrived", items_.size()); });
  }
  // Returns a copy, so the caller can go through it while the service keeps adding.
  std::vector<Request> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // An entry is none where the service had no clock.
  std::vector<std::optional<qz_base::Instant>> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Request> items_;
  std::vector<std::optional<qz_base::Instant>> times_;
};

// A UDP service: every datagram goes to the handler, whose replies go back to the sender from
// this service's socket.
class UdpService {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes& request, const udp::endpoint& from)>;

  // Port 0 lets the system choose a free port, which endpoint() tells. The receive loop is spawned
  // before the thread starts, because io_.run() would return at once if it found no work.
  UdpService(Handler handler, const qz_base::Clock* clock = nullptr, const char* ip = "127.0.0.1")
      : handler_(std::move(handler)), clock_(clock), socket_(io_, udp::endpoint(asio::ip::make_address(ip), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = qz_base::Thread("qz-fake-udp", [this] { io_.run(); });
  }
  // The thread uses the socket, the log and the handler, so it has to be finished before the
  // members are destroyed.
  ~UdpService() {
    io_.stop();
    thread_.join();
  }
  // The thread and the coroutine hold `this`, so the object must stay where it was built.
  UdpService(const UdpService&) = delete;

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  Log<Bytes>& log() { return log_; }
  // Sends a datagram from this service's socket (replies out of turn).
  void send_to(const Bytes& bytes, const udp::endpoint& to) {
    // Posted so that the send happens on the service's thread, in turn with the replies. The bytes
    // and the address are captured by value because the caller may be gone by then.
    asio::post(io_, [this, bytes, to] {
      boost::system::error_code ignored;
      socket_.send_to(asio::buffer(bytes), to, 0, ignored);
    });
  }
  // Holds from the next datagram on; one whose handler has already been copied is still answered
  // by the old handler.
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      Bytes request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      Handler handler;
      {
        // The handler is copied under the lock and called outside it, so a handler may itself call
        // set_handler() without a deadlock.
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      // An empty handler makes a silent router: the request is logged and nothing is sent back.
      auto replies = handler ? handler(request, from) : std::vector<Bytes>{};
      // Logged after the replies are computed but before they are sent, so a test that waits
      // for request n sees the state the handler left.
      log_.add(request, clock_ ? std::optional(clock_->now()) : std::nullopt);
      for (const auto& reply : replies) {
        boost::system::error_code ignored;
        socket_.send_to(asio::buffer(reply), from, 0, ignored);
      }
    }
  }

  // Guards handler_ alone; the log has its own lock.
  std::mutex mutex_;
  Handler handler_;
  const qz_base::Clock* clock_;
  asio::io_context io_;
  udp::socket socket_;
  Log<Bytes> log_;
  // Declared last and started in the constructor's body, when everything the thread uses exists.
  qz_base::Thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Port control: builders for replies

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // The shift runs through 24, 16, 8 and 0, so the highest byte comes first.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// 16 address bytes: an IPv4 address as ::ffff:a.b.c.d, an IPv6 one as is.
inline std::array<std::uint8_t, 16> address16(const std::string& text) {
  // Throws on text that is no IP address.
  auto a = asio::ip::make_address(text);
  if (a.is_v6()) return a.to_v6().to_bytes();
  std::array<std::uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  auto b = a.to_v4().to_bytes();
  std::copy(b.begin(), b.end(), out.begin() + 12);
  return out;
}

// A PCP MAP reply to `request` granting `lifetime` on `port` at `address` (16 bytes).
inline Bytes pcp_reply(const Bytes& request, std::uint32_t lifetime, std::uint16_t port,
                       const std::array<std::uint8_t, 16>& address) {
  // 24 bytes of common header and 36 bytes of MAP data. The request has to be at least 42 bytes
  // long for the copies below; is_pcp() asks for exactly 60.
  Bytes r(60, 0);
  r[0] = 2;
  // The response bit 0x80 together with opcode 1, MAP.
  r[1] = 0x81;
  r[3] = 0;  // SUCCESS
  put32(r, 4, lifetime);
  put32(r, 8, 12345);  // epoch, never read
  // Echoes the mapping nonce, by which a PCP client knows the reply belongs to its own request.
  std::copy(request.begin() + 24, request.begin() + 36, r.begin() + 24);
  // The protocol is UDP whatever the request named. The internal port that follows is echoed,
  // while the external port is the caller's choice.
  r[36] = 17;
  std::copy(request.begin() + 40, request.begin() + 42, r.begin() + 40);
  put16(r, 42, port);
  std::copy(address.begin(), address.end(), r.begin() + 44);
  return r;
}

// The reply opcode is the request's opcode 0 plus 128. The epoch in bytes 4 to 7 stays 0, and a
// non-zero `result` still comes with the address filled in.
inline Bytes natpmp_address_reply(const std::string& ip, std::uint16_t result = 0) {
  Bytes r(12, 0);
  r[1] = 128;
  put16(r, 2, result);
  put32(r, 8, asio::ip::make_address_v4(ip).to_uint());
  return r;
}

// Opcode 1 plus 128. The internal port is taken from bytes 4 and 5 of the request, so that request
// must have the shape is_natpmp_map() accepts; the external port and the lifetime are whatever the
// test grants.
inline Bytes natpmp_map_reply(const Bytes& request, std::uint16_t port, std::uint32_t lifetime,
                              std::uint16_t result = 0) {
  Bytes r(16, 0);
  r[1] = 129;
  put16(r, 2, result);
  put16(r, 8, get16(request, 4));
  put16(r, 10, port);
  put32(r, 12, lifetime);
  return r;
}

// Version, opcode and exact length tell the requests apart, so one handler can serve both
// protocols on a single port. PCP is known here by version 2 and 60 bytes, and the NAT-PMP mapping
// test takes opcode 1 only, which is UDP.
inline bool is_pcp(const Bytes& r) { return r.size() == 60 && r[0] == 2; }
inline bool is_natpmp_address(const Bytes& r) { return r.size() == 2 && r[0] == 0 && r[1] == 0; }
inline bool is_natpmp_map(const Bytes& r) { return r.size() == 12 && r[0] == 0 && r[1] == 1; }

// ---------------------------------------------------------------------------------------------
// HTTP

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A response as raw bytes on the wire (so tests can send what no well-behaved server would).
inline std::string http_response(int status, const std::string& body, const std::string& extra_headers = "") {
  // `extra_headers` sits right before the blank line, so each header in it must end with its own
  // CRLF, as in "Server: x\r\n". Content-Length always matches `body` here; a test that wants a
  // wrong length writes the bytes itself.
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                     status, body.size(), extra_headers, body);
}

// Everything runs on the one thread of io_: connections take turns at their co_awaits, and the
// handler is never entered twice at once by this service. The handler is fixed at construction and
// needs no lock.
class HttpService {
 public:
  using Handler = std::function<std::string(const HttpRequest&)>;

  explicit HttpService(Handler handler, const char* ip = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(ip), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = qz_base::Thread("qz-fake-http", [this] { io_.run(); });
  }
  // Stops the loop and joins before the acceptor and the log go away. Connections still open are
  // dropped unanswered.
  ~HttpService() {
    io_.stop();
    thread_.join();
  }
  HttpService(const HttpService&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Log<HttpRequest>& log() { return log_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so a client that is slow to send does not keep
      // others from being accepted.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      asio::streambuf buf;
      // May read past the blank line. What came along is the start of the body and is kept in
      // `rest`.
      co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const auto end = head.find("\r\n\r\n");
      std::string rest = head.substr(end + 4);
      head.resize(end);
      HttpRequest req;
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      // For "GET /rootDesc.xml HTTP/1.1" the spaces are at 3 and 17, which gives the 13 characters
      // between them as the target.
      auto sp2 = first.find(' ', sp1 + 1);
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A request without headers has no CRLF left in `head`; the loop below is then skipped.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        // The last header line lost its CRLF when `head` was cut, so it runs to the end of the
        // text.
        if (e == std::string::npos) e = head.size();
        auto line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        // Lines without a colon are passed over, and a repeated header keeps its last value.
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          // Lower case, since the lookups use "content-length" and "soapaction". The cast matters
          // because tolower is undefined for negative char values.
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
        }
        pos = e + 2;
      }
      std::size_t length = 0;
      // A value that is no number makes stoul throw, which closes the connection without a
      // response.
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
      req.body = rest;
      // Reads exactly what is missing: with a length of 500 and 120 bytes already in `rest`, 380
      // more. Waiting for more than that would hang, as the client keeps its side open for the
      // response.
      if (req.body.size() < length) {
        std::string more(length - req.body.size(), '\0');
        co_await asio::async_read(socket, asio::buffer(more), asio::use_awaitable);
        req.body += more;
      }
      // Handled, then logged, then answered: a test that waits for this request in the log finds
      // the handler's changes already made.
      const std::string response = handler_(req);
      log_.add(req, std::nullopt);
      co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Log<HttpRequest> log_;
  qz_base::Thread thread_;
};

// The text between <tag> and </tag> in a SOAP body (the fake is lenient; the client is not).
inline std::optional<std::string> soap_arg(const std::string& body, const std::string& tag) {
  // Matches the bare tag only; one with a prefix or attributes is not found. An empty element
  // gives an empty string, which is different from none.
  const auto open = "<" + tag + ">";
  const auto close = "</" + tag + ">";
  auto a = body.find(open);
  if (a == std::string::npos) return std::nullopt;
  a += open.size();
  auto b = body.find(close, a);
  if (b == std::string::npos) return std::nullopt;
  return body.substr(a, b - a);
}

// `inner` goes in as it is, without escaping, so it has to be XML already.
inline std::string soap_envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// Only the body: the caller adds the HTTP status, which is 500 wherever the IGD below sends a
// fault.
inline std::string soap_fault(int code) {
  return soap_envelope(fmt::format(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
      "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode><errorDescription>x</errorDescription>"
      "</UPnPError></detail></s:Fault>",
      code));
}

// ---------------------------------------------------------------------------------------------
// A UPnP IGD with a mapping table

class Igd {
 public:
  // Client and port stay text exactly as the request carried them, and are sent back unchanged
  // when the entry is queried.
  struct Mapping {
    std::string client;
    std::string internal_port;
    std::string description;
    std::uint32_t lease = 0;
  };
  // What the router does; tests change it between steps.
  struct Behaviour {
    std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::string external_ip = "100.128.57.1";
    std::optional<std::string> url_base;  // <URLBase> text
    std::string control_path = "/ctl/IPConn";
    // The lease GetSpecificPortMappingEntry reports: none means what was asked for.
    std::optional<std::uint32_t> reported_lease;
    // After a renewal (an add for a port already mapped), report this many seconds left.
    std::optional<std::uint32_t> lease_after_renewal;
    std::optional<int> add_error;        // AddPortMapping answered with this errorCode
    std::optional<std::string> description_override;  // the whole description document
    std::size_t description_padding = 0;             // bytes of comment padding in the description
  };

  // Both services start their threads while they are being constructed and call back into this
  // object. That works because the mutex, the behaviour and the table are declared before them.
  // `clock` stamps the SSDP requests only; HTTP requests are logged without a time.
  explicit Igd(const qz_base::Clock* clock = nullptr)
      : http_([this](const HttpRequest& r) { return handle(r); }),
        ssdp_([this](const Bytes& req, const udp::endpoint&) { return ssdp(req); }, clock) {}

  // Changes the behaviour under the router's lock.
  template <class F>
  void configure(F&& change) {
    // `change` runs with the mutex held, so it must not call mappings(), put_mapping() or
    // description_text(), which lock it again.
    std::lock_guard lock(mutex_);
    change(behaviour_);
  }
  std::map<std::uint16_t, Mapping> mappings() {
    std::lock_guard lock(mutex_);
    return mappings_;
  }
  // Replaces whatever is on the port, so a test can plant another client's mapping or alter a
  // lease without a request.
  void put_mapping(std::uint16_t port, Mapping m) {
    std::lock_guard lock(mutex_);
    mappings_[port] = std::move(m);
  }
  // The description document as the router would send it now.
  std::string description_text() { return description(); }
  std::string location() const { return fmt::format("http://127.0.0.1:{}/rootDesc.xml", http_.port()); }
  std::uint16_t http_port() const { return http_.port(); }
  udp::endpoint ssdp_endpoint() const { return ssdp_.endpoint(); }
  UdpService& ssdp_service() { return ssdp_; }
  Log<HttpRequest>& http_log() { return http_.log(); }
  // The SOAP actions received, in order.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& r : http_.log().items()) {
      if (r.method == "POST") {
        auto h = r.headers.find("soapaction");
        if (h != r.headers.end()) {
          // The header value is quoted, as in "urn:...:1#AddPortMapping". The length leaves out
          // everything up to the '#' and the closing quote, so a value without quotes would lose
          // its last letter.
          auto hash = h->second.find('#');
          out.push_back(h->second.substr(hash + 1, h->second.size() - hash - 2));
        }
      }
    }
    return out;
  }

 private:
  // Answers each datagram alike, whatever it searches for, and points to the HTTP service's real
  // port.
  std::vector<Bytes> ssdp(const Bytes&) {
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                              "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLocation: " +
                              location() + "\r\nSERVER: fake\r\n\r\n";
    return {Bytes(reply.begin(), reply.end())};
  }

  std::string description() {
    std::lock_guard lock(mutex_);
    // The override replaces the whole document, so url_base, the padding and the control path have
    // no effect while it is set.
    if (behaviour_.description_override) return *behaviour_.description_override;
    std::string padding;
    if (behaviour_.description_padding > 0) padding = "<!--" + std::string(behaviour_.description_padding, 'x') + "-->";
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + padding +
           (behaviour_.url_base ? "<URLBase>" + *behaviour_.url_base + "</URLBase>" : "") +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
           behaviour_.service_type + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>" + behaviour_.control_path + "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/x.xml"
           "</SCPDURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
  }

  // The target is not looked at: a GET to any path gets the description, and any other method is
  // taken as a SOAP call.
  std::string handle(const HttpRequest& r) {
    // Comes before the lock, because description() takes the same mutex.
    if (r.method == "GET") return http_response(200, description());
    auto h = r.headers.find("soapaction");
    if (h == r.headers.end()) return http_response(400, "");
    const std::string& sa = h->second;
    const std::string action = sa.substr(sa.find('#') + 1, sa.size() - sa.find('#') - 2);
    std::lock_guard lock(mutex_);
    const std::string u = "<u:" + action + "Response xmlns:u=\"" + behaviour_.service_type + "\">";
    const std::string end = "</u:" + action + "Response>";
    if (action == "GetExternalIPAddress") {
      return http_response(200, soap_envelope(u + "<NewExternalIPAddress>" + behaviour_.external_ip +
                                              "</NewExternalIPAddress>" + end));
    }
    // A missing port reads as 0. Text that is no number throws, and the connection closes without
    // an answer. The external address was handled above since that request has no port.
    const auto port = static_cast<std::uint16_t>(std::stoul(soap_arg(r.body, "NewExternalPort").value_or("0")));
    if (action == "GetSpecificPortMappingEntry") {
      auto it = mappings_.find(port);
      if (it == mappings_.end()) return http_response(500, soap_fault(714));
      // A reported_lease wins over the stored one and leaves the table untouched: with 3600 stored
      // and 0 set, the client is told 0.
      const auto lease = behaviour_.reported_lease.value_or(it->second.lease);
      return http_response(
          200, soap_envelope(u + "<NewInternalPort>" + it->second.internal_port + "</NewInternalPort><NewInternalClient>" +
                             it->second.client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                             "<NewPortMappingDescription>" + it->second.description +
                             "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(lease) +
                             "</NewLeaseDuration>" + end));
    }
    if (action == "AddPortMapping") {
      // Refused before the table is touched, so an existing mapping outlives a failed renewal.
      if (behaviour_.add_error) return http_response(500, soap_fault(*behaviour_.add_error));
      Mapping m{soap_arg(r.body, "NewInternalClient").value_or(""), soap_arg(r.body, "NewInternalPort").value_or(""),
                soap_arg(r.body, "NewPortMappingDescription").value_or(""),
                static_cast<std::uint32_t>(std::stoul(soap_arg(r.body, "NewLeaseDuration").value_or("0")))};
      // Looked up before the write, as this is what tells a renewal from a first add. With
      // lease_after_renewal at 30, a first add for 3600 stores 3600 and the next add on that port
      // stores 30, which later queries report.
      auto it = mappings_.find(port);
      if (it != mappings_.end() && behaviour_.lease_after_renewal) m.lease = *behaviour_.lease_after_renewal;
      // Keyed by external port alone: the protocol is not considered, and an add from a different
      // client takes the entry over.
      mappings_[port] = m;
      return http_response(200, soap_envelope(u + end));
    }
    if (action == "DeletePortMapping") {
      // Deleting an absent port is answered with the same fault 714 as querying one.
      if (mappings_.erase(port) == 0) return http_response(500, soap_fault(714));
      return http_response(200, soap_envelope(u + end));
    }
    return http_response(500, soap_fault(401));
  }

  // Guards the behaviour and the table, which the test's thread and both service threads use.
  std::mutex mutex_;
  Behaviour behaviour_;
  std::map<std::uint16_t, Mapping> mappings_;
  // Declared before ssdp_ because SSDP replies read its port: it exists first and is destroyed
  // after the SSDP thread has been joined.
  HttpService http_;
  UdpService ssdp_;
};

}  // namespace qz_test::router

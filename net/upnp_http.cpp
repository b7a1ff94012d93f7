// The one translation unit with Beast in it (they compile slowly).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "net/upnp.hpp"

namespace qz_net::portmap {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

asio::awaitable<HttpClient::Response> exchange(std::string method, boost::urls::url url, std::string soap_action,
                                               std::string body, qz_base::Clock& clock) {
  // The URL rule admits only a dotted IPv4 host, so nothing is resolved and no proxy applies.
  const auto host = asio::ip::make_address_v4(std::string(url.encoded_host()));
  const std::uint16_t port = url.has_port() && !url.port().empty() ? url.port_number() : 80;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  try {
    co_await qz_base::timeout(clock, 1s, socket.async_connect(asio::ip::tcp::endpoint(host, port), asio::use_awaitable));

    std::string target(url.encoded_target());
    if (target.empty()) target = "/";
    http::request<http::string_body> req(method == "GET" ? http::verb::get : http::verb::post, target, 11);
    req.set(http::field::host, fmt::format("{}:{}", host.to_string(), port));
    req.set(http::field::connection, "close");
    if (method != "GET") {
      req.set("SOAPAction", soap_action);
      req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
      req.body() = std::move(body);
      req.prepare_payload();
    }
    co_await http::async_write(socket, req, asio::use_awaitable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kUpnpBodyLimit);
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) throw qz_base::Error("UPnP response too large");
    if (ec) throw boost::system::system_error(ec);
    auto res = parser.release();
    co_return HttpClient::Response{res.result_int(), std::move(res.body())};
  } catch (const boost::system::system_error& e) {
    throw qz_base::IoError(std::error_code(e.code()));
  }
}

}  // namespace

asio::awaitable<HttpClient::Response> HttpClient::send(std::string method, boost::urls::url url,
                                                       std::string soap_action, std::string body) const {
  co_return co_await qz_base::timeout(
      *clock_, 2s, exchange(std::move(method), std::move(url), std::move(soap_action), std::move(body), *clock_));
}

asio::awaitable<HttpClient::Response> HttpClient::get(boost::urls::url url) const {
  return send("GET", std::move(url), "", "");
}

asio::awaitable<HttpClient::Response> HttpClient::post(boost::urls::url url, std::string soap_action,
                                                        std::string body) const {
  return send("POST", std::move(url), std::move(soap_action), std::move(body));
}

}  // namespace qz_net::portmap

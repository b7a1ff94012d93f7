#include "client/files/operations.hpp"

#include "base/error.hpp"
#include "client/files/exchange.hpp"

namespace qz_stream::file_transfer {

namespace asio = boost::asio;
namespace quic = qz_net::quic;
using qz_base::Error;

namespace {

constexpr std::string_view kUnknown = "; deletion result may be unknown; refresh the directory before retrying";

Error unknown(std::string_view what) { return Error(std::string(what) + std::string(kUnknown)); }

template <class T>
asio::awaitable<T> with_unknown(std::string_view what, asio::awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const Error& e) {
    throw Error(std::string(what) + std::string(kUnknown), e);
  }
}

asio::awaitable<void> finish_request(quic::SendStream& send, const char* context) {
  try {
    co_await send.finish();
  } catch (const Error& e) {
    throw Error(context, e);
  }
}

}  // namespace

asio::awaitable<Listing> list(const quic::Connection& connection, std::string path, qz_base::Clock& clock) {
  (void)file_transfer_fs::components(path, true);
  Request request = List{std::move(path)};  // named: see open()
  auto [send, recv] = co_await open(connection, std::move(request), clock);
  co_await finish_request(send, "finish file listing request");
  // Only a listing may come in the larger frame; every other answer keeps the usual bound.
  Response response = co_await expect_response(recv, clock, kListingFrameMax);
  auto* listing = std::get_if<ListingResponse>(&response);
  if (!listing) throw Error("unexpected file listing response");
  co_await expect_response_eof(recv, kStepTimeout, clock);
  co_return std::move(listing->listing);
}

asio::awaitable<void> mkdir(const quic::Connection& connection, std::string path, qz_base::Clock& clock) {
  (void)file_transfer_fs::components(path, false);
  Request request = Mkdir{std::move(path)};
  auto [send, recv] = co_await open(connection, std::move(request), clock);
  co_await finish_request(send, "finish directory creation request");
  const Response response = co_await expect_response(recv, clock);
  if (!std::holds_alternative<Done>(response)) throw Error("unexpected directory creation response");
  co_await expect_response_eof(recv, kStepTimeout, clock);
}

void validate_delete_listing(const Listing& listing, std::string_view parent, std::string_view name,
                             std::string_view expected_token) {
  if (!listing.delete_supported) throw Error("remote host does not support file deletion");
  if (listing.path == parent && !expected_token.empty()) {
    for (const auto& entry : listing.entries) {
      if (entry.name == name && entry.delete_token && *entry.delete_token == expected_token) return;
    }
  }
  throw Error("entry changed; refresh the directory before deleting");
}

asio::awaitable<void> delete_entry(const quic::Connection& connection, std::string path, std::string expected_token,
                                   qz_base::Clock& clock) {
  const auto parts = file_transfer_fs::components(path, false);
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  const std::string name(parts.back());
  const Listing listing = co_await list(connection, parent, clock);
  validate_delete_listing(listing, parent, name, expected_token);

  Request request = Delete{path, expected_token};
  auto stream = co_await with_unknown("delete request failed", open(connection, std::move(request), clock));
  co_await with_unknown("finish deletion request", stream.first.finish());
  const ResponseFrame frame = co_await with_unknown("deletion response failed", recv_frame(stream.second, clock));
  if (frame.version != kVersion) throw unknown("unsupported deletion response version");
  if (auto* error = std::get_if<ErrorResponse>(&frame.response)) throw Error(error->message);
  if (!std::holds_alternative<Done>(frame.response)) throw unknown("unexpected deletion response");
  co_await with_unknown("deletion response did not finish", expect_response_eof(stream.second, kStepTimeout, clock));
}

}  // namespace qz_stream::file_transfer

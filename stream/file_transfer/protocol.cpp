#include "stream/file_transfer/protocol.hpp"

#include <cstring>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "base/error.hpp"

namespace qz_stream::file_transfer_fs {

void invalid_path() { throw qz_base::IoError(qz_base::IoKind::InvalidInput, "invalid relative file path"); }

std::vector<std::string_view> components(std::string_view path, bool allow_empty) {
  std::vector<std::string_view> out;
  if (path.empty()) {
    if (!allow_empty) invalid_path();
    return out;
  }
  if (path.front() == '/') invalid_path();
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) invalid_path();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.starts_with(kUploadPrefix)) invalid_path();
    out.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace qz_stream::file_transfer_fs

namespace qz_stream::file_transfer {

namespace {

const qz_base::Error& bad_frame_text() {
  static const qz_base::Error e("invalid file transfer control frame");
  return e;
}

template <class Frame>
std::vector<std::uint8_t> frame_bytes(const Frame& frame, std::size_t limit) {
  const std::string json = qz_base::json::encode(frame);
  if (json.size() > limit) throw qz_base::Error("file transfer control frame too large");
  std::vector<std::uint8_t> out(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + 4, json.data(), json.size());
  return out;
}

// Every record of the protocol is an object; the record layer would also read one from an
// array of its fields, which no writer of this protocol produces.
void require_object(qz_base::json::ValueRef v, std::string_view record) {
  if (!v.is_object()) throw qz_base::json::Error(fmt::format("invalid type: expected {} as an object", record));
}

void require_objects(qz_base::json::ValueRef root, const RequestFrame*) {
  require_object(root, "RequestFrame");
  if (auto r = root.find("request")) require_object(*r, "Request");
}

void require_objects(qz_base::json::ValueRef root, const ResponseFrame*) {
  require_object(root, "ResponseFrame");
  auto r = root.find("response");
  if (!r) return;
  require_object(*r, "Response");
  auto listing = r->find("listing");
  if (!listing) return;
  require_object(*listing, "Listing");
  auto entries = listing->find("entries");
  if (!entries) return;
  for (auto e : entries->elements()) require_object(e, "Entry");
}

template <class Frame>
Frame decode_frame(std::span<const std::uint8_t> body, std::size_t limit) {
  try {
    const auto doc = qz_base::json::Document::parse(body, {.max_bytes = limit});
    require_objects(doc.root(), static_cast<const Frame*>(nullptr));
    return qz_base::json::decode<Frame>(doc.root());
  } catch (const qz_base::Error& e) {
    // The reader's own words stay local: they are the cause, not the message.
    throw qz_base::Error(bad_frame_text().message(), e);
  }
}

}  // namespace

std::size_t frame_limit(const Response& response) {
  return std::holds_alternative<ListingResponse>(response) ? kListingFrameMax : kFrameMax;
}

std::vector<std::uint8_t> encode_frame(const RequestFrame& frame) { return frame_bytes(frame, kFrameMax); }

std::vector<std::uint8_t> encode_frame(const ResponseFrame& frame) {
  return frame_bytes(frame, frame_limit(frame.response));
}

std::size_t frame_length(std::span<const std::uint8_t, 4> p, std::size_t limit) {
  const std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  if (n == 0 || n > limit) throw qz_base::Error("invalid file transfer control frame length");
  return n;
}

RequestFrame decode_request(std::span<const std::uint8_t> body) { return decode_frame<RequestFrame>(body, kFrameMax); }

ResponseFrame decode_response(std::span<const std::uint8_t> body, std::size_t limit) {
  return decode_frame<ResponseFrame>(body, limit);
}

qz_base::Error step_timed_out(const qz_base::TimedOut& elapsed) { return qz_base::Error("file transfer timed out", elapsed); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw qz_base::Error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw qz_base::Error("SHA-256 failed");
}

std::array<std::uint8_t, kDigestSize> Sha256::finish() {
  std::array<std::uint8_t, kDigestSize> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != kDigestSize) throw qz_base::Error("SHA-256 failed");
  return out;
}

boost::asio::awaitable<void> write_bytes(qz_net::quic::SendStream& send, qz_base::Clock& clock,
                                         std::span<const std::uint8_t> bytes) {
  co_await step(clock, send.write_all(bytes));
}

boost::asio::awaitable<void> read_bytes(qz_net::quic::RecvStream& recv, qz_base::Clock& clock,
                                        std::span<std::uint8_t> out, std::optional<qz_base::Instant> deadline) {
  const qz_base::Instant limit = deadline ? *deadline : clock.now() + kStepTimeout;
  co_await step_until(clock, limit, recv.read_exact(out));
}

boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(qz_net::quic::RecvStream& recv, qz_base::Clock& clock,
                                                             std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  co_await read_bytes(recv, clock, prefix);
  std::vector<std::uint8_t> body(frame_length(prefix, limit));
  co_await read_bytes(recv, clock, body);
  co_return body;
}

}  // namespace qz_stream::file_transfer

#include "client/input/writer.hpp"

#include "net/quic/error.hpp"

namespace qz_stream::input_dispatch {

InputError classify_write_io(std::exception_ptr error) {
  std::string kind = "Other";
  try {
    std::rethrow_exception(error);
  } catch (const qz_base::Error& e) {
    if (const auto* s = qz_base::find<qz_net::quic::StreamError>(e)) {
      if (s->kind() == qz_net::quic::StreamErrorKind::Stopped) {
        return InputError(InputError::Kind::HostStopped, fmt::format("host stopped the input stream with code {}", s->code()));
      }
      kind = s->kind() == qz_net::quic::StreamErrorKind::Closed ? "BrokenPipe" : "ConnectionReset";
    } else if (qz_base::find<qz_net::quic::ConnectionError>(e)) {
      kind = "ConnectionAborted";
    }
  } catch (...) {
  }
  return InputError(InputError::Kind::Io, fmt::format("input stream I/O failed: {}", kind));
}

namespace detail {

void frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& record) {
  out.clear();
  out.reserve(record.size() + 2);
  out.push_back(static_cast<std::uint8_t>(record.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
}

std::vector<InputMsg> messages(const std::vector<QueuedInput>& batch) {
  std::vector<InputMsg> out;
  out.reserve(batch.size());
  for (const auto& q : batch) out.push_back(q.msg);
  return out;
}

}  // namespace detail

}  // namespace qz_stream::input_dispatch

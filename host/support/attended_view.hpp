// The view of one attended support admission that a capture group re-checks an attended
// participant through. A support window makes the real views (`HostWindow::authenticated_view`);
// a default view stands for no admission and refuses every check, and tests give a view a source
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace qz_stream::support_session {

struct AttendedProof {
  std::string identifier;
  std::string workspace_scope;  // the admission's first scope string
  std::string host_scope;       // its second
  std::string channel_binding;  // 64 lowercase hex digits
  std::chrono::nanoseconds remaining{};
  std::int64_t expires_at_ms = 0;
};

class AuthenticatedSupportView {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual AttendedProof live_proof() const = 0;
  };

  AuthenticatedSupportView() = default;
  explicit AuthenticatedSupportView(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

  AttendedProof live_proof() const {
    if (!source_) qz_base::fail("attended support views are not available on this host");
    return source_->live_proof();
  }

 private:
  std::shared_ptr<const Source> source_;
};

}  // namespace qz_stream::support_session

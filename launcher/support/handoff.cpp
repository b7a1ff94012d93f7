#include "launcher/support/handoff.hpp"

#include "launcher/support/page_state.hpp"

namespace qz_launcher::support_view {

namespace {

class PageHandoff final : public enrollment::SupportHandoff {
 public:
  explicit PageHandoff(const std::unique_ptr<State>& page) : page_(page) {}

  std::uint8_t prepare_enrollment() override {
    if (!page_) return 1;
    // 0 the idle host is still winding down, 1 the capture is free; everything else (the
    // host serves a viewer, another program owns the capture, the owner is unknown) refuses.
    const std::uint8_t code = page_->prepare_enrollment();
    return code <= 1 ? code : 2;
  }

  std::optional<std::uint8_t> handoff_result() const override {
    if (!page_ || !page_->handoff) return std::nullopt;
    switch (page_->handoff->outcome) {
      case EnrollmentHandoff::Outcome::Pending: return std::nullopt;
      case EnrollmentHandoff::Outcome::Ready: return 1;
      case EnrollmentHandoff::Outcome::Failed: return 2;
    }
    return 2;
  }

  bool handoff_waiting() const override {
    return page_ && page_->handoff && page_->handoff->outcome == EnrollmentHandoff::Outcome::Pending;
  }

  void end_handoff() override {
    if (!page_) return;
    page_->enrollment_hold = false;
    if (page_->handoff) page_->handoff->cancel = true;
    page_->poll_enrollment_handoff();
  }

 private:
  const std::unique_ptr<State>& page_;
};

}  // namespace

std::unique_ptr<enrollment::SupportHandoff> enrollment_handoff(const std::unique_ptr<State>& page) {
  return std::make_unique<PageHandoff>(page);
}

}  // namespace qz_launcher::support_view

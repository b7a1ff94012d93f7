// The support controls window: while a helper is connected through the support page, a small
// panel at the screen's edge shows that this computer is being supported and stops receiving
// connections with one click. It is the host's control panel in its support form, on a thread
// and X connection of its own; it shares only two flags with the page. It stacks itself directly
// above the host's own panel when that one publishes where it is, else it sits bottom right.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/support/neighbours.hpp"
#include "launcher/support/wing_layout.hpp"

namespace qz_stream::linux_support_wing {

// What the panel sees of the published anchor this round: the rectangle to stack in and the
// anchor window's top, or none (the corner).
struct Anchor {
  linux_host_wing::AnchorRect rect;
  std::int16_t top = 0;
};

// Reads the root property and checks the window it names (viewable, the host panel's class,
// inside its published rectangle on this screen). An error reply to the attributes query means
// no anchor; a failed request or an error reply to the class or geometry query throws.
std::optional<Anchor> read_anchor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t rect_atom,
                                  std::uint16_t screen_width, std::uint16_t screen_height);

// Where the panel of `style` goes: above the anchor, else the bottom-right corner (a collapsed
// panel keeping the full panel's top edge); none when it does not fit.
std::optional<linux_host_wing::Placement> place(const host_wing_style::PanelStyle& style,
                                                const std::optional<Anchor>& anchor, std::uint16_t screen_width,
                                                std::uint16_t screen_height);

// The thread's body. Sends "" on `started` once the window exists, or the failure's text; then
// runs until `shutdown` is set (by the owner, the stop control or the window's destruction).
// Errors after the start end the loop quietly: the page sees the panel go, not a crash.
void run(const std::shared_ptr<std::atomic<bool>>& shutdown, const std::shared_ptr<std::atomic<bool>>& stop_request,
         const std::function<void(std::string)>& started);

class SupportWing final : public qz_launcher::support_view::SupportWing {
 public:
  // Starts the `quenzel-support-wing` thread and waits up to 3 s for its window. Throws
  // "Could not show support controls: {why}" or "Support controls did not start".
  static std::unique_ptr<SupportWing> show();
  // Tells the thread to close the window; it does within one round.
  ~SupportWing() override;
  SupportWing(const SupportWing&) = delete;
  SupportWing& operator=(const SupportWing&) = delete;

  std::atomic<bool>& stop_requested() override { return *stop_request_; }
  // Whether the window thread has closed the window (stop pressed, destroyed, or failed).
  bool closed() const { return shutdown_->load(); }

 private:
  SupportWing(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<std::atomic<bool>> stop_request)
      : shutdown_(std::move(shutdown)), stop_request_(std::move(stop_request)) {}
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::shared_ptr<std::atomic<bool>> stop_request_;
};

}  // namespace qz_stream::linux_support_wing

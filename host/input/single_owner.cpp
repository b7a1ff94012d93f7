// The one-owner arbiter: until further viewers are served, one input stream owns the desktop's
// input. Merging several owners (a key down while any of them holds it, pads and pen falling
// back to the previous user) replaces this file whole.
#include <fmt/format.h>

#include "base/log.hpp"
#include "host/input/ownership.hpp"

namespace qz_stream::host_input {

namespace in = qz_proto::input;

// Replaces the contents of out with the records to inject for one command. Only records that
// passed the ownership checks reach out, so a refused stream cannot move last_pointer_.
void InputOwnership::apply_into(InputCommand command, std::vector<InputMsg>& out) {
  out.clear();
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RegisterFeedback>) {
          feedback_.insert_or_assign(c.owner, std::move(c.sender));
        } else if constexpr (std::is_same_v<C, Input>) {
          event(c.owner, c.msg, out);
        } else {
          end(c.owner, out);
        }
      },
      command);
  // Searching from the back finds the newest record that has a position, and the loop stops there.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (const auto* m = std::get_if<in::MouseMoveAbs>(&*it)) {
      last_pointer_ = std::make_pair(m->x, m->y);
    } else if (const auto* b = std::get_if<in::MouseButton>(&*it)) {
      last_pointer_ = std::make_pair(b->x, b->y);
    } else if (const auto* p = std::get_if<in::Pen>(&*it)) {
      last_pointer_ = std::make_pair(p->x, p->y);
    } else {
      continue;
    }
    break;
  }
}

void InputOwnership::event(std::uint64_t owner, const InputMsg& msg, std::vector<InputMsg>& out) {
  // The first stream to send any input record becomes the owner, even if that record is dropped
  // further down. It stays so until end is called for it.
  if (!current_) current_ = owner;
  if (*current_ != owner) {
    // insert reports true only for a new id, so a refused stream is logged once however much it
    // sends.
    if (refused_.insert(owner).second) {
      qz_base::log::warn("input from a second input stream is not merged in this build");
    }
    return;
  }
  if (std::holds_alternative<in::CursorMode>(msg)) return;
  if (const auto* k = std::get_if<in::Key>(&msg)) {
    // A repeated press leaves the set unchanged but is still passed on.
    if (k->pressed) {
      held_keys_.insert(k->hid_usage);
    } else if (held_keys_.erase(k->hid_usage) == 0) {
      return;  // a release of a key this owner never pressed
    }
  } else if (const auto* b = std::get_if<in::MouseButton>(&msg)) {
    if (b->pressed) {
      // The press position is kept as a fallback for the release that end may have to make.
      held_buttons_.insert_or_assign(b->button, std::make_pair(b->x, b->y));
    } else if (held_buttons_.erase(b->button) == 0) {
      return;
    }
  }
  out.push_back(msg);
}

void InputOwnership::end(std::uint64_t owner, std::vector<InputMsg>& out) {
  feedback_.erase(owner);
  refused_.erase(owner);
  // A stream that is not the current owner holds nothing, so its end releases nothing. With no
  // owner the comparison is also unequal.
  if (current_ != owner) return;
  current_.reset();
  for (std::uint16_t usage : held_keys_) out.push_back(in::Key{usage, false, 0});
  for (const auto& [button, at] : held_buttons_) {
    // Releasing at the newest pointer position ends a drag where the pointer is: pressed at
    // 100,200 and moved to 300,400, the button is released at 300,400.
    const auto pos = last_pointer_.value_or(at);
    out.push_back(in::MouseButton{button, false, pos.first, pos.second, 0});
  }
  held_keys_.clear();
  held_buttons_.clear();
}

bool InputOwnership::send_rumble(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t) { return false; }

bool InputOwnership::key_held(std::uint16_t usage) const { return held_keys_.contains(usage); }

bool InputOwnership::button_held(std::uint8_t button) const { return held_buttons_.contains(button); }

}  // namespace qz_stream::host_input

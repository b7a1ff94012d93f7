/*
 * Turns one InputCommand at a time into the list of records to inject. apply_into points out_ at
 * the caller's vector and dispatches on the command type; the helpers append through inject(),
 * which therefore works only during that call. Plain input goes to event(), which keeps what each
 * owner holds in owners_. A participant's keys, buttons and pen take the same path under the
 * stream id, while its pads go through managed_gamepad() and a slot map. end() undoes what an
 * owner held, and send_rumble() follows the pad state back from host slot to viewer.
 */
#include "host/input/ownership.hpp"

#include <algorithm>


namespace qz_stream::host_input {

namespace in = qz_proto::input;

namespace {

// Callers remove an id before appending it again, so an order list holds an owner at most once and
// its back is the latest user.
void remove_id(std::vector<std::uint64_t>& order, std::uint64_t id) {
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

template <class M>
std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_of(const InputMsg& msg) {
  if (const auto* m = std::get_if<M>(&msg)) return std::make_pair(m->x, m->y);
  return std::nullopt;
}

}  // namespace

// Sets the slot alone; the other fields keep GamepadReport's defaults, which therefore have to
// stay the values of a pad at rest.
in::GamepadReport neutral_report(std::uint8_t slot) {
  in::GamepadReport r;
  r.slot = slot;
  return r;
}

// -----------------------------------------------------------------------------------------------
// The arbiter

bool InputOwnership::key_held(std::uint16_t usage) const {
  return std::any_of(owners_.begin(), owners_.end(), [&](const auto& o) { return o.second.keys.count(usage) > 0; });
}

bool InputOwnership::button_held(std::uint8_t button) const {
  return std::any_of(owners_.begin(), owners_.end(),
                     [&](const auto& o) { return o.second.buttons.count(button) > 0; });
}

// Counts a pad that is connected but has not reported yet; a refused pad does not count.
bool InputOwnership::slot_used_by_owner(std::uint8_t slot) const {
  return std::any_of(owners_.begin(), owners_.end(), [&](const auto& o) { return o.second.pads.count(slot) > 0; });
}

bool InputOwnership::slot_mapped_by_participant(std::uint8_t slot) const {
  for (const auto& [id, p] : participants_) {
    for (const auto& [viewer_slot, host_slot] : p.pad_map) {
      if (host_slot == slot) return true;
    }
  }
  return false;
}

void InputOwnership::apply_into(InputCommand command, std::vector<InputMsg>& out) {
  out.clear();
  out_ = &out;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RegisterFeedback>) {
          feedback_.insert_or_assign(c.owner, std::move(c.sender));
        } else if constexpr (std::is_same_v<C, Input>) {
          event(c.owner, c.msg);
        } else if constexpr (std::is_same_v<C, OwnerClosed>) {
          end(c.owner);
        } else if constexpr (std::is_same_v<C, StreamOpened>) {
          // close() raises this flag before its ParticipantClosed is queued, so an opening handled
          // late must not bring the participant back.
          if (c.participant.closed->load()) return;
          const std::string& id = *c.participant.id;
          streams_[c.stream] = id;
          auto it = participants_.find(id);
          if (it != participants_.end() && it->second.flag != c.participant.closed && it->second.closed) {
            // A closed participant still waiting for its streams to go gives way to a new one.
            participants_.erase(it);
            it = participants_.end();
          }
          if (it == participants_.end()) {
            ParticipantState fresh;
            fresh.flag = c.participant.closed;
            it = participants_.emplace(id, std::move(fresh)).first;
          }
          ParticipantState& p = it->second;
          // Stream ids only grow, so a smaller one is a late opening: with stream 7 current, an
          // opening of stream 5 changes nothing here.
          if (c.stream <= p.latest) return;
          // Releases what the replaced stream held while `current` still names it; its own
          // StreamClosed will no longer match and will release nothing.
          if (p.current) neutralize_managed_stream(p, *p.current);
          p.current = c.stream;
          p.latest = c.stream;
          // pad_map stays, so pads keep their host slots, but the first pad record of the new
          // stream must pass the kind check in managed_pad_slot again.
          p.connected.clear();
        } else if constexpr (std::is_same_v<C, ManagedInput>) {
          ParticipantState* p = participant_of(c.participant);
          // Input still queued from a replaced stream is dropped here; otherwise it could press
          // keys that no later end() would release.
          if (!p || p->closed || p->current != c.stream) return;
          if (std::holds_alternative<in::GamepadConnect>(c.msg) ||
              std::holds_alternative<in::GamepadConnectTyped>(c.msg) ||
              std::holds_alternative<in::GamepadReport>(c.msg) ||
              std::holds_alternative<in::GamepadDisconnect>(c.msg)) {
            managed_gamepad(*p, c.msg);
          } else {
            event(c.stream, c.msg);
          }
        } else if constexpr (std::is_same_v<C, StreamClosed>) {
          ParticipantState* p = participant_of(c.participant);
          // For a stream already replaced, only its entry in streams_ is left to remove; the newer
          // stream's keys and pads must not be touched.
          if (p && !p->closed && p->current == c.stream) {
            neutralize_managed_stream(*p, c.stream);
            p->current.reset();
          }
          streams_.erase(c.stream);
          forget_closed_participant(*c.participant.id);
        } else if constexpr (std::is_same_v<C, ParticipantClosed>) {
          ParticipantState* p = participant_of(c.participant);
          if (!p) return;
          p->closed = true;
          if (p->current) {
            std::uint64_t stream = *p->current;
            p->current.reset();
            end(stream);
          }
          // Unlike a change of stream, closing unplugs the pads and frees their host slots, even
          // if the participant's entry has to stay a while longer.
          disconnect_managed_pads(*p);
          forget_closed_participant(*c.participant.id);
        }
      },
      command);
  // Searches backwards for the last position among the records to inject, not among those
  // received. A return inside the visitor leaves only the visitor, so this step and the reset of
  // out_ still run.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    auto p = pointer_of<in::MouseMoveAbs>(*it);
    if (!p) p = pointer_of<in::MouseButton>(*it);
    if (!p) p = pointer_of<in::Pen>(*it);
    if (p) {
      last_pointer_ = p;
      break;
    }
  }
  out_ = nullptr;
}

InputOwnership::ParticipantState* InputOwnership::participant_of(const ManagedInputIdentity& who) {
  auto it = participants_.find(*who.id);
  // Compares the flag's address, not its value, so a late command from an earlier participant with
  // the same id finds nothing.
  if (it == participants_.end() || it->second.flag != who.closed) return nullptr;
  return &it->second;
}

void InputOwnership::event(std::uint64_t owner, const InputMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, in::MouseMoveAbs> || std::is_same_v<M, in::MouseMoveRel> ||
                      std::is_same_v<M, in::MouseWheel> || std::is_same_v<M, in::NextInputSource>) {
          inject(m);
        } else if constexpr (std::is_same_v<M, in::CursorMode>) {
          // The host's cursor mode is not a viewer's to set.
        } else if constexpr (std::is_same_v<M, in::MouseButton>) {
          if (m.pressed) {
            // Asked before this press is recorded, or the answer would always be yes. If A and
            // then B press button 0, only A's press is injected; A's repeat passes, A's release is
            // withheld because B still holds it, and B's release goes out.
            bool anyone = button_held(m.button);
            auto& held = owners_[owner].buttons;
            bool repeat = held.count(m.button) > 0;
            held[m.button] = {m.x, m.y};
            if (repeat || !anyone) inject(m);
          } else {
            auto it = owners_.find(owner);
            // A release from an owner that does not hold the button is ignored, so it cannot lift
            // another viewer's press.
            if (it == owners_.end() || it->second.buttons.erase(m.button) == 0) return;
            if (!button_held(m.button)) inject(m);
          }
        } else if constexpr (std::is_same_v<M, in::Key>) {
          if (m.pressed) {
            bool anyone = key_held(m.hid_usage);
            auto& held = owners_[owner].keys;
            // A repeat from an owner already holding the key is passed on, even when others hold
            // it too; a first press on a key held elsewhere is only recorded.
            bool repeat = !held.insert(m.hid_usage).second;
            if (repeat || !anyone) inject(m);
          } else {
            auto it = owners_.find(owner);
            if (it == owners_.end() || it->second.keys.erase(m.hid_usage) == 0) return;
            if (!key_held(m.hid_usage)) inject(m);
          }
        } else if constexpr (std::is_same_v<M, in::Pen>) {
          owners_[owner].last_pen = m;
          remove_id(pen_order_, owner);
          pen_order_.push_back(owner);
          inject(m);
        } else if constexpr (std::is_same_v<M, in::GamepadConnect> || std::is_same_v<M, in::GamepadConnectTyped>) {
          if (m.slot > 3) return;
          in::GamepadKind kind = in::GamepadKind::Xbox360;
          if constexpr (std::is_same_v<M, in::GamepadConnectTyped>) kind = m.kind;
          auto& state = owners_[owner];
          auto known = slot_kinds_.find(m.slot);
          // A host slot that a Team participant drives is refused like a kind conflict: two
          // viewers would otherwise drive one pad without either knowing.
          if ((known != slot_kinds_.end() && known->second != kind) || slot_mapped_by_participant(m.slot)) {
            // The refusal is remembered so that reports for this slot are dropped too. It lasts
            // until this owner connects successfully, disconnects the slot or ends.
            state.refused_pads.insert(m.slot);
            return;
          }
          // Must be read before try_emplace adds this owner's own pad. An owner joining a pad in
          // use injects no second connect, and a report it already stored is kept.
          bool used_before = slot_used_by_owner(m.slot);
          state.pads.try_emplace(m.slot);
          state.refused_pads.erase(m.slot);
          slot_kinds_[m.slot] = kind;
          if (!used_before) inject(m);
        } else if constexpr (std::is_same_v<M, in::GamepadDisconnect>) {
          if (m.slot > 3) return;
          auto it = owners_.find(owner);
          if (it == owners_.end()) return;
          it->second.refused_pads.erase(m.slot);
          // The pad is erased before release_pad runs, because slot_used_by_owner would otherwise
          // still count this owner.
          if (it->second.pads.erase(m.slot) == 0) return;
          release_pad(owner, m.slot);
        } else if constexpr (std::is_same_v<M, in::GamepadReport>) {
          if (m.slot > 3) return;
          auto& state = owners_[owner];
          if (state.refused_pads.count(m.slot)) return;
          // A report without a connect claims the slot as an Xbox360 pad, unless the slot has
          // another kind or belongs to a participant; no connect record is injected.
          if (!state.pads.count(m.slot)) {
            auto known = slot_kinds_.find(m.slot);
            if ((known != slot_kinds_.end() && known->second != in::GamepadKind::Xbox360) ||
                slot_mapped_by_participant(m.slot)) {
              state.refused_pads.insert(m.slot);
              return;
            }
            slot_kinds_.try_emplace(m.slot, in::GamepadKind::Xbox360);
          }
          state.pads[m.slot] = m;
          auto& order = pad_order_[m.slot];
          remove_id(order, owner);
          order.push_back(owner);
          inject(m);
        }
      },
      msg);
}

void InputOwnership::release_pad(std::uint64_t owner, std::uint8_t slot) {
  auto& order = pad_order_[slot];
  // Read before the id is removed. If A and then B reported on slot 0 and B leaves, A's last
  // report is injected again; if A leaves, the pad already shows B's state and nothing is sent.
  bool was_last = !order.empty() && order.back() == owner;
  remove_id(order, owner);
  if (slot_used_by_owner(slot)) {
    if (!was_last) return;
    if (!order.empty()) {
      const auto& state = owners_.at(order.back());
      auto pad = state.pads.find(slot);
      if (pad != state.pads.end() && pad->second) {
        inject(*pad->second);
        return;
      }
    }
    // The remaining owners have connected but not reported, so there is no state to fall back to
    // and the pad is put at rest.
    inject(neutral_report(slot));
    return;
  }
  pad_order_.erase(slot);
  slot_kinds_.erase(slot);
  inject(in::GamepadDisconnect{slot, 0});
}

void InputOwnership::end(std::uint64_t owner) {
  feedback_.erase(owner);
  // Takes the owner out of the map first, so that key_held, button_held and slot_used_by_owner
  // answer for the remaining owners alone.
  auto node = owners_.extract(owner);
  if (node.empty()) return;
  OwnerState& gone = node.mapped();
  for (std::uint16_t usage : gone.keys) {
    if (!key_held(usage)) inject(in::Key{usage, false, 0});
  }
  for (const auto& [button, pressed_at] : gone.buttons) {
    if (button_held(button)) continue;
    // Releases at the latest injected position, so the pointer does not jump back to where the
    // button went down; the press position serves only when none is known.
    auto [x, y] = last_pointer_.value_or(pressed_at);
    inject(in::MouseButton{button, false, x, y, 0});
  }
  bool was_last = !pen_order_.empty() && pen_order_.back() == owner;
  remove_id(pen_order_, owner);
  // Only the owner that used the pen last affects what it shows. The previous user's sample is
  // restored if there is one; otherwise the pen is lifted where it was.
  if (was_last) {
    const in::Pen* previous = nullptr;
    if (!pen_order_.empty()) {
      auto it = owners_.find(pen_order_.back());
      if (it != owners_.end() && it->second.last_pen) previous = &*it->second.last_pen;
    }
    if (previous) {
      inject(*previous);
    } else if (gone.last_pen) {
      in::Pen lifted = *gone.last_pen;
      lifted.tip = lifted.in_range = lifted.barrel = lifted.barrel2 = lifted.eraser = false;
      lifted.pressure = 0;
      inject(lifted);
    }
  }
  for (const auto& [slot, report] : gone.pads) release_pad(owner, slot);
}

std::optional<std::uint8_t> InputOwnership::managed_pad_slot(ParticipantState& p, std::uint8_t viewer_slot,
                                                             in::GamepadKind kind) {
  if (viewer_slot > 3) return std::nullopt;
  auto mapped = p.pad_map.find(viewer_slot);
  if (mapped != p.pad_map.end()) {
    // The same kind reuses the mapping without injecting a connect, since the host pad is still
    // plugged in from before, perhaps by an earlier stream.
    if (p.pad_kinds[viewer_slot] == kind) {
      p.connected.insert(viewer_slot);
      p.refused.erase(viewer_slot);
      return mapped->second;
    }
    // A different kind is refused but the mapping stays; the viewer must disconnect the slot to
    // change its kind, or connect again with the old one.
    p.refused.insert(viewer_slot);
    p.connected.erase(viewer_slot);
    return std::nullopt;
  }
  // Takes the lowest host slot that neither a participant nor a plain owner uses: if one
  // participant has host 0, another's viewer slot 0 becomes host 1. With all four taken nothing is
  // recorded, so a later report tries again.
  for (std::uint8_t host = 0; host <= 3; ++host) {
    if (slot_mapped_by_participant(host) || slot_kinds_.count(host)) continue;
    p.pad_map[viewer_slot] = host;
    p.pad_kinds[viewer_slot] = kind;
    p.connected.insert(viewer_slot);
    if (kind == in::GamepadKind::Xbox360) {
      inject(in::GamepadConnect{host, 0});
    } else {
      inject(in::GamepadConnectTyped{host, kind, 0});
    }
    return host;
  }
  return std::nullopt;
}

void InputOwnership::managed_gamepad(ParticipantState& p, const InputMsg& msg) {
  if (const auto* c = std::get_if<in::GamepadConnect>(&msg)) {
    managed_pad_slot(p, c->slot, in::GamepadKind::Xbox360);
  } else if (const auto* t = std::get_if<in::GamepadConnectTyped>(&msg)) {
    managed_pad_slot(p, t->slot, t->kind);
  } else if (const auto* r = std::get_if<in::GamepadReport>(&msg)) {
    std::optional<std::uint8_t> host;
    if (p.connected.count(r->slot) && !p.refused.count(r->slot)) {
      host = p.pad_map.at(r->slot);
    } else if (!p.refused.count(r->slot)) {
      // Covers a report without a connect on this stream. It asks for Xbox360, so a pad mapped as
      // another kind is refused until the viewer connects it with that kind.
      host = managed_pad_slot(p, r->slot, in::GamepadKind::Xbox360);
    }
    if (!host) return;
    in::GamepadReport translated = *r;
    translated.slot = *host;
    inject(translated);
  } else if (const auto* d = std::get_if<in::GamepadDisconnect>(&msg)) {
    auto mapped = p.pad_map.find(d->slot);
    std::optional<std::uint8_t> host;
    // Copied out before the erase below, which invalidates the iterator.
    if (mapped != p.pad_map.end()) host = mapped->second;
    p.pad_map.erase(d->slot);
    p.pad_kinds.erase(d->slot);
    p.connected.erase(d->slot);
    p.refused.erase(d->slot);
    if (host) inject(in::GamepadDisconnect{*host, 0});
  }
}

void InputOwnership::neutralize_managed_stream(ParticipantState& p, std::uint64_t stream) {
  // end() does not reach the participant's pads, as they are never entered in owners_; the loop
  // puts them at rest and leaves them plugged in.
  end(stream);
  for (const auto& [viewer_slot, host_slot] : p.pad_map) inject(neutral_report(host_slot));
}

void InputOwnership::disconnect_managed_pads(ParticipantState& p) {
  for (const auto& [viewer_slot, host_slot] : p.pad_map) inject(in::GamepadDisconnect{host_slot, 0});
  p.pad_map.clear();
  p.pad_kinds.clear();
  p.connected.clear();
  p.refused.clear();
}

void InputOwnership::forget_closed_participant(const std::string& id) {
  auto it = participants_.find(id);
  if (it == participants_.end() || !it->second.closed) return;
  // The closed entry stays until the last stream recorded under this id has been closed, so this
  // is called after both StreamClosed and ParticipantClosed.
  for (const auto& [stream, owner] : streams_) {
    if (owner == id) return;
  }
  participants_.erase(it);
}

bool InputOwnership::send_rumble(std::uint8_t slot, std::uint8_t strong, std::uint8_t weak,
                                 std::uint16_t duration_ms) {
  if (duration_ms > 2000 || slot > 3) return false;
  std::optional<std::uint64_t> target;
  std::uint8_t viewer_slot = slot;
  // A participant's pad is looked up by host slot and renumbered for the viewer: with viewer slot
  // 0 mapped to host 1, rumble for host 1 is sent as slot 0 to the current stream.
  for (const auto& [id, p] : participants_) {
    if (p.closed || !p.current) continue;
    for (const auto& [vs, hs] : p.pad_map) {
      if (hs == slot) {
        target = *p.current;
        viewer_slot = vs;
        break;
      }
    }
    if (target) break;
  }
  if (!target) {
    // Among plain owners the latest to report on the pad gets the rumble; one that has only
    // connected is not in this list.
    auto order = pad_order_.find(slot);
    if (order == pad_order_.end() || order->second.empty()) return false;
    target = order->second.back();
  }
  auto sender = feedback_.find(*target);
  if (sender == feedback_.end()) return false;
  // The cursor stream's rumble record: the pad as the viewer numbers it, the two magnitudes and
  // the duration.
  return sender->second.try_send(qz_proto::cursor::Kind5{viewer_slot, strong, weak, duration_ms}).sent();
}

}  // namespace qz_stream::host_input

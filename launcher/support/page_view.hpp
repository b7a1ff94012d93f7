// The "Remote connection" page drawn from its state: the host card (this computer's ID and
// password, receiving on and off), the viewer card (another computer's ID and password, the
// recent connections), the name editor and the direct connection card's body. Immediate mode:
// every action takes effect in the frame it is clicked in.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/widgets.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/page_text.hpp"
#include "launcher/support/viewer_card.hpp"

namespace qz_launcher::support_view {

// What the application hands the page each frame.
struct PageInputs {
  AccountMode mode = AccountMode::SignedOut;
  // Reads the account's viewer credential when a signed-in connect request needs it (never once
  // a frame); throwing (the credential store is busy) drops that request.
  std::function<std::optional<std::string>()> viewer_token = [] { return std::optional<std::string>(); };
  std::uint64_t now_ms = 0;
  std::function<void(std::string_view)> copy = [](std::string_view text) {
    ImGui::SetClipboardText(std::string(text).c_str());
  };
  std::function<std::vector<qz_stream::support_runtime::RecentConnection>()> recent = [] {
    return qz_stream::support_runtime::recent();
  };
  RecentEdits edits;
  // The direct connection card's buffers (the application's) and its last probe's status line.
  std::string* direct_host = nullptr;
  std::string* direct_port = nullptr;
  std::string direct_status;
};

struct PageResult {
  // The user asked to connect while signed out: the application shows its Account tab.
  bool sign_in = false;
  // Draw again within 500 ms (poll keeps running), or at once (a list changed).
  bool redraw_soon = false;
  bool redraw_now = false;
  // The direct card composed an address to probe.
  std::optional<std::string> probe_address;
};

// Where the page put what tests press; filled when asked for.
struct PageLayout {
  ImVec2 host_card{}, viewer_card{};
  ui_icons::Response receive_button{}, connect_button{}, refresh_button{}, eye_button{}, copy_id_button{};
  bool cards_disabled = false;
};

PageResult draw(State& s, PageInputs& in, PageLayout* layout = nullptr);

}  // namespace qz_launcher::support_view

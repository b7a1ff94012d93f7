// qz-launcher's application object and its window event loop.
//
// Start-up makes sure one launcher runs per profile, settles the display language, builds the
// `App` with its twelve result channels and hands it to the event loop, which owns it until the
// program ends. Everything the launcher shows or does afterwards runs on the main thread as a
// method of `App`; blocking work runs on effect threads that answer through the channels.
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <chrono>
#include <imgui.h>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "gpu/corner_mask.hpp"
#include "gpu/imgui_renderer.hpp"
#include "gpu/shape.hpp"
#include "gpu/vulkan.hpp"
#include "gpu/window.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/frame.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/launcher_menu.hpp"
#include "launcher/shell/results.hpp"
#include "launcher/shell/tray_linux.hpp"

struct ImGuiContext;

namespace qz_launcher {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using MenuAction = qz_stream::launcher_menu::Action;

// One receiving and sending side of an unbounded result channel.
template <class T>
struct ResultChannel {
  qz_base::UnboundedSender<T> tx;
  qz_base::Receiver<T> rx;
  static ResultChannel make() {
    auto [tx, rx] = qz_base::unbounded_channel<T>();
    return {std::move(tx), std::move(rx)};
  }
};

// The GPU presenter of the window: device, surface and its configuration, the window shape and
// (on surfaces with alpha) the corner mask.
struct Gpu {
  std::unique_ptr<qz_gpu::Instance> instance;
  std::unique_ptr<qz_gpu::Surface> surface;
  std::unique_ptr<qz_gpu::Device> device;
  std::unique_ptr<qz_gpu::Swapchain> swapchain;
  qz_gpu::SurfaceConfig config;
  std::optional<qz_gpu::linux_window_shape::WindowShape> window_shape;
  std::unique_ptr<qz_gpu::linux_corner_mask::CornerMask> corner_mask;
  bool has_corner_mask() const { return corner_mask != nullptr; }

  // The asynchronous set-up of the toolkit's own kind, driven to completion: instance, surface
  // ("create surface"), adapter ("no suitable GPU adapter"), device ("request device"), format,
  // shape, alpha mode and configuration.
  static std::unique_ptr<Gpu> create(qz_gpu::shell::Shell& shell, const qz_gpu::shell::Window& window);
  void reconfigure();
};

// The GUI toolkit's state for the window: its context, the kit's textures and the renderer.
struct GuiState {
  ImGuiContext* context = nullptr;
  std::unique_ptr<qz_gpu::imgui::Renderer> renderer;
  std::unique_ptr<kit::Textures> textures;
  kit::Context kit;
  bool sdl_ready = false;
  float pixels_per_point = 1.0f;
  ~GuiState();
};

// The surface's alpha modes in the launcher's order: premultiplied, postmultiplied, opaque,
// else the first offered.
VkCompositeAlphaFlagBitsKHR choose_alpha(VkCompositeAlphaFlagsKHR offered);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- window (filled when the loop starts) ---
  std::unique_ptr<qz_gpu::shell::Shell> shell;
  std::shared_ptr<qz_gpu::shell::Window> window;
  std::unique_ptr<GuiState> gui_state;
  std::unique_ptr<Gpu> gpu;
  std::optional<resident_tray::platform::Tray> tray;

  // --- navigation ---
  std::uint8_t tab = 0;
  std::uint8_t previous_tab = 5;
  std::uint8_t setup_prompt = 2;
  std::string notice;
  std::string search_text;
  std::string port_text = "7000";
  std::uint8_t settings_section = 0;
  bool hosting_touched = false;
  std::optional<EditConnection> edit_connection;
  // Present while a sign-out left saved access behind: new work is refused with it.
  std::optional<std::string> sign_out_notice;
  std::unique_ptr<Connections> connections = std::make_unique<UnavailableConnections>();

  // Where the last frame drew each tab's button (centres, in points), for tests that click them.
  std::array<ImVec2, 5> tab_centres{};

  // --- generations: results carrying an older one are dropped ---
  std::uint64_t profile_generation = 0;
  std::uint64_t directory_generation = 0;
  std::uint64_t personal_host_attempt = 0;
  std::uint64_t team_generation = 0;
  std::optional<account_effects::AccountKey> account_key;  // the signed-in account's
  std::optional<std::string> selected_workspace;
  std::optional<std::string> company_message;

  // --- start-up flags ---
  bool start_hidden = false;
  bool hidden_to_tray = false;
  bool host_token_present = false;
  Instant started_at = Clock::now();
  first_run::State first_run;

  // --- loop state ---
  std::optional<Instant> next_redraw_at;
  bool session_setup_after_frame = false;
  std::optional<Instant> session_setup_at;
  std::optional<Instant> wait_until;  // when the loop wakes next; none: at the next event
  bool exit_requested = false;
  std::uint32_t wake_event = 0;  // the SDL user event type of `Wake`
  // Pushes a `Wake` (any thread).
  std::function<void()> waker() const;

  // --- result channels, in the order they are made ---
  qz_base::Receiver<MenuAction> activation_rx;
  ResultChannel<viewer_launch::Update> launcher;
  ResultChannel<account_effects::SessionCleanup> session_cleanup;
  ResultChannel<account_effects::ProfileUpdate> profile;
  ResultChannel<account_effects::TeamUpdate> team;
  ResultChannel<enrollment::TeamEnrollmentUpdate> team_enrollment;
  ResultChannel<enrollment::CompanyHostRegistrationUpdate> company_host_registration;
  ResultChannel<enrollment::CompanyHostEnrollmentUpdate> company_host_enrollment;
  ResultChannel<host_effects::ManagedHostUpdate> managed_host;
  ResultChannel<host_effects::PersonalHostUpdate> personal_host;
  ResultChannel<MenuAction> menu;
  ResultChannel<account_effects::BrowserOpenUpdate> browser_open;

  // --- the loop handler ---
  void resumed();
  void window_event(const SDL_Event& event);
  // Draws a frame when the window and its GPU and toolkit state exist; the action it chose.
  std::optional<Action> draw();
  void apply(const Action& action);
  // The frame's content inside the root area (after the background), its requests in `out`.
  void draw_frame(FrameRequests& out);
  // The write-back after the UI pass and the frame's one action.
  std::optional<Action> finish_frame(FrameRequests requests);
  void process_background();
  void quit();
  // Show, focus and redraw the window (when it exists); clears hidden_to_tray.
  void show_window(bool focus = true);
  bool tray_usable() const;

  // Tests and benchmarks watch frames through this (after each presented frame).
  std::function<void(App&)> on_frame;
  // A page drawn in place of the launcher's own (the kit gallery of the tests).
  std::function<void()> page;
  // Registers the fonts for the display language again and uploads the new atlas.
  void reinstall_fonts();

 private:
  std::optional<Action> draw_page();
  std::optional<bool> draw_sidebar();
  void draw_edit_dialog(FrameRequests& out);
  void draw_tab_page(FrameRequests& out);
  void sign_out();
  bool apply_profile(const account_effects::ProfileUpdate& update);
  bool apply_team(const account_effects::TeamUpdate& update);
  bool apply_personal_host(const host_effects::PersonalHostUpdate& update);
  float ppp() const;
  void present();
  void handle_resize(std::uint32_t w, std::uint32_t h);
  void setup_gui();
};

// Runs the event loop with `app` until it quits; throws the loop's errors.
void run_event_loop(App& app);

// The entry point: exit status 0, or 1 after "Error: {chain}".
int main(int argc, char** argv);

// Whether the profile holds none of the ten files a used profile has (queried without following
// links; any failure other than "not found" counts as used).
bool profile_is_fresh(const std::optional<std::filesystem::path>& profile_dir,
                      const std::filesystem::path& client_settings, const std::filesystem::path& host_settings);

// "Quenzel — Test profile" when QUENZEL_PROFILE_DIR is set (any value), else "Quenzel".
std::string window_title(bool profile_override_set);

}  // namespace qz_launcher

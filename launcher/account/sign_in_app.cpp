// The application's sign-in: the start and its checks, the cancel, the page's e-mail commands,
// and what the worker's step messages and its one answer do.
#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "launcher/account/account_view.hpp"
#include "launcher/account/sign_in.hpp"
#include "launcher/shell/app.hpp"
#include "signal/transport.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/team/directory.hpp"

namespace qz_launcher {

namespace ae = account_effects;

namespace {

std::string chain_of_current() {
  const auto error = qz_base::to_error(std::current_exception());
  return error ? error->chain() : std::string("unknown error");
}

}  // namespace

void App::sign_in(bool google, bool guest, std::optional<std::string> address) {
  if (sign_out_notice) {
    notice = *sign_out_notice;
    return;
  }
  // The account is about to change: an enrollment under way would save company access for the
  // old one (and, on success, cancel this sign-in), so both enrollments end here.
  abandon_team_enrollment();
  abandon_company_host_enrollment();
  auto_host.reset();
  if (login_running) return;
  if (guest) {
    try {
      // Said in the notice, which shows above the sign-in page and the account page alike.
      if (qz_stream::team_directory::TeamDirectory::load()) {
        notice = "Company access is already saved. Sign out before using another company sign-in.";
        return;
      }
    } catch (const std::exception&) {
      notice = "Could not check saved company access: " + chain_of_current();
      return;
    }
  } else {
    std::optional<std::string> saved;
    try {
      saved = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
    } catch (const std::exception& e) {
      // Another program holds the store: whether a credential is saved is unknown, so nothing
      // starts now (the next click asks again).
      if (qz_stream::account::credential_store_busy(e)) return;
    }
    const bool signed_in = saved.has_value();
    qz_base::wipe(saved);
    if (signed_in) return;
  }
  // A new sign-in lets the next company list start the company host again, which an earlier
  // sign-out or a host the user stopped had held back.
  hosting_touched = false;
  const auto configured = ae::signal_config(client_settings_path);
  if (!configured) {
    notice = "No hosted directory configured";
    return;
  }
  if (!qz_signal::transport::is_hosted(configured->address)) {
    notice = "Sign in is available for the hosted directory only";
    return;
  }
  cancel_login();
  email_login.guest = guest;
  const std::uint64_t generation = login_generation;
  login_running = true;
  login_google = google;
  login_directory = configured->address;
  auto [cancel_tx, cancel_rx] = qz_base::oneshot_channel<bool>();
  login_cancel.emplace(std::move(cancel_tx));
  auto [command_tx, command_rx] = qz_base::unbounded_channel<ae::EmailCommand>();
  auto [step_tx, step_rx] = qz_base::unbounded_channel<ae::EmailStepMessage>();
  if (!google) {
    // Queued before the worker starts, so that the worker sees it first and does not ask the
    // page for the address it already has.
    if (address) (void)command_tx.send(ae::EmailCommand{ae::EmailCommand::Kind::SubmitAddress, std::move(*address), false});
    email_login.commands.emplace(std::move(command_tx));
    email_login.steps.emplace(std::move(step_rx));
    email_login.busy = true;
  }
  notice = "Preparing secure sign-in…";
  // The worker owns its halves; a cancel (or the sender's drop) ends it without an answer.
  auto cancel = std::make_shared<qz_base::OneshotReceiver<bool>>(std::move(cancel_rx));
  auto commands = std::make_shared<qz_base::Receiver<ae::EmailCommand>>(std::move(command_rx));
  profile_fetches.run([cancel, commands, steps = std::move(step_tx), tx = sign_in_results.tx,
                       directory = configured->address, device_name = qz_stream::account::default_device_name(""),
                       google, guest, generation, clock = clock] {
    using Ending = std::optional<ae::SignInUpdate>;  // none: cancelled
    auto [end_tx, end_rx] = qz_base::unbounded_channel<Ending>();
    try {
      auto rt = qz_base::Runtime::multi_thread({.name = "qz-sign-in", .workers = 1});
      auto wait_cancel = [](std::shared_ptr<qz_base::OneshotReceiver<bool>> c,
                            qz_base::UnboundedSender<Ending> out) -> boost::asio::awaitable<void> {
        (void)co_await c->recv();
        (void)out.send(std::nullopt);
      };
      auto body = [](std::shared_ptr<qz_base::Receiver<ae::EmailCommand>> cmds,
                     qz_base::UnboundedSender<ae::EmailStepMessage> out_steps,
                     qz_base::UnboundedSender<ae::SignInUpdate> reports, std::string dir, std::string name,
                     bool is_google, bool is_guest, std::uint64_t gen, qz_base::Clock* c,
                     qz_base::UnboundedSender<Ending> out) -> boost::asio::awaitable<void> {
        ae::SignInUpdate update =
            co_await ae::sign_in_body(std::move(dir), std::move(name), is_google, is_guest, std::move(reports),
                                      std::move(*cmds), std::move(out_steps), gen, *c);
        (void)out.send(Ending(std::move(update)));
      };
      auto waiting = rt.spawn("sign-in cancel", wait_cancel(cancel, end_tx));
      auto running = rt.spawn(
          "sign-in", body(commands, steps, tx, directory, device_name, google, guest, generation, clock, end_tx));
      auto first = end_rx.recv_blocking();
      if (first && *first) (void)tx.send(std::move(**first));
      // A request still out is not waited for.
      rt.shutdown(std::chrono::milliseconds(100));
    } catch (const std::exception&) {
      ae::SignInUpdate failed;
      failed.generation = generation;
      failed.failed = true;
      failed.text = chain_of_current();
      (void)tx.send(std::move(failed));
    }
  });
}

void App::open_sign_in_page(bool again) {
  if (!pending_sign_in_page) return;
  ae::BrowserTag tag;
  tag.purpose = ae::BrowserTag::Purpose::SignInPage;
  tag.google = login_google;
  tag.generation = login_generation;
  // The page is known from now on: "Open sign-in page again" is offered also when the browser
  // could not be started.
  sign_in_page_pending = true;
  if (ae::open_browser(*pending_sign_in_page, tag, browser_open.tx)) {
    notice = again ? (login_google ? "Could not start Google sign-in. Try opening it again."
                                   : "Could not start the sign-in page. Try opening it again.")
                   : (login_google ? "Could not start Google sign-in. Use Open sign-in page again to retry."
                                   : "Could not start the sign-in page. Use Open sign-in page again to retry.");
    return;
  }
  notice = login_google ? "Opening Google sign-in in your browser…" : "Opening the sign-in page in your browser…";
}

bool App::apply_sign_in_page_opened(const ae::BrowserOpenUpdate& update) {
  if (update.tag.purpose != ae::BrowserTag::Purpose::SignInPage) return false;
  if (!login_running || update.tag.generation != login_generation) return false;
  if (update.failed) {
    notice = update.tag.google ? "Could not open Google sign-in. Use Open sign-in page again to retry."
                               : "Could not open the sign-in page. Use Open sign-in page again to retry.";
  } else {
    notice = update.tag.google ? "Google sign-in opened. Choose your Google account in the browser…"
                               : "Sign-in page opened. Complete sign-in in your browser…";
  }
  return true;
}

void App::cancel_login() {
  pending_sign_in_page.reset();
  sign_in_page_pending = false;
  account_browser.invalidate();
  ++login_generation;
  login_running = login_google = false;
  email_login = ae::EmailLogin{};
  login_directory.reset();
  if (auto cancel = std::exchange(login_cancel, std::nullopt)) (void)cancel->send(true);
}

void App::submit_email_step() {
  if (!email_login.commands) return;
  using Step = ae::EmailStep;
  using Kind = ae::EmailCommand::Kind;
  const auto& step = email_login.step.value;
  ae::EmailCommand command;
  const std::string typed(qz_base::utf8::trim(email_login.input));
  if (std::holds_alternative<Step::Address>(step)) {
    command = {Kind::SubmitAddress, typed, false};
  } else if (std::holds_alternative<Step::Code>(step)) {
    command = {Kind::SubmitCode, typed, false};
  } else if (std::holds_alternative<Step::Consent>(step)) {
    command = {Kind::Proceed, "", email_login.terms_accepted};
  } else if (std::holds_alternative<Step::Completing>(step)) {
    command = {Kind::Proceed, "", false};
  } else {
    return;
  }
  if (email_login.commands->send(std::move(command))) {
    email_login.busy = true;
    notice.clear();
  }
}

void App::start_email_sign_in(bool guest) {
  const std::string typed(qz_base::utf8::trim(email_login.input));
  const bool valid = account_view::email_input_valid(typed);
  // A guest sign-in without a valid address still starts: its flow then asks for one (and a
  // running one goes back to asking).
  if (guest && !valid && login_running && email_login.commands) {
    email_login.await_guest_address();
    return;
  }
  // A new flow takes the address as its first command and stays Preparing (its form disabled)
  // until the worker's first step; a flow already running is handed it as the next command.
  const bool running = login_running;
  sign_in(false, guest, valid && !running ? std::optional<std::string>(typed) : std::nullopt);
  if (!login_running || !email_login.commands || !valid) return;
  email_login.input = typed;
  if (!running) return;
  if (email_login.commands->send(ae::EmailCommand{ae::EmailCommand::Kind::SubmitAddress, typed, false})) {
    email_login.busy = true;
  }
}

bool App::apply_sign_in() {
  bool changed = false;
  // A sign-in runs against the directory it started with.
  if (login_running) {
    const auto configured = ae::signal_config(client_settings_path);
    if (!configured || configured->address != login_directory) {
      cancel_login();
      notice = "Directory changed — start sign in again";
      changed = true;
    }
  }
  while (email_login.steps) {
    auto got = email_login.steps->try_recv();
    if (got.status != qz_base::RecvStatus::Value) break;
    {
      auto& m = *got.value;
      if (!login_running || m.generation != login_generation) continue;
      if (m.step.value.index() != email_login.step.value.index()) {
        email_login.input.clear();
        email_login.terms_accepted = false;
      }
      email_login.busy = std::holds_alternative<ae::EmailStep::Completing>(m.step.value) && !m.message;
      email_login.step = std::move(m.step);
      notice = m.message.value_or("");
      changed = true;
    }
  }
  for (auto got = sign_in_results.rx.try_recv(); got.status == qz_base::RecvStatus::Value;
       got = sign_in_results.rx.try_recv()) {
    auto& u = *got.value;
    if (u.page) {
      if (!login_running || u.generation != login_generation) continue;
      changed = true;
      pending_sign_in_page = *u.page;
      open_sign_in_page(false);
      continue;
    }
    if (u.company) {
      if (!login_running || u.generation != login_generation) continue;
      changed = true;
      cancel_login();
      try {
        std::move(*u.company).save();
      } catch (const std::exception&) {
        notice = "Could not save company sign-in: " + chain_of_current();
        continue;
      }
      notice = "Signed in";
      team_refresh_blocked = false;
      company_access = 2;
      select_first_workspace = true;
      if (previous_tab != 5) tab = std::exchange(previous_tab, 5);
      show_sign_in = false;
      forget_probes();
      effects.refresh_team_workspaces();
      continue;
    }
    const auto message = ae::persist_login_result(login_generation, u.generation, login_running, u);
    if (!message) continue;
    changed = true;
    cancel_login();
    if (!message->empty()) {
      notice = "Sign in failed: " + *message;
      continue;
    }
    notice = "Signed in";
    if (previous_tab != 5) tab = std::exchange(previous_tab, 5);
    show_sign_in = false;
    show_window();
    company_recheck_tried = false;
    team_refresh_blocked = false;
    account_link_required = false;
    select_first_workspace = true;
    // Lists asked for before the sign-in answer for nobody now: the account's own list follows.
    ++directory_generation;
    forget_probes();
    personal_source.reset();
    // The new account's profile, lists and streams.
    if (sync_profile_context()) effects.refresh_profile();
    if (directory_streams) reconcile_directory_sync();
    effects.refresh();
    effects.refresh_team_workspaces();
  }
  return changed;
}

}  // namespace qz_launcher

#include "client/files/model.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "client/files/worker.hpp"

namespace qz_stream::viewer_file_browser {

namespace {

namespace pres = file_transfer_presentation;

constexpr const char* kCancelledRow = "취소됨";

// Each "/" piece is a valid name (the empty text is the top of the shared folder).
bool valid_remote_folder(const std::string& folder) { return folder.empty() || remote_join(folder, "x"); }

Entry entry_of(const session_tools::SharedFile& file) {
  return Entry{file.file.name, false, file.file.size, std::nullopt, file.file.path};
}

}  // namespace

std::string lossy_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (qz_base::utf8::is_valid(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  const std::string local = pres::modified_text(now < 0 ? std::nullopt : std::optional<std::uint64_t>(now));
  const std::string hours_minutes = local.size() < 12 ? std::string("—") : local.substr(11);
  return fmt::format("{}:{:02}", hours_minutes, static_cast<long long>(now % 60));
}

std::filesystem::path BrowserModel::default_local_dir() {
  std::filesystem::path start;
  if (const char* home = std::getenv("HOME"); home && *home) {
    start = home;
  } else {
    std::error_code ec;
    start = std::filesystem::temp_directory_path(ec);
    if (ec) start = "/tmp";
  }
  return real_start(start);
}

std::filesystem::path real_start(const std::filesystem::path& folder) {
  // The starting folder is resolved once, so a home below a linked folder (a linked /home)
  // works; below it the folder handles follow no link. A folder that cannot be resolved is kept
  // as it is, and its listing says why.
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  return ec ? folder : real;
}

BrowserModel::BrowserModel(std::filesystem::path local, qz_base::Sender<Work> jobs, qz_base::Receiver<Event> events)
    : local_dir(std::move(local)), jobs_tx_(std::move(jobs)), events_rx_(std::move(events)) {
  local_path_text = lossy_text(local_dir);
  refresh_local();
}

BrowserModel::BrowserModel(std::filesystem::path local, qz_base::Clock& clock) : local_dir(std::move(local)) {
  local_path_text = lossy_text(local_dir);
  auto [jobs_tx, jobs_rx] = qz_base::bounded_channel<Work>(kJobChannel);
  auto [events_tx, events_rx] = qz_base::unbounded_channel<Event>();
  jobs_tx_ = std::move(jobs_tx);
  events_rx_ = std::move(events_rx);
  try {
    worker_ = qz_base::Thread("qz-file-browser", [rx = std::move(jobs_rx), tx = std::move(events_tx), &clock]() mutable {
      worker(std::move(rx), std::move(tx), clock);
    });
  } catch (const std::exception& e) {
    qz_base::fail("file browser worker: {}", e.what());
  }
  refresh_local();
}

BrowserModel::~BrowserModel() {
  cancel();
  if (permit) permit->revoke->store(true);
  // Without its job sender the worker ends after the job in hand, which now sees its flags set;
  // the window thread does not wait for that.
  jobs_tx_.reset();
  if (worker_.joinable()) worker_.detach();
}

// ---- session -------------------------------------------------------------------------------

void BrowserModel::bind(std::optional<Session> session) {
  if (permit && session && permit->live() && session->key == permit->key && session->file_box == permit->file_box) {
    return;
  }
  if (!permit && !session) return;
  cancel();
  if (active) {
    if (auto* row = row_of(active->id)) row->status = kCancelledRow;
    active.reset();
  }
  if (permit) permit->revoke->store(true);
  permit.reset();
  if (session) permit = Permit::from(std::move(*session));

  remote_dir.clear();
  remote_path_text = "/";
  ++remote_generation;
  remote_pending = remote_loaded = box_pending = remote_delete_supported = false;
  remote_entries.clear();
  remote_selection.clear();
  box_files.clear();
  clear_dialogs();
  presentation.reset();
  refresh_remote();
}

Stamp BrowserModel::stamp() const {
  Stamp s;
  if (permit_live()) s.session_key = permit->key;
  s.local = local_dir;
  s.remote = remote_dir;
  s.local_generation = local_generation;
  s.remote_generation = remote_generation;
  return s;
}

// ---- listings and navigation ------------------------------------------------------------------

bool BrowserModel::send(Work work) {
  if (jobs_tx_ && jobs_tx_->try_send(std::move(work)).sent()) return true;
  notice("작업 대기열이 가득 찼습니다. 잠시 후 다시 시도하세요");
  return false;
}

void BrowserModel::refresh_local() {
  if (local_pending) return;
  invalidate_mutations();
  local_loaded = false;
  local_entries.clear();
  local_selection.clear();
  ++local_generation;
  local_pending = send(work::ListLocal{local_generation, local_dir});
}

void BrowserModel::refresh_remote() {
  if (box_mode()) {
    if (box_pending) return;
    invalidate_mutations();
    remote_loaded = false;
    remote_entries.clear();
    remote_selection.clear();
    box_files.clear();
    remote_delete_supported = false;
    ++remote_generation;
    box_pending = send(work::ListBox{*permit});
    return;
  }
  if (remote_pending || !permit_live()) return;
  invalidate_mutations();
  remote_loaded = false;
  remote_entries.clear();
  ++remote_generation;
  remote_selection.clear();
  remote_pending = send(work::ListRemote{remote_generation, *permit, remote_dir});
}

void BrowserModel::invalidate_mutations() {
  mutation_token->store(true);
  mutation_token = fresh_flag();
  clear_dialogs();
}

void BrowserModel::clear_dialogs() {
  new_folder.reset();
  delete_confirm.reset();
  drag.reset();
  external_hover.reset();
}

void BrowserModel::navigate_remote(const std::string& target, bool remember) {
  invalidate_mutations();
  if (box_mode()) return;
  const std::string trimmed = target.substr(std::min(target.find_first_not_of('/'), target.size()));
  if (!valid_remote_folder(trimmed)) {
    notice("원격 공유 폴더 안의 경로를 입력하세요");
    return;
  }
  if (remember) remote_back.push_back(remote_dir);
  remote_dir = trimmed;
  remote_path_text = "/" + remote_dir;
  remote_pending = false;
  refresh_remote();
  clear_dialogs();
}

void BrowserModel::navigate_local(const std::filesystem::path& target, bool remember) {
  invalidate_mutations();
  if (!target.is_absolute()) {
    notice("로컬 폴더의 절대 경로를 입력하세요");
    return;
  }
  if (remember) local_back.push_back(local_dir);
  local_dir = real_start(target);
  local_path_text = lossy_text(local_dir);
  local_pending = false;
  refresh_local();
  clear_dialogs();
}

// ---- intents and the queue ----------------------------------------------------------------

Intent BrowserModel::selection_intent(Side side) const {
  const auto& entries = side == Side::Local ? local_entries : remote_entries;
  const auto& selection = side == Side::Local ? local_selection : remote_selection;
  Intent intent{stamp(), {}, side};
  for (std::size_t index : selection) {
    if (index < entries.size()) intent.items.push_back(entries[index]);
  }
  return intent;
}

bool BrowserModel::intent_current(const Intent& intent) const {
  if (!panes_ready() || !(intent.stamp == stamp())) return false;
  const auto& entries = intent.side == Side::Local ? local_entries : remote_entries;
  if (intent.items.empty() || entries.empty()) return false;
  for (const Entry& item : intent.items) {
    if (std::find(entries.begin(), entries.end(), item) == entries.end()) return false;
  }
  if (intent.side == Side::Remote && box_mode()) {
    if (box_files.empty()) return false;
    for (const Entry& item : intent.items) {
      if (item.directory || item.modified_unix_secs) return false;
      const bool offered = std::any_of(box_files.begin(), box_files.end(), [&](const auto& f) {
        return f.file.name == item.name && f.file.size == item.size && item.delete_token == f.file.path;
      });
      if (!offered) return false;
    }
  }
  return true;
}

void BrowserModel::enqueue_intent(const Intent& intent) {
  if (!intent_current(intent) || !permit_live()) return;
  if (intent.items.size() + queue.size() > kMaxQueue) {
    notice("한 번에 128개까지 전송할 수 있습니다");
    return;
  }
  const bool box = permit->file_box;
  const bool upload = intent.side == Side::Local;
  for (const Entry& item : intent.items) {
    std::optional<std::string> remote;
    if (box && upload && item.directory) {
      notice("파일함은 파일만 지원합니다");
      continue;
    }
    if (box && !upload) {
      remote = item.delete_token;
    } else {
      remote = remote_join(remote_dir, item.name);
    }
    if (!remote) continue;
    enqueue_job(Job{item.name, local_dir / item.name, std::move(*remote), 0, upload, box && upload,
                    item.directory ? kKindFolder : kKindFile});
  }
  poll();
}

void BrowserModel::enqueue_job(Job job) {
  if (queue.size() + (active ? 1 : 0) >= kMaxQueue) {
    notice("전송 대기열은 128개까지 가능합니다");
    return;
  }
  job.id = ++next_job_id;
  rows.push_back(QueueRow{job.kind == kKindFolder ? "폴더 · " + job.label : job.label, "대기 중", "—", job.id,
                          job.upload});
  while (rows.size() > kMaxRows) rows.pop_front();
  queue.push_back(std::move(job));
}

QueueRow* BrowserModel::row_of(std::uint64_t id) {
  for (auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void BrowserModel::cancel() {
  while (!queue.empty()) {
    Job job = std::move(queue.front());
    queue.pop_front();
    if (auto* row = row_of(job.id)) {
      row->status = kCancelledRow;
      row->progress = "0%";
    }
    log.push_back(clock_text() + "\t전송 취소: " + job.label);
  }
  mutation_token->store(true);
  if (active) active->cancel->store(true);
  clear_dialogs();
  trim_log();
}

// ---- notices --------------------------------------------------------------------------------

void BrowserModel::record(const std::string& text) {
  log.push_back(clock_text() + "\t" + text);
  trim_log();
}

void BrowserModel::notice(const std::string& text) {
  presentation.notice = text;
  record(text);
}

void BrowserModel::trim_log() {
  while (log.size() > kMaxLog) log.pop_front();
}

// ---- polling --------------------------------------------------------------------------------

bool BrowserModel::stale(const Event& event) const {
  if (is_set(event.revoke)) return true;
  if (event.session_key && (!permit_live() || *event.session_key != permit->key)) return true;
  return std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, scope::Local>) {
          return s.generation != local_generation || s.path != local_dir;
        } else if constexpr (std::is_same_v<T, scope::Remote>) {
          return s.generation != remote_generation || s.path != remote_dir;
        } else if constexpr (std::is_same_v<T, scope::Box>) {
          return !box_pending || !box_mode();
        } else if constexpr (std::is_same_v<T, scope::Transfer>) {
          return !active || active->id != s.id;
        } else {
          return !(s.stamp == stamp());
        }
      },
      event.scope);
}

void BrowserModel::apply_failure(const EventScope& scope, std::string text) {
  if (std::holds_alternative<scope::Local>(scope)) local_pending = false;
  if (std::holds_alternative<scope::Remote>(scope)) remote_pending = false;
  if (std::holds_alternative<scope::Box>(scope)) box_pending = false;
  notice(text);
}

void BrowserModel::apply_transfer(const result::Transfer& done) {
  if (!active || active->id != done.id) return;
  Active finished = std::move(*active);
  active.reset();
  const auto [bytes, total] = finished.progress->load();
  const std::uint8_t percent = pres::percent_of(bytes, total);
  const bool cancelling = finished.cancel->load();
  presentation.finish(finished.job.label, done.error, cancelling, percent);
  if (auto* row = row_of(finished.id)) {
    row->status = !done.error ? "완료" : cancelling ? "취소 요청 후 결과" : "실패";
    row->progress = fmt::format("{}%", done.error ? percent : 100);
  }
  record(done.error ? finished.job.label + ": " + *done.error : "전송 완료: " + finished.job.label);
  refresh_local();
  refresh_remote();
}

void BrowserModel::apply(Event event) {
  if (auto* failure = std::get_if<std::string>(&event.result)) {
    apply_failure(event.scope, std::move(*failure));
    return;
  }
  auto& data = std::get<ResultData>(event.result);
  if (auto* local = std::get_if<result::Local>(&data)) {
    if (local->generation != local_generation || local->path != local_dir) return;
    local_pending = false;
    local_loaded = true;
    local_entries = std::move(local->entries);
  } else if (auto* remote = std::get_if<result::Remote>(&data)) {
    if (remote->generation != remote_generation || remote->listing.path != remote_dir) return;
    remote_pending = false;
    remote_loaded = true;
    remote_delete_supported = remote->listing.delete_supported;
    remote_entries = std::move(remote->listing.entries);
  } else if (auto* box = std::get_if<result::Box>(&data)) {
    box_pending = false;
    if (!valid_box_catalog(box->files)) {
      notice("잘못된 파일함 목록");
      return;
    }
    remote_entries.clear();
    for (const auto& file : box->files) remote_entries.push_back(entry_of(file));
    box_files = std::move(box->files);
    remote_loaded = true;
  } else if (auto* transfer = std::get_if<result::Transfer>(&data)) {
    apply_transfer(*transfer);
  } else if (auto* changed = std::get_if<result::Changed>(&data)) {
    if (changed->stamp == stamp()) {
      refresh_local();
      refresh_remote();
    }
  }
}

void BrowserModel::start_next_job() {
  if (active || queue.empty()) return;
  if (!permit) {
    queue.pop_front();
    return;
  }
  const Job& job = queue.front();
  // Every finished transfer reads the File box list again, which empties it until the answer is
  // in: the next File box job is judged against the fresh list, not refused for the gap.
  if (box_mode() && box_pending) return;
  if (box_mode()) {
    bool admitted = false;
    if (job.upload) {
      admitted = job.file_box && valid_name(job.label);
    } else {
      admitted = !job.file_box && job.kind == kKindFile &&
                 std::any_of(box_files.begin(), box_files.end(), [&](const auto& f) {
                   return f.file.path == job.remote && f.file.name == job.label;
                 });
    }
    if (!admitted) {
      if (auto* row = row_of(job.id)) row->status = kCancelledRow;
      queue.pop_front();
      notice("파일함 목록에 없는 파일은 전송할 수 없습니다");
      return;
    }
  }
  Permit clone = *permit;
  if (!clone.live()) {
    queue.pop_front();
    return;
  }
  Job next = std::move(queue.front());
  queue.pop_front();
  SharedFlag cancel_flag = fresh_flag();
  auto progress = std::make_shared<ProgressPair>();
  const std::uint64_t id = next.id;
  if (!send(work::Transfer{id, cancel_flag, progress, std::move(clone), next})) return;
  presentation.start();
  active = Active{std::move(next), std::move(cancel_flag), std::move(progress), id};
}

void BrowserModel::update_active_row() {
  if (!active) return;
  auto* row = row_of(active->id);
  if (!row) return;
  const auto [done, total] = active->progress->load();
  row->status = active->cancel->load() ? "취소 중" : "전송 중";
  row->progress = fmt::format("{}% · {} / {}", pres::percent_of(done, total), pres::format_size(done),
                              pres::format_size(total));
}

bool BrowserModel::poll() {
  bool changed = false;
  while (true) {
    auto received = events_rx_.try_recv();
    if (received.status != qz_base::RecvStatus::Value) break;
    changed = true;
    if (stale(*received.value)) continue;
    apply(std::move(*received.value));
  }
  if (!active && !queue.empty() && !(box_mode() && box_pending)) {
    start_next_job();
    changed = true;
  }
  update_active_row();
  trim_log();
  return changed;
}

// ---- desktop drops --------------------------------------------------------------------------

void BrowserModel::hover_external(float x, float y) {
  if (remote_rect && remote_rect->contains(x, y) && permit_live() && panes_ready()) {
    if (!external_hover) external_hover = stamp();
    return;
  }
  external_hover.reset();
}

void BrowserModel::drop_external(const std::filesystem::path& path) {
  if (!external_hover || !(*external_hover == stamp()) || !permit_live() || !panes_ready()) return;
  if (queue.size() >= kMaxQueue || !path.is_absolute()) return;
  for (const auto& part : path) {
    if (part == "." || part == "..") return;
  }
  const std::string name = path.filename().native();
  if (!qz_base::utf8::is_valid(name) || !valid_name(name)) return;
  auto remote = remote_join(remote_dir, name);
  if (!remote) return;
  enqueue_job(Job{name, path, std::move(*remote), 0, true, permit->file_box, kKindExternal});
  poll();
}

}  // namespace qz_stream::viewer_file_browser

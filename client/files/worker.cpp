#include "client/files/worker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "client/files/tree.hpp"
#include "stream/file_transfer/root.hpp"
#include "stream/session_tools/exchange.hpp"

namespace qz_stream::viewer_file_browser {

namespace {

namespace ft = qz_stream::file_transfer;
namespace st = qz_stream::session_tools;
using Outcome = std::variant<ResultData, std::string>;

constexpr const char* kConnectionChanged = "연결이 변경되었습니다";
constexpr const char* kJobCancelled = "작업 취소됨";
constexpr const char* kTransferCancelled = "전송 취소됨";
constexpr const char* kBoxNoPermission = "파일함 권한 없음";
constexpr const char* kInvalidPath = "잘못된 경로";

// A failure as the person sees it: the outermost message alone.
std::string display_text(const std::exception& e) {
  if (auto* error = dynamic_cast<const qz_base::Error*>(&e)) return error->message();
  return e.what();
}
// A blocking step on the runtime's blocking threads: its value, or its display text.
template <class F>
boost::asio::awaitable<std::variant<std::invoke_result_t<F&>, std::string>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto guarded = [&]() -> std::variant<R, std::string> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return display_text(e);
    }
  };
  try {
    std::variant<R, std::string> out = co_await qz_base::spawn_blocking(std::move(guarded));
    co_return out;
  } catch (const std::exception& e) {
    co_return display_text(e);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode lower case of a UTF-8 name (bytes that are not UTF-8 stay as they are), for sorting.
std::string lower_name(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(name, i, cp);
    if (n == 0) {
      out += name[i++];
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + 32;
    } else if (utf8) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    if (lower == cp) {
      out.append(name.substr(i, n));
    } else {
      append_utf8(out, lower);
    }
    i += n;
  }
  return out;
}

void sort_local(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_name(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.directory != b.second.directory) return a.second.directory;
    return a.first < b.first;  // byte order of UTF-8 is code point order; a prefix sorts first
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

bool valid_listing(const ft::Listing& listing, const std::string& requested) {
  if (listing.path != requested) return false;
  if (!requested.empty() && !remote_join(requested, "x")) return false;
  return std::all_of(listing.entries.begin(), listing.entries.end(),
                     [](const Entry& e) { return valid_name(e.name); });
}

boost::asio::awaitable<Outcome> list_local(work::ListLocal job) {
  auto body = [&]() -> std::vector<Entry> {
    const auto root = file_transfer_fs::FileRoot::open(job.path.string());
    return root.list("");
  };
  std::variant<std::vector<Entry>, std::string> listed = co_await blocking(std::move(body));
  if (auto* failure = std::get_if<std::string>(&listed)) co_return std::move(*failure);
  auto entries = std::get<0>(std::move(listed));
  sort_local(entries);
  co_return ResultData(result::Local{job.path, std::move(entries), job.generation});
}

boost::asio::awaitable<Outcome> list_remote(work::ListRemote job, qz_base::Clock& clock) {
  if (!job.permit.live() || job.permit.file_box) co_return std::string(kConnectionChanged);
  std::optional<ft::Listing> listing;
  try {
    ft::Listing got = co_await qz_base::timeout(clock, kListingLimit, ft::list(job.permit.connection, job.path, clock));
    listing = std::move(got);
  } catch (const qz_base::TimedOut&) {
    co_return std::string("목록 요청 시간 초과");
  } catch (const std::exception& e) {
    co_return display_text(e);
  }
  if (!valid_listing(*listing, job.path)) co_return std::string("잘못된 원격 목록");
  co_return ResultData(result::Remote{std::move(*listing), job.generation});
}

bool unusable_reply(const st::RequestFailure& failure) {
  return failure.stage == st::RequestFailureStage::remote_error ||
         failure.stage == st::RequestFailureStage::invalid_reply;
}

boost::asio::awaitable<Outcome> list_box(work::ListBox job, qz_base::Clock& clock) {
  if (!job.permit.live() || !job.permit.file_box) co_return std::string("파일함 권한이 없습니다");
  constexpr const char* kUnreadable = "파일함 목록을 읽을 수 없습니다";
  st::Request request(st::action::FileBoxList{});
  st::Diagnosed answer = co_await st::request_diagnosed(job.permit.connection, std::move(request), clock);
  if (auto* failure = std::get_if<st::RequestFailure>(&answer)) {
    // The exchange itself turns a host's "error" reply and a reply that fails its check into
    // failures; both are answers that are no usable list.
    if (unusable_reply(*failure)) co_return std::string(kUnreadable);
    co_return failure->error.message();
  }
  const auto* files = std::get<st::Reply>(answer).as_files();
  if (!files || !valid_box_catalog(*files)) co_return std::string(kUnreadable);
  co_return ResultData(result::Box{*files});
}

bool permit_live(const std::optional<Permit>& permit) { return permit && permit->live(); }

boost::asio::awaitable<Outcome> make_folder(work::MakeFolder job) {
  if (is_set(job.token)) co_return std::string(kJobCancelled);
  if (!permit_live(job.permit)) co_return std::string(kConnectionChanged);
  if (!valid_name(job.name)) co_return std::string("폴더 이름을 확인하세요");
  if (job.side == Side::Local) {
    auto body = [&]() -> bool {
      file_transfer_fs::FileRoot::open(job.stamp.local.string()).mkdir(job.name);
      return true;
    };
    std::variant<bool, std::string> done = co_await blocking(std::move(body));
    if (auto* failure = std::get_if<std::string>(&done)) co_return std::move(*failure);
  } else {
    if (!permit_live(job.permit)) co_return std::string(kConnectionChanged);
    if (job.permit->file_box) co_return std::string("파일함에서는 원격 폴더를 만들 수 없습니다");
    auto path = remote_join(job.stamp.remote, job.name);
    if (!path) co_return std::string(kInvalidPath);
    try {
      co_await ft::mkdir(job.permit->connection, *path);
    } catch (const std::exception& e) {
      co_return display_text(e);
    }
  }
  co_return ResultData(result::Changed{std::move(job.stamp)});
}

// One entry of a deletion; its failure text, or none.
boost::asio::awaitable<std::optional<std::string>> delete_one(const work::Delete& job, const Entry& entry) {
  if (is_set(job.token)) co_return kJobCancelled;
  if (!entry.delete_token) co_return "파일이 변경되어 삭제할 수 없습니다";
  if (!valid_name(entry.name)) co_return "잘못된 파일 이름";
  if (job.side == Side::Local) {
    auto body = [&]() -> bool {
      const auto root = file_transfer_fs::FileRoot::open(job.stamp.local.string());
      root.delete_with_guard(entry.name, *entry.delete_token,
                             [&] { return permit_live(job.permit) && !is_set(job.token); });
      return true;
    };
    std::variant<bool, std::string> done = co_await blocking(std::move(body));
    if (auto* failure = std::get_if<std::string>(&done)) co_return std::move(*failure);
    co_return std::nullopt;
  }
  if (!permit_live(job.permit)) co_return kConnectionChanged;
  if (job.permit->file_box) co_return "파일함에서는 원격 항목을 삭제할 수 없습니다";
  auto path = remote_join(job.stamp.remote, entry.name);
  if (!path) co_return kInvalidPath;
  try {
    co_await ft::delete_entry(job.permit->connection, *path, *entry.delete_token);
  } catch (const std::exception& e) {
    co_return display_text(e);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Outcome> delete_entries(work::Delete job) {
  if (is_set(job.token)) co_return std::string(kJobCancelled);
  if (!permit_live(job.permit)) co_return std::string(kConnectionChanged);
  for (const Entry& entry : job.entries) {
    std::optional<std::string> failure = co_await delete_one(job, entry);
    if (failure) co_return std::move(*failure);
  }
  co_return ResultData(result::Changed{std::move(job.stamp)});
}

// The size of the file `label` in the folder above `local`, without following a link.
std::uint64_t offered_size(const std::filesystem::path& local, const std::string& label) {
  const auto parent = local.parent_path();
  if (parent.empty() || !local.has_relative_path()) throw qz_base::Error("상위 폴더 없음");
  const auto root = file_transfer_fs::FileRoot::open(parent.string());
  const auto file = root.open_regular(label);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw qz_base::Error(std::string(std::strerror(errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

// Registers an uploaded file with the File box; its failure text, or none.
boost::asio::awaitable<std::optional<std::string>> register_offer(const work::Transfer& t,
                                                                  const std::string& destination,
                                                                  qz_base::Clock& clock) {
  const Job& job = t.job;
  auto size_of = [&] { return offered_size(job.local, job.label); };
  std::variant<std::uint64_t, std::string> size = co_await blocking(std::move(size_of));
  if (auto* failure = std::get_if<std::string>(&size)) co_return std::move(*failure);
  constexpr const char* kBadAnswer = "잘못된 파일함 응답";
  st::Request request(st::action::FileBox{{st::OfferedFile{destination, job.label, std::get<0>(size)}}});
  st::Diagnosed answer = co_await st::request_diagnosed(t.permit.connection, std::move(request), clock);
  if (auto* failure = std::get_if<st::RequestFailure>(&answer)) {
    if (failure->stage == st::RequestFailureStage::invalid_reply) co_return kBadAnswer;
    co_return failure->error.message();  // the host's own message for its "error" reply
  }
  const st::Reply& reply = std::get<st::Reply>(answer);
  if (reply.kind() == st::ReplyKind::ack) co_return std::nullopt;
  if (reply.kind() == st::ReplyKind::error) co_return *reply.as_text();
  co_return kBadAnswer;
}

// The transfer's failure text, or none on success.
boost::asio::awaitable<std::optional<std::string>> transfer_body(work::Transfer& t, qz_base::Clock& clock) {
  const Job& job = t.job;
  auto stopped = [&] { return !t.permit.live() || is_set(t.cancel); };
  if (stopped()) co_return kTransferCancelled;
  bool folder = job.kind == kKindFolder;
  if (job.kind == kKindExternal) {
    auto probe = [&] { return external_kind(job.local); };
    std::variant<bool, std::string> kind = co_await blocking(std::move(probe));
    if (auto* failure = std::get_if<std::string>(&kind)) co_return std::move(*failure);
    folder = std::get<0>(kind);
  }
  if (stopped()) co_return kTransferCancelled;
  if (job.file_box) {
    if (folder) co_return "파일함은 파일만 지원합니다";
    if (!t.permit.file_box) co_return kBoxNoPermission;
  } else if (t.permit.file_box && (folder || job.upload)) {
    co_return "파일함에서는 제공된 파일만 전송할 수 있습니다";
  }
  ft::Progress progress = [pair = t.progress](std::uint64_t done, std::uint64_t total) {
    if (pair) pair->store(done, total);
  };
  const ft::CancelFlag cancel = t.cancel;
  const auto& connection = t.permit.connection;
  try {
    if (!job.upload) {
      if (folder) {
        co_await ft::download_directory(connection, job.remote, job.local.string(), cancel, progress, clock);
      } else {
        co_await ft::download(connection, job.local.string(), job.remote, cancel, progress, {}, clock);
      }
      co_return std::nullopt;
    }
    std::string destination = job.remote;
    if (job.file_box) {
      if (!t.permit.file_box) co_return kBoxNoPermission;
      const std::string staging = fmt::format("file-box-{:x}", qz_base::random_u64());
      co_await ft::mkdir(connection, staging, clock);
      destination = staging + "/" + job.label;
    }
    if (folder) {
      co_await ft::upload_directory(connection, job.local.string(), destination, cancel, progress, clock);
    } else {
      co_await ft::upload(connection, job.local.string(), destination, cancel, progress, clock);
    }
    if (stopped()) co_return kTransferCancelled;
    if (job.file_box) {
      std::optional<std::string> failure = co_await register_offer(t, destination, clock);
      co_return failure;
    }
  } catch (const std::exception& e) {
    co_return display_text(e);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Outcome> transfer(work::Transfer t, qz_base::Clock& clock) {
  std::optional<std::string> error = co_await transfer_body(t, clock);
  co_return ResultData(result::Transfer{t.id, std::move(error)});
}

// What the result belongs to, filled in from the job before it runs.
Event frame_of(const Work& work) {
  Event event;
  std::visit(
      [&](const auto& job) {
        using T = std::decay_t<decltype(job)>;
        if constexpr (std::is_same_v<T, work::ListLocal>) {
          event.scope = scope::Local{job.path, job.generation};
        } else if constexpr (std::is_same_v<T, work::ListRemote>) {
          event.session_key = job.permit.key;
          event.scope = scope::Remote{job.path, job.generation};
          event.revoke = job.permit.revoke;
        } else if constexpr (std::is_same_v<T, work::ListBox>) {
          event.session_key = job.permit.key;
          event.scope = scope::Box{};
          event.revoke = job.permit.revoke;
        } else if constexpr (std::is_same_v<T, work::Transfer>) {
          event.session_key = job.permit.key;
          event.scope = scope::Transfer{job.id};
          event.revoke = job.permit.revoke;
        } else {
          event.session_key = job.stamp.session_key;
          event.scope = scope::Stamp{job.stamp};
          if (job.permit) event.revoke = job.permit->revoke;
        }
      },
      work);
  return event;
}

boost::asio::awaitable<Outcome> outcome_of(Work work, qz_base::Clock& clock) {
  switch (work.index()) {
    case 0: co_return co_await list_local(std::get<0>(std::move(work)));
    case 1: co_return co_await list_remote(std::get<1>(std::move(work)), clock);
    case 2: co_return co_await list_box(std::get<2>(std::move(work)), clock);
    case 3: co_return co_await transfer(std::get<3>(std::move(work)), clock);
    case 4: co_return co_await make_folder(std::get<4>(std::move(work)));
    default: co_return co_await delete_entries(std::get<5>(std::move(work)));
  }
}

boost::asio::awaitable<void> worker_loop(qz_base::Receiver<Work> jobs, qz_base::UnboundedSender<Event> events,
                                         qz_base::Clock& clock) {
  while (true) {
    std::optional<Work> work = co_await jobs.recv();
    if (!work) co_return;
    Event event = co_await run_job(std::move(*work), clock);
    if (!events.send(std::move(event))) co_return;
  }
}

}  // namespace

boost::asio::awaitable<Event> run_job(Work work, qz_base::Clock& clock) {
  Event event = frame_of(work);
  Outcome outcome = co_await outcome_of(std::move(work), clock);
  event.result = std::move(outcome);
  co_return event;
}

void worker(qz_base::Receiver<Work> jobs, qz_base::UnboundedSender<Event> events, qz_base::Clock& clock) {
  std::optional<qz_base::Runtime> runtime;
  try {
    runtime.emplace(qz_base::Runtime::current_thread({.name = "qz-file-browser"}));
  } catch (const std::exception&) {
    return;
  }
  runtime->block_on(worker_loop(std::move(jobs), std::move(events), clock));
}

}  // namespace qz_stream::viewer_file_browser

/*
 * Takes a viewer's request stream from permit to reply: serve claims a permit and spawns run,
 * which reads one request, has handle answer it and writes the reply, each stage under its own
 * time limit. The authority function is asked again at several points, because control can end
 * while a request is under way. Requests not answered in handle itself go to a lazily made
 * HostTools on a blocking thread. Tasks and closures hold shared ownership of the object, so it
 * must be owned by a shared_ptr before serve or handle is called.
 */
#include "host/session/foreground_tools.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/runtime.hpp"
#include "stream/session_tools/exchange.hpp"

namespace qz_host::linux::tools {

using namespace std::chrono_literals;

namespace {

namespace st = qz_stream::session_tools;

// Gives back a permit that serve has already taken. The held flag makes the return happen once,
// whether run releases it early or the destructor does so when the task ends before a reply, as on
// an unreadable request.
struct Permit {
  std::atomic<int>* permits;
  bool held = true;
  void release() {
    if (!held) return;
    held = false;
    permits->fetch_add(1);
  }
  ~Permit() { release(); }
};

}  // namespace

Authority session_tools_authority(bool input, bool support_mode, std::optional<Lease> lease,
                                  std::shared_ptr<LeaseView> view, std::function<bool()> connection_open) {
  // Settled once, when the authority is made. An unset team_owner does not compare equal to true,
  // so unknown ownership refuses.
  const bool allowed = input && !support_mode && lease && lease->team_owner == true && lease->permission == "control";
  // The connection and the lease are asked anew on each call. Only whether remaining() throws
  // matters; the time it returns is not used.
  return [allowed, view = std::move(view), open = std::move(connection_open)] {
    if (!allowed || !open || !open() || !view) return false;
    try {
      (void)view->remaining();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
}

std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> whiteboard_bounds(
    std::shared_ptr<qz_stream::host_session::GeometryCell> geometry, std::vector<qz_stream::capture_x11::DisplayInfo> displays,
    bool enabled) {
  using qz_stream::whiteboard_x11::Area;
  return std::make_shared<const qz_stream::whiteboard_x11::AreaSource>(
      [geometry = std::move(geometry), displays = std::move(displays), enabled]() -> std::optional<Area> {
        if (!enabled || !geometry) return std::nullopt;
        std::uint8_t choice = 0;
        Area area;
        {
          // Choice and size are copied under one lock so that they belong to the same record; a
          // switch between separate reads could pair one display's origin with another's size.
          std::lock_guard lock(geometry->mutex);
          choice = geometry->current.display_index;
          area.width = geometry->current.width_pt;
          area.height = geometry->current.height_pt;
        }
        const std::size_t n = displays.size();
        std::optional<std::size_t> index;
        if (n >= 2) {
          // With three displays, choice 2 gives index 1, while choice 0 leaves the index empty and
          // falls to the smallest origin below.
          if (choice > 0) index = choice - 1u;
        } else {
          index = choice;
        }
        double x = 0;
        double y = 0;
        if (index && *index < n) {
          x = displays[*index].x;
          y = displays[*index].y;
        } else if (n > 0) {
          // Each axis is minimised on its own: displays at (0, 0) and (-1920, 200) give the origin
          // (-1920, 0).
          x = displays[0].x;
          y = displays[0].y;
          for (const auto& d : displays) {
            x = std::min(x, d.x);
            y = std::min(y, d.y);
          }
        }
        // Limits the value before the cast, since converting a double outside the int32 range is
        // undefined behaviour. NaN fails both comparisons and therefore needs its own test; 2.5
        // becomes 3 and -2.5 becomes -3.
        auto whole = [](double v) -> std::int32_t {
          if (std::isnan(v)) return 0;
          const double r = std::round(v);  // halves away from zero
          if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
          if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
          return static_cast<std::int32_t>(r);
        };
        area.x = whole(x);
        area.y = whole(y);
        return area;
      });
}

std::string error_reply(std::string_view text) { return st::Reply::error(std::string(text)).to_json(); }

ForegroundTools::ForegroundTools(std::string session_key, Authority authority,
                                 std::shared_ptr<Participants> participants, ToolsSetup setup)
    : session_key_(std::move(session_key)), authority_(std::move(authority)), participants_(std::move(participants)),
      setup_(std::move(setup)) {
  // Fills in defaults so that later code can dereference both pointers without a null test. The
  // default area source is empty, which host_tools reads as no whiteboard.
  if (!setup_.video_format) {
    setup_.video_format = std::make_shared<qz_stream::host_video_format::Control>(nullptr, st::VideoFormat::Auto);
  }
  if (!setup_.whiteboard_bounds) {
    setup_.whiteboard_bounds = std::make_shared<const qz_stream::whiteboard_x11::AreaSource>();
  }
}

void ForegroundTools::serve(const qz_base::RuntimeHandle& rt, qz_net::quic::BiStream stream) {
  // Takes a permit only while the count is above zero, so it never goes negative. A failed
  // exchange reloads free: when two streams race for the last permit, one moves 1 to 0 and the
  // other sees 0 and is refused.
  int free = permits_.load();
  while (free > 0 && !permits_.compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) {
    stream.first.reset(0);
    stream.second.stop(0);
    return;
  }
  // The lambda captures nothing: its parameters are kept in the coroutine frame, whereas captures
  // would vanish with the lambda object once serve returns. The permit, a local, is destroyed
  // before the tools parameter that owns its counter.
  auto body = [](std::shared_ptr<ForegroundTools> tools, qz_net::quic::BiStream s) -> boost::asio::awaitable<void> {
    Permit permit{&tools->permits_};
    co_await tools->run(std::move(s), [&permit] { permit.release(); });
  };
  rt.spawn("qz-tools", body(shared_from_this(), std::move(stream))).detach();
}

boost::asio::awaitable<void> ForegroundTools::run(qz_net::quic::BiStream stream, std::function<void()> work_done) {
  qz_base::Clock& clock = setup_.clock ? *setup_.clock : qz_base::default_clock();
  st::Request request;
  try {
    auto read = st::read_one_request(stream.second);
    request = co_await qz_base::timeout(clock, 10s, std::move(read));
  } catch (const std::exception&) {
    co_return;  // no request in time, or not a request: dropped without a word
  }
  // Must be read before the request is moved into handle.
  const auto limit = request.slow() ? 20s : 10s;
  st::Reply reply;
  try {
    auto handled = handle(std::move(request));
    reply = co_await qz_base::timeout(clock, limit, std::move(handled));
  } catch (const qz_base::TimedOut&) {
    reply = st::Reply::error(st::kTimedOut);
  } catch (const qz_base::Error& e) {
    reply = st::Reply::error(e.message());
  } catch (const std::exception& e) {
    reply = st::Reply::error(e.what());
  }
  // The permits bound the work, not the writing: a viewer that has read a reply whole may open
  // the next stream at once and must find this one's permit back.
  work_done();
  // A failed or late write is dropped, since the stream that would carry an error is the one that
  // failed.
  try {
    auto write = st::write_one_reply(stream.first, reply);
    co_await qz_base::timeout(clock, 10s, std::move(write));
  } catch (const std::exception&) {
  }
}

st::Reply ForegroundTools::participants_reply() {
  std::vector<st::Participant> out;
  std::lock_guard lock(participants_->mutex);
  auto& entries = participants_->entries;
  // Entries whose connection has closed are erased for good, and numbering follows what is left:
  // when the first of three leaves, Participant 2 becomes Participant 1. The callbacks run under
  // the list's mutex, so they must not lock it themselves.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return !e.first(); }),
                entries.end());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.push_back({fmt::format("Participant {}", i + 1), entries[i].second});
  }
  return st::Reply::participants(std::move(out));
}

std::shared_ptr<qz_stream::session_tools_linux::HostTools> ForegroundTools::host_tools() {
  using qz_stream::session_tools_linux::HostTools;
  // Held through the whole making, so two requests arriving together share one set of tools: the
  // second waits and then finds the tools or the stored error.
  std::lock_guard lock(host_tools_mutex_);
  if (host_tools_) return host_tools_;
  // A failed making is not tried again; later calls throw the same text.
  if (host_tools_error_) throw qz_base::Error(*host_tools_error_);
  try {
    const auto& bounds = setup_.whiteboard_bounds;
    // Worked out once, at first use: a whiteboard area that appears later does not change it.
    const bool board = *bounds && (*bounds)().has_value();
    auto tools = HostTools::create(bounds, board, setup_.file_root != nullptr, setup_.whiteboard_factory);
    if (setup_.file_root) tools = HostTools::with_files(std::move(tools), session_key_, setup_.file_root, authority_);
    host_tools_ = std::move(tools);
    return host_tools_;
  } catch (const qz_base::Error& e) {
    host_tools_error_ = e.message();
  } catch (const std::exception& e) {
    host_tools_error_ = e.what();
  }
  throw qz_base::Error(*host_tools_error_);
}

boost::asio::awaitable<st::Reply> ForegroundTools::handle(st::Request request) {
  // The first of the authority checks; the others follow the format change and the hop to the
  // blocking thread, either of which may outlast the viewer's control.
  if (!authority_()) throw qz_base::Error("session tools require live Team owner control");
  if (const auto* format = std::get_if<st::action::SetVideoFormat>(&request)) {
    auto answer = setup_.video_format->request(format->format);
    if (auto* refused = std::get_if<qz_stream::host_video_format::Refusal>(&answer)) {
      throw qz_base::Error(refused->message);
    }
    // The format request has already been made by now; losing control here withholds the snapshot
    // but does not undo the change.
    if (!authority_()) throw qz_base::Error(qz_stream::session_tools_linux::kAuthorityExpired);
    co_return st::Reply::snapshot(std::get<st::Snapshot>(std::move(answer)));
  }
  if (request.is<st::action::Participants>()) co_return participants_reply();
  auto self = shared_from_this();
  auto work = [self, request = std::move(request)]() -> st::Reply {
    if (!self->authority_()) throw qz_base::Error(qz_stream::session_tools_linux::kAuthorityExpired);
    auto tools = self->host_tools();
    st::Reply reply = tools->execute(request, self->authority_);
    // HostTools does not answer the participants request, so its snapshot may lack that
    // capability. It is added only when absent, to avoid a duplicate.
    if (auto* snap = reply.as_snapshot()) {
      if (!snap->has("participants")) snap->capabilities.emplace_back("participants");
      self->setup_.video_format->decorate(*snap);
    }
    return reply;
  };
  co_return co_await qz_base::spawn_blocking(std::move(work));
}

}  // namespace qz_host::linux::tools

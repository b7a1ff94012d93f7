// The ScreenCast portal exchange and the restore-token files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "stream/account.hpp"
#include "host/capture/pipewire.hpp"
#include "host/session/lock.hpp"

namespace qz_stream::capture_pipewire {

namespace {

constexpr const char* kDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

using Options = std::map<std::string, sdbus::Variant>;

// The process's session-bus connection, opened on first use and kept for later captures, with
// its own event-loop thread. The loop runs under a catch: a bus that goes away (the desktop
// session ended) makes the connection dead instead of ending the process, and the next capture
// opens a new one. It is also opened anew when DBUS_SESSION_BUS_ADDRESS names another bus.
struct Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::string address;
  std::atomic<bool> dead{false};
  qz_base::Thread loop;

  ~Bus() {
    // A connection that could not be opened (no session bus) leaves nothing to stop.
    if (!connection) return;
    try {
      connection->leaveEventLoop();
    } catch (...) {
    }
    if (loop.joinable()) {
      try {
        loop.join();
      } catch (...) {
      }
    }
  }
};

std::shared_ptr<sdbus::IConnection> session_bus() {
  static std::mutex mutex;
  static std::shared_ptr<Bus> bus;
  std::lock_guard lock(mutex);
  const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string current = now != nullptr ? now : "";
  if (!bus || bus->dead.load() || current != bus->address) {
    auto fresh = std::make_shared<Bus>();
    fresh->connection = sdbus::createSessionBusConnection();
    fresh->address = current;
    Bus* raw = fresh.get();
    fresh->loop = qz_base::Thread("qz-portal-bus", [raw] {
      try {
        raw->connection->enterEventLoop();
      } catch (...) {
      }
      raw->dead.store(true);
    });
    bus = std::move(fresh);
  }
  return std::shared_ptr<sdbus::IConnection>(bus, bus->connection.get());
}

std::string fresh_token() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out = "qz";
  for (int i = 0; i < 16; ++i) out += alphabet[rd() % (sizeof alphabet - 1)];
  return out;
}

// The portal answers each request with the Response signal on a request object whose path it
// derives from our unique name and the handle token. The subscription is made before the call.
class PendingResponse {
 public:
  PendingResponse(sdbus::IConnection& connection, const std::string& token) {
    std::string sender = connection.getUniqueName();
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    proxy_ = sdbus::createProxy(connection, kDestination, fmt::format("{}/request/{}/{}", kObject, sender, token));
    proxy_->uponSignal("Response").onInterface(kRequest).call([this](std::uint32_t code, const Options& results) {
      {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        code_ = code;
        results_ = results;
      }
      cv_.notify_all();
    });
    proxy_->finishRegistration();
  }

  // The results of a successful response. The wait has no limit of its own; `abandoned` ends it.
  Options wait(const std::atomic<bool>* abandoned) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (!done_ && abandoned != nullptr && abandoned->load()) throw qz_base::Error("the capture start was abandoned");
    }
    if (code_ != 0) throw qz_base::Error(fmt::format("the portal answered with response code {}", code_));
    return results_;
  }

 private:
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::uint32_t code_ = 0;
  Options results_;
};

std::string chain_of_current() { return qz_base::to_error(std::current_exception())->chain(": "); }

}  // namespace

// ---- the session ------------------------------------------------------------------------------

PortalSession::PortalSession(std::shared_ptr<sdbus::IConnection> connection, std::string handle)
    : connection_(std::move(connection)), handle_(std::move(handle)) {}

void PortalSession::close(std::chrono::milliseconds limit) {
  if (!connection_) return;
  auto proxy = sdbus::createProxy(*connection_, kDestination, handle_);
  proxy->callMethod("Close").onInterface(kSession).withTimeout(limit);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- restore tokens ---------------------------------------------------------------------------

std::optional<std::filesystem::path> token_path(bool virtual_capture) {
  auto dir = qz_stream::hostlock::session_dir();
  if (!dir) return std::nullopt;
  return *dir / (virtual_capture ? "screencast-virtual.token" : "screencast.token");
}

std::optional<std::string> read_token(const std::filesystem::path& path) {
  // A token is short; anything large is not ours.
  constexpr std::size_t kLimit = 16384;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  for (unsigned char ch : text) {
    if (ch == 0) return std::nullopt;  // not text
  }
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

void write_token(const std::filesystem::path& path, const std::string& token) {
  const std::filesystem::path dir = path.parent_path();
  qz_stream::account::prepare_private_directory(dir);
  const std::filesystem::path temp = dir / ("." + path.filename().string() + "." + fresh_token() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw qz_base::IoError::last();
  auto fail_with = [&](qz_base::IoError e) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw e;
  };
  if (::fchmod(fd, 0600) != 0) fail_with(qz_base::IoError::last());
  std::size_t written = 0;
  while (written < token.size()) {
    ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with(qz_base::IoError::last());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail_with(qz_base::IoError::last());
  if (::close(fd) != 0) {
    auto e = qz_base::IoError::last();
    ::unlink(temp.c_str());
    throw e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = qz_base::IoError::last();
    ::unlink(temp.c_str());
    throw e;
  }
}

// ---- the exchange -----------------------------------------------------------------------------

PortalStream portal_setup(bool virtual_capture, bool show_cursor, const std::atomic<bool>* abandoned) {
  std::shared_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> portal;
  qz_base::with_context("connect to ScreenCast portal", [&] {
    bus = session_bus();
    portal = sdbus::createProxy(*bus, kDestination, kObject);
    portal->finishRegistration();
    (void)portal->getProperty("version").onInterface(kScreenCast).get<std::uint32_t>();
  });

  if (virtual_capture) {
    std::uint32_t types = qz_base::with_context("portal source types", [&] {
      return portal->getProperty("AvailableSourceTypes").onInterface(kScreenCast).get<std::uint32_t>();
    });
    if ((types & 4u) == 0) throw qz_base::Error("the desktop portal does not advertise virtual monitors");
  }

  PortalSession session = qz_base::with_context("create portal session", [&] {
    const std::string token = fresh_token();
    PendingResponse response(*bus, token);
    Options options;
    options["handle_token"] = sdbus::Variant(token);
    options["session_handle_token"] = sdbus::Variant(fresh_token());
    sdbus::ObjectPath request;
    portal->callMethod("CreateSession").onInterface(kScreenCast).withArguments(options).storeResultsTo(request);
    Options results = response.wait(abandoned);
    auto it = results.find("session_handle");
    if (it == results.end()) throw qz_base::Error("no session_handle in the response");
    std::string handle = it->second.peekValueType() == "o" ? std::string(it->second.get<sdbus::ObjectPath>())
                                                           : it->second.get<std::string>();
    return PortalSession(bus, handle);
  });

  try {
    const std::optional<std::filesystem::path> token_file = token_path(virtual_capture);
    const std::optional<std::string> restore = token_file ? read_token(*token_file) : std::nullopt;

    {
      const std::string token = fresh_token();
      PendingResponse response(*bus, token);
      Options options;
      options["handle_token"] = sdbus::Variant(token);
      options["types"] = sdbus::Variant(std::uint32_t{virtual_capture ? 4u : 1u});
      options["multiple"] = sdbus::Variant(false);
      options["cursor_mode"] = sdbus::Variant(std::uint32_t{show_cursor ? 2u : 1u});
      if (restore) options["restore_token"] = sdbus::Variant(*restore);
      options["persist_mode"] = sdbus::Variant(std::uint32_t{2});
      qz_base::with_context("SelectSources request", [&] {
        sdbus::ObjectPath request;
        portal->callMethod("SelectSources")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(session.handle()), options)
            .storeResultsTo(request);
      });
      qz_base::with_context("SelectSources response", [&] { response.wait(abandoned); });
    }

    Options started;
    {
      const std::string token = fresh_token();
      PendingResponse response(*bus, token);
      Options options;
      options["handle_token"] = sdbus::Variant(token);
      qz_base::with_context("Start request", [&] {
        sdbus::ObjectPath request;
        portal->callMethod("Start")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(session.handle()), std::string(), options)
            .storeResultsTo(request);
      });
      started = qz_base::with_context("Start response (was the consent dialog dismissed?)",
                                      [&] { return response.wait(abandoned); });
    }

    using StreamEntry = sdbus::Struct<std::uint32_t, Options>;
    std::vector<StreamEntry> streams;
    if (auto it = started.find("streams"); it != started.end()) streams = it->second.get<std::vector<StreamEntry>>();
    if (streams.empty()) throw qz_base::Error("portal returned no streams");
    const StreamEntry& first = streams.front();
    const Options& props = std::get<1>(first);
    if (virtual_capture) {
      auto st = props.find("source_type");
      if (st == props.end() || st->second.get<std::uint32_t>() != 4u) {
        throw qz_base::Error("the desktop portal did not return a virtual monitor");
      }
    }
    PortalStream result;
    result.node_id = std::get<0>(first);
    if (auto sz = props.find("size"); sz != props.end()) {
      auto size = sz->second.get<sdbus::Struct<std::int32_t, std::int32_t>>();
      result.width = static_cast<std::uint32_t>(std::max(std::get<0>(size), 0));
      result.height = static_cast<std::uint32_t>(std::max(std::get<1>(size), 0));
    }

    qz_base::with_context("OpenPipeWireRemote", [&] {
      sdbus::UnixFd fd;
      portal->callMethod("OpenPipeWireRemote")
          .onInterface(kScreenCast)
          .withArguments(sdbus::ObjectPath(session.handle()), Options{})
          .storeResultsTo(fd);
      result.remote = OwnedFd(fd.release());
    });

    if (auto rt = started.find("restore_token"); rt != started.end() && token_file) {
      try {
        write_token(*token_file, rt->second.get<std::string>());
      } catch (...) {
        qz_base::log::warn("[capture-pw] could not persist restore token: {}", chain_of_current());
      }
    }
    result.session = session;
    return result;
  } catch (...) {
    try {
      session.close(std::chrono::seconds(2));
    } catch (...) {
      // The failure of the step is what the caller needs; the close is best effort.
    }
    throw;
  }
}

}  // namespace qz_stream::capture_pipewire

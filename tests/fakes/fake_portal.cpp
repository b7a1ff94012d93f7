#include "tests/fakes/fake_portal.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <stdexcept>

namespace qz_test {

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
using Options = std::map<std::string, sdbus::Variant>;

std::string text_of(const sdbus::Variant& v) {
  const std::string type = v.peekValueType();
  if (type == "u") return std::to_string(v.get<std::uint32_t>());
  if (type == "b") return v.get<bool>() ? "true" : "false";
  if (type == "s") return v.get<std::string>();
  return "<" + type + ">";
}

}  // namespace

struct FakePortal::Impl {
  mutable std::mutex mutex;
  FakePortalConfig config;
  FakePortalLog log;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> desktop;
  std::vector<std::unique_ptr<sdbus::IObject>> objects;  // requests and sessions
  int next_session = 0;

  std::string request_path(const std::string& token) {
    std::string sender = desktop->getCurrentlyProcessedMessage()->getSender();
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  }

  // Publishes the request object and answers on it at once.
  sdbus::ObjectPath respond(const Options& options, std::uint32_t code, const Options& results) {
    auto it = options.find("handle_token");
    const std::string token = it != options.end() ? it->second.get<std::string>() : "anonymous";
    const std::string path = request_path(token);
    auto request = sdbus::createObject(*connection, path);
    request->registerSignal("Response").onInterface(kRequest).withParameters<std::uint32_t, Options>();
    request->finishRegistration();
    request->emitSignal("Response").onInterface(kRequest).withArguments(code, results);
    objects.push_back(std::move(request));
    return sdbus::ObjectPath(path);
  }
};

FakePortal::FakePortal(FakePortalConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->connection = sdbus::createSessionBusConnection("org.freedesktop.portal.Desktop");
  impl_->desktop = sdbus::createObject(*impl_->connection, "/org/freedesktop/portal/desktop");
  Impl* self = impl_.get();

  self->desktop->registerProperty("version").onInterface(kScreenCast).withGetter([] { return std::uint32_t{4}; });
  self->desktop->registerProperty("AvailableSourceTypes").onInterface(kScreenCast).withGetter([self] {
    std::lock_guard lock(self->mutex);
    return self->config.available_source_types;
  });

  self->desktop->registerMethod("CreateSession").onInterface(kScreenCast).implementedAs([self](const Options& options) {
    std::lock_guard lock(self->mutex);
    self->log.calls.push_back("CreateSession");
    const std::string session = "/org/freedesktop/portal/desktop/session/qz/s" + std::to_string(++self->next_session);
    auto object = sdbus::createObject(*self->connection, session);
    object->registerMethod("Close").onInterface(kSession).implementedAs([self] {
      std::lock_guard inner(self->mutex);
      self->log.calls.push_back("Close");
      --self->log.sessions_open;
    });
    object->finishRegistration();
    self->objects.push_back(std::move(object));
    ++self->log.sessions_open;
    Options results;
    results["session_handle"] = sdbus::Variant(session);
    return self->respond(options, 0, results);
  });

  self->desktop->registerMethod("SelectSources")
      .onInterface(kScreenCast)
      .implementedAs([self](const sdbus::ObjectPath&, const Options& options) {
        std::lock_guard lock(self->mutex);
        self->log.calls.push_back("SelectSources");
        self->log.select_options.clear();
        for (const auto& [k, v] : options) {
          if (k != "handle_token") self->log.select_options[k] = text_of(v);
        }
        return self->respond(options, 0, {});
      });

  self->desktop->registerMethod("Start")
      .onInterface(kScreenCast)
      .implementedAs([self](const sdbus::ObjectPath&, const std::string&, const Options& options) {
        std::lock_guard lock(self->mutex);
        self->log.calls.push_back("Start");
        Options results;
        std::vector<sdbus::Struct<std::uint32_t, Options>> streams;
        for (const auto& s : self->config.streams) {
          Options props;
          if (s.size) props["size"] = sdbus::Variant(sdbus::Struct<std::int32_t, std::int32_t>(s.size->first, s.size->second));
          if (s.source_type) props["source_type"] = sdbus::Variant(*s.source_type);
          streams.emplace_back(s.node_id, props);
        }
        results["streams"] = sdbus::Variant(streams);
        if (self->config.restore_token) results["restore_token"] = sdbus::Variant(*self->config.restore_token);
        return self->respond(options, self->config.start_response, self->config.start_response == 0 ? results : Options{});
      });

  self->desktop->registerMethod("OpenPipeWireRemote")
      .onInterface(kScreenCast)
      .implementedAs([self](const sdbus::ObjectPath&, const Options&) {
        std::lock_guard lock(self->mutex);
        self->log.calls.push_back("OpenPipeWireRemote");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", self->config.pipewire_socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          throw sdbus::Error("org.freedesktop.portal.Error.Failed", "no PipeWire to connect to");
        }
        return sdbus::UnixFd(fd, sdbus::adopt_fd);
      });

  self->desktop->finishRegistration();
  self->connection->enterEventLoopAsync();
}

FakePortal::~FakePortal() {
  impl_->connection->leaveEventLoop();
  impl_->objects.clear();
  impl_->desktop.reset();
}

FakePortalLog FakePortal::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void FakePortal::set_config(FakePortalConfig config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = std::move(config);
}

}  // namespace qz_test

// A private session bus of a test's own (dbus-daemon on a socket in a temporary directory) and
// a stand-in for the desktop's StatusNotifierWatcher that records the items registered with it.
// Dropping the watcher takes its name off the bus, as a panel that goes away does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "tests/harness/process.hpp"

namespace qz_test {

class PrivateBus {
 public:
  PrivateBus() {
    const auto conf = dir_.path() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir_.path() / "bus").string()
                        << "</listen><auth>EXTERNAL</auth>\n"
                           "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    daemon_ = qz_test::Child::spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=3"},
                                    {}, {{fds[1], 3}}, dir_.path() / "dbus.log");
    ::close(fds[1]);
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address_ += ch;
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    // The library's connect-by-address path does not finish its handshake with this bus; the
    // session-bus path with the variable set does.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  std::unique_ptr<sdbus::IConnection> connect() const { return sdbus::createSessionBusConnection(); }

 private:
  qz_test::TempDir dir_{"qz-tray"};
  qz_test::Child daemon_;
  std::string address_;
};

// The desktop side: a watcher that records the items registered with it.
struct Watcher {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::mutex mutex;
  std::vector<std::string> items;
  std::condition_variable registered;

  explicit Watcher(const PrivateBus& bus) : connection(bus.connect()) {
    connection->requestName("org.kde.StatusNotifierWatcher");
    object = sdbus::createObject(*connection, "/StatusNotifierWatcher");
    object->registerMethod("RegisterStatusNotifierItem")
        .onInterface("org.kde.StatusNotifierWatcher")
        .implementedAs([this](const std::string& name) {
          std::lock_guard lock(mutex);
          items.push_back(name);
          registered.notify_all();
        });
    object->finishRegistration();
    connection->enterEventLoopAsync();
  }
  ~Watcher() { connection->leaveEventLoop(); }

  // The first registered item's bus name, waiting up to `timeout` for one; empty when none came.
  std::string wait_for_item(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    registered.wait_for(lock, timeout, [&] { return !items.empty(); });
    return items.empty() ? std::string() : items.front();
  }
};

}  // namespace qz_test

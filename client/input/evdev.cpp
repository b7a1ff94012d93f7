#include "client/input/evdev.hpp"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace qz_stream::evdev {

namespace {

class SystemDevice final : public Device {
 public:
  SystemDevice(int fd, libevdev* dev) : fd_(fd), dev_(dev) {}
  ~SystemDevice() override {
    libevdev_free(dev_);
    ::close(fd_);
  }

  std::optional<std::string> name() const override {
    const char* n = libevdev_get_name(dev_);
    if (!n || !*n) return std::nullopt;
    return std::string(n);
  }
  bool has_key(std::uint16_t code) const override { return libevdev_has_event_code(dev_, EV_KEY, code) == 1; }
  bool has_rumble() const override { return libevdev_has_event_code(dev_, EV_FF, FF_RUMBLE) == 1; }
  std::vector<std::pair<std::uint16_t, AbsInfo>> axes() const override {
    std::vector<std::pair<std::uint16_t, AbsInfo>> out;
    for (unsigned code = 0; code <= ABS_MAX; ++code) {
      if (libevdev_has_event_code(dev_, EV_ABS, code) != 1) continue;
      const input_absinfo* a = libevdev_get_abs_info(dev_, code);
      if (!a) continue;
      out.push_back({static_cast<std::uint16_t>(code), AbsInfo{a->minimum, a->maximum, a->value}});
    }
    return out;
  }
  std::vector<std::uint16_t> keys_down() const override {
    std::vector<std::uint16_t> out;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
      if (libevdev_has_event_code(dev_, EV_KEY, code) == 1 && libevdev_get_event_value(dev_, EV_KEY, code) != 0) {
        out.push_back(static_cast<std::uint16_t>(code));
      }
    }
    return out;
  }
  void set_nonblocking() override {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      int err = errno;
      qz_base::fail("{}", std::strerror(err));
    }
  }
  ReadResult next() override {
    input_event ev{};
    int rc = libevdev_next_event(dev_, syncing_ ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      // Events were dropped: libevdev hands the differences to the state it read again.
      syncing_ = true;
      return Event{ev.type, ev.code, ev.value};
    }
    if (rc == LIBEVDEV_READ_STATUS_SUCCESS) return Event{ev.type, ev.code, ev.value};
    if (rc == -EAGAIN) {
      if (syncing_) {
        syncing_ = false;
        return next();
      }
      return Again{};
    }
    return ReadFailure{std::strerror(-rc)};
  }
  std::optional<std::int16_t> upload_rumble(std::uint16_t strong, std::uint16_t weak,
                                            std::uint16_t length_ms) override {
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    effect.id = -1;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = length_ms;
    if (::ioctl(fd_, EVIOCSFF, &effect) < 0) return std::nullopt;
    return effect.id;
  }
  bool play(std::int16_t id, bool on) override {
    input_event ev{};
    ev.type = EV_FF;
    ev.code = static_cast<std::uint16_t>(id);
    ev.value = on ? 1 : 0;
    return ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
  }
  void erase(std::int16_t id) override { (void)::ioctl(fd_, EVIOCRMFF, static_cast<int>(id)); }

 private:
  int fd_;
  libevdev* dev_;
  bool syncing_ = false;
};

class SystemLayer final : public Layer {
 public:
  std::vector<std::string> list() override {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/input", ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.size() < 5 || !name.starts_with("event") || !qz_base::utf8::is_valid(name)) continue;
      std::error_code sec;
      if (!it->is_character_file(sec)) continue;
      out.push_back(it->path().string());
    }
    return out;
  }
  std::unique_ptr<Device> open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    libevdev* dev = nullptr;
    if (libevdev_new_from_fd(fd, &dev) < 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<SystemDevice>(fd, dev);
  }
};

}  // namespace

std::shared_ptr<Layer> system_layer() { return std::make_shared<SystemLayer>(); }

}  // namespace qz_stream::evdev

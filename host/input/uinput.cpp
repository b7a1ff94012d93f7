#include "host/input/uinput.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace qz_stream::uinput {

namespace {

[[noreturn]] void os_fail(const std::string& what) {
  int err = errno;
  qz_base::fail("{}: {}", what, std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class SystemDevice final : public Device {
 public:
  explicit SystemDevice(int fd) : fd_(fd) {}
  ~SystemDevice() override { ::ioctl(fd_.get(), UI_DEV_DESTROY); }

  void emit(std::span<const Event> events) override {
    std::vector<input_event> raw(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      raw[i] = input_event{};
      raw[i].type = events[i].type;
      raw[i].code = events[i].code;
      raw[i].value = events[i].value;
    }
    const auto* bytes = reinterpret_cast<const char*>(raw.data());
    std::size_t left = raw.size() * sizeof(input_event);
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), bytes, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        os_fail("write uinput events");
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::optional<Feedback> read_feedback() override {
    for (;;) {
      input_event ev{};
      ssize_t n = ::read(fd_.get(), &ev, sizeof ev);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        os_fail("read uinput feedback");
      }
      if (n != static_cast<ssize_t>(sizeof ev)) qz_base::fail("read uinput feedback: short read of {} bytes", n);
      if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
        uinput_ff_upload up{};
        up.request_id = static_cast<std::uint32_t>(ev.value);
        if (::ioctl(fd_.get(), UI_BEGIN_FF_UPLOAD, &up) < 0) continue;  // the request is skipped
        FfUpload out;
        out.request = up.request_id;
        out.effect_id = up.effect.id;
        out.rumble = up.effect.type == FF_RUMBLE;
        if (out.rumble) {
          out.strong = up.effect.u.rumble.strong_magnitude;
          out.weak = up.effect.u.rumble.weak_magnitude;
        }
        out.length_ms = up.effect.replay.length;
        uploads_[up.request_id] = up;
        return out;
      }
      if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
        uinput_ff_erase er{};
        er.request_id = static_cast<std::uint32_t>(ev.value);
        if (::ioctl(fd_.get(), UI_BEGIN_FF_ERASE, &er) < 0) continue;
        return FfErase{er.request_id, static_cast<std::int16_t>(er.effect_id)};
      }
      if (ev.type == EV_FF) return FfPlay{static_cast<std::int16_t>(ev.code), ev.value};
      return OtherEvent{Event{ev.type, ev.code, ev.value}};
    }
  }

  void answer_upload(const FfUpload& upload, std::int16_t effect_id, std::int32_t result) override {
    auto it = uploads_.find(upload.request);
    if (it == uploads_.end()) return;
    uinput_ff_upload up = it->second;
    uploads_.erase(it);
    up.retval = result;
    up.effect.id = effect_id;
    (void)::ioctl(fd_.get(), UI_END_FF_UPLOAD, &up);
  }

  void answer_erase(const FfErase& erase, std::int32_t result) override {
    uinput_ff_erase er{};
    er.request_id = erase.request;
    er.effect_id = static_cast<std::uint32_t>(erase.effect_id);
    er.retval = result;
    (void)::ioctl(fd_.get(), UI_END_FF_ERASE, &er);
  }

 private:
  Fd fd_;
  std::map<std::uint32_t, uinput_ff_upload> uploads_;
};

class SystemFactory final : public Factory {
 public:
  std::unique_ptr<Device> create(const DeviceSpec& spec) override {
    int raw = ::open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) os_fail("open /dev/uinput");
    // Closed again unless the device takes it over.
    struct Guard {
      int fd;
      bool owned = true;
      ~Guard() {
        if (owned) ::close(fd);
      }
    } guard{raw};
    auto set = [&](unsigned long request, int value, const char* what) {
      if (::ioctl(raw, request, value) < 0) os_fail(what);
    };
    set(UI_SET_EVBIT, EV_SYN, "enable synchronisation events");
    if (!spec.keys.empty()) set(UI_SET_EVBIT, EV_KEY, "enable key events");
    for (auto key : spec.keys) set(UI_SET_KEYBIT, key, "enable a key");
    if (!spec.axes.empty()) set(UI_SET_EVBIT, EV_ABS, "enable absolute axes");
    for (const auto& axis : spec.axes) {
      set(UI_SET_ABSBIT, axis.code, "enable an absolute axis");
      uinput_abs_setup abs{};
      abs.code = axis.code;
      abs.absinfo.minimum = axis.minimum;
      abs.absinfo.maximum = axis.maximum;
      abs.absinfo.fuzz = axis.fuzz;
      abs.absinfo.flat = axis.flat;
      if (::ioctl(raw, UI_ABS_SETUP, &abs) < 0) os_fail("set up an absolute axis");
    }
    if (!spec.ff.empty()) set(UI_SET_EVBIT, EV_FF, "enable force feedback");
    for (auto ff : spec.ff) set(UI_SET_FFBIT, ff, "enable a force-feedback effect");
    for (auto prop : spec.properties) set(UI_SET_PROPBIT, prop, "set an input property");
    uinput_setup setup{};
    setup.id.bustype = spec.bus;
    setup.id.vendor = spec.vendor;
    setup.id.product = spec.product;
    setup.id.version = spec.version;
    std::strncpy(setup.name, spec.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    setup.ff_effects_max = spec.ff_effects_max;
    if (::ioctl(raw, UI_DEV_SETUP, &setup) < 0) os_fail("set up the virtual device");
    if (::ioctl(raw, UI_DEV_CREATE) < 0) os_fail("create the virtual device");
    guard.owned = false;
    return std::make_unique<SystemDevice>(raw);
  }
};

}  // namespace

std::shared_ptr<Factory> system_factory() { return std::make_shared<SystemFactory>(); }

// -----------------------------------------------------------------------------------------------
// The recording factory's devices

class RecordingDevice final : public Device {
 public:
  RecordingDevice(RecordingFactory& factory, std::shared_ptr<RecordingFactory::Record> record)
      : factory_(factory), record_(std::move(record)) {}
  ~RecordingDevice() override {
    std::lock_guard lock(factory_.mutex_);
    record_->live = false;
  }

  void emit(std::span<const Event> events) override {
    std::lock_guard lock(factory_.mutex_);
    if (record_->fail_writes) qz_base::fail("write uinput events: Input/output error");
    record_->events.insert(record_->events.end(), events.begin(), events.end());
  }
  std::optional<Feedback> read_feedback() override {
    std::lock_guard lock(factory_.mutex_);
    if (record_->fail_reads) qz_base::fail("read uinput feedback: No such device");
    if (record_->pending.empty()) return std::nullopt;
    Feedback f = record_->pending.front();
    record_->pending.pop_front();
    return f;
  }
  void answer_upload(const FfUpload& upload, std::int16_t effect_id, std::int32_t result) override {
    std::lock_guard lock(factory_.mutex_);
    factory_.answers_.push_back({record_->spec.name, upload, effect_id, result});
  }
  void answer_erase(const FfErase& erase, std::int32_t result) override {
    std::lock_guard lock(factory_.mutex_);
    factory_.answers_.push_back({record_->spec.name, erase, erase.effect_id, result});
  }

 private:
  RecordingFactory& factory_;
  std::shared_ptr<RecordingFactory::Record> record_;
};

std::unique_ptr<Device> RecordingFactory::create(const DeviceSpec& spec) {
  std::lock_guard lock(mutex_);
  if (creation_failure_) qz_base::fail("{}", *creation_failure_);
  auto record = std::make_shared<Record>();
  record->spec = spec;
  devices_.push_back(record);
  return std::make_unique<RecordingDevice>(*this, record);
}

void RecordingFactory::fail_creation(std::optional<std::string> cause) {
  std::lock_guard lock(mutex_);
  creation_failure_ = std::move(cause);
}

std::vector<std::string> RecordingFactory::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d->spec.name);
  return out;
}

std::size_t RecordingFactory::created() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

RecordingFactory::Record& RecordingFactory::device(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if ((*it)->spec.name == name) return **it;
  }
  qz_base::fail("no recorded device named {}", name);
}

void RecordingFactory::queue(const std::string& name, Feedback request) {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if ((*it)->spec.name == name && (*it)->live) {
      (*it)->pending.push_back(std::move(request));
      return;
    }
  }
  qz_base::fail("no live recorded device named {}", name);
}

std::vector<RecordingFactory::Answer> RecordingFactory::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void RecordingFactory::clear_events() {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) d->events.clear();
}

}  // namespace qz_stream::uinput

#include "host/persistent/file_sharing.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "host/files/shared_folder.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace pp = qz_host::linux_persistent::persistent;
namespace lf = qz_test::leases;
namespace stdfs = std::filesystem;
using qz_test::TempDir;

constexpr uid_t kUser = 65534;

// A home of the test user below a folder only root may write, with the shared folder in it.
struct Home {
  TempDir top{"qz-persist-files"};
  std::string home = (top.path() / "home").string();
  std::string share = (top.path() / "home/Shared").string();

  Home() {
    ::chmod(top.path().c_str(), 0755);
    stdfs::create_directories(share);
    for (const auto& p : {home, share}) {
      ::chown(p.c_str(), kUser, kUser);
      ::chmod(p.c_str(), 0755);
    }
  }
};

// The moving parts a viewer's file sharing depends on, each of which a row can spoil.
struct World {
  std::shared_ptr<lf::Lease> lease = lf::lease(1);
  std::shared_ptr<std::atomic<bool>> desktop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> desktop_present = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  qz_base::WatchSender<bool> revoke;
  qz_base::WatchReceiver<bool> revoked;
  std::vector<std::string> lines;

  World() {
    auto [tx, rx] = qz_base::watch_channel<bool>(false);
    revoke = std::move(tx);
    revoked = std::move(rx);
  }

  pp::FileSharingInputs inputs(const Home& h) {
    pp::FileSharingInputs in;
    in.lease = lf::owner(lease);
    in.host_args = {"--fps", "30", "--file-root", h.share};
    in.home = h.home.c_str();
    in.enrolled_home = [home = h.home] { return home; };
    in.uid = ::geteuid();
    in.desktop_guard = [d = desktop, p = desktop_present]() -> std::function<bool()> {
      if (!p->load()) qz_base::fail("enrolled desktop unavailable");
      return [d] { return d->load(); };
    };
    in.revoked = revoked;
    in.connection_open = [o = open] { return o->load(); };
    in.line = [this](const std::string& l) { lines.push_back(l); };
    return in;
  }
};

// The file sharing a viewer's connection sets up, on a runtime of its own.
std::optional<pp::FileSharing> configured(const pp::FileSharingInputs& in) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-files-test", .workers = 1});
  auto result = rt.block_on(pp::configure_file_sharing(in));
  (void)rt.shutdown(std::chrono::seconds(5));
  return result;
}

TEST(PersistentFileSharing, TheFileRootIsTheValueAfterTheLastFlag) {
  EXPECT_EQ(pp::file_root_from_args({"--file-root", "/a", "--x", "--file-root", "/b"}), "/b");
  EXPECT_EQ(pp::file_root_from_args({"--file-root", "/a", "--file-root"}), std::nullopt);
  EXPECT_EQ(pp::file_root_from_args({"--fps", "30"}), std::nullopt);
}

// Viewers that could never have file sharing get none, and nothing is said about it.
TEST(PersistentFileSharing, OnlyALiveTeamOwnerWithARootAndAHomeIsConsidered) {
  Home h;
  struct Row {
    const char* what;
    void (*change)(World&, pp::FileSharingInputs&);
  };
  const std::vector<Row> rows = {
      {"support viewer", [](World&, pp::FileSharingInputs& in) { in.lease.reset(); }},
      {"attended viewer", [](World& w, pp::FileSharingInputs& in) { in.lease = lf::attended(w.lease); }},
      {"not an owner", [](World&, pp::FileSharingInputs& in) { in.lease = lf::control(lf::lease(2)); }},
      {"lease ended", [](World& w, pp::FileSharingInputs&) { w.lease->end(); }},
      {"no root", [](World&, pp::FileSharingInputs& in) { in.host_args = {"--fps", "30"}; }},
      {"root flag without value",
       [](World&, pp::FileSharingInputs& in) { in.host_args.push_back("--file-root"); }},
      {"HOME unset", [](World&, pp::FileSharingInputs& in) { in.home = nullptr; }},
      {"no desktop", [](World&, pp::FileSharingInputs& in) { in.desktop_guard = {}; }},
  };
  for (const auto& r : rows) {
    World w;
    auto in = w.inputs(h);
    r.change(w, in);
    EXPECT_FALSE(configured(in)) << r.what;
    EXPECT_TRUE(w.lines.empty()) << r.what << ": " << (w.lines.empty() ? "" : w.lines[0]);
  }
}

// A folder that cannot be a service root is named once, with the reason.
TEST(PersistentFileSharing, AnUnusableFolderIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user (uid 65534)";
  Home h;
  struct Row {
    const char* what;
    void (*change)(const Home&, pp::FileSharingInputs&);
    const char* line;
  };
  const std::vector<Row> rows = {
      {"the home itself", [](const Home& h, pp::FileSharingInputs& in) { in.host_args = {"--file-root", h.home}; },
       "Linux file sharing disabled: file root must be a folder inside enrolled home"},
      {"outside the enrolled home, inside HOME",
       [](const Home&, pp::FileSharingInputs& in) { in.enrolled_home = [] { return std::string("/nonexistent"); }; },
       "Linux file sharing disabled: file root must be a folder inside enrolled home"},
      {"no account home",
       [](const Home&, pp::FileSharingInputs& in) {
         in.enrolled_home = []() -> std::string { qz_base::fail("enrolled home is unavailable"); };
       },
       "Linux file sharing disabled: enrolled home is unavailable"},
      {"a folder that is not there",
       [](const Home& h, pp::FileSharingInputs& in) { in.host_args = {"--file-root", h.home + "/Missing"}; },
       "Linux file sharing disabled: "},
  };
  for (const auto& r : rows) {
    const std::string got = qz_test::as_user(kUser, [&] {
      World w;
      auto in = w.inputs(h);
      r.change(h, in);
      if (configured(in)) return std::string("installed");
      return w.lines.size() == 1 ? w.lines[0] : std::to_string(w.lines.size()) + " lines";
    });
    EXPECT_EQ(got.rfind(r.line, 0), 0u) << r.what << ": " << got;
  }
  // Writable by the group: someone else could swap the folder under the viewer.
  ::chmod(h.home.c_str(), 0775);
  const std::string got = qz_test::as_user(kUser, [&] {
    World w;
    if (configured(w.inputs(h))) return std::string("installed");
    return w.lines.empty() ? std::string("no line") : w.lines[0];
  });
  EXPECT_EQ(got, "Linux file sharing disabled: file root has an untrusted directory component");
}

// Once installed, each stream's access stands only while everything it depends on does, and a
// check handed out earlier fails as soon as one of them goes.
TEST(PersistentFileSharing, AccessEndsWithTheDesktopCaptureConnectionLeaseOrFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user (uid 65534)";
  Home h;
  struct Row {
    const char* what;
    void (*spoil)(World&, const Home&);
    void (*mend)(World&, const Home&);
  };
  const std::vector<Row> rows = {
      {"desktop guard says no", [](World& w, const Home&) { w.desktop->store(false); },
       [](World& w, const Home&) { w.desktop->store(true); }},
      // As the broker's: once the enrolled desktop is gone no new guard is given, and the
      // one given earlier says no.
      {"desktop gone",
       [](World& w, const Home&) {
         w.desktop_present->store(false);
         w.desktop->store(false);
       },
       [](World& w, const Home&) {
         w.desktop_present->store(true);
         w.desktop->store(true);
       }},
      {"capture revoked", [](World& w, const Home&) { w.revoke.send(true); },
       [](World& w, const Home&) { w.revoke.send(false); }},
      {"connection closed", [](World& w, const Home&) { w.open->store(false); },
       [](World& w, const Home&) { w.open->store(true); }},
      {"owner lease lapsed", [](World& w, const Home&) { w.lease->end(); },
       [](World& w, const Home&) { w.lease->active->store(true); }},
      {"folder replaced by one of the same name",
       [](World&, const Home& h) {
         stdfs::rename(h.share, h.share + "-old");
         stdfs::create_directory(h.share);
         ::chmod(h.share.c_str(), 0755);
       },
       [](World&, const Home& h) {
         stdfs::remove(h.share);
         stdfs::rename(h.share + "-old", h.share);
       }},
  };
  const std::string got = qz_test::as_user(kUser, [&] {
    World w;
    auto sharing = configured(w.inputs(h));
    if (!sharing) return std::string("not installed: ") + (w.lines.empty() ? "" : w.lines[0]);
    if (!sharing->root || !w.lines.empty()) return std::string("no root, or a line");
    std::string out;
    for (const auto& r : rows) {
      auto before = sharing->access();
      if (!before || !(*before)()) out += std::string(r.what) + ": no access before; ";
      r.spoil(w, h);
      if (before && (*before)()) out += std::string(r.what) + ": an earlier check still passes; ";
      if (sharing->access()) out += std::string(r.what) + ": access given; ";
      r.mend(w, h);
      auto after = sharing->access();
      if (!after || !(*after)()) out += std::string(r.what) + ": no access once mended; ";
    }
    return out;
  });
  EXPECT_EQ(got, "");
}

// The account lookup and the folder's checks a Team owner's connection makes when it sets up
// file sharing run on the blocking pool: while they hang (a network home that no longer
// answers), the runtime's one worker still runs its other tasks, and the set-up ends once they
// do.
TEST(PersistentFileSharing, TheFolderChecksRunOffTheWorkers) {
  Home h;
  World w;
  auto in = w.inputs(h);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, on_worker = false;
  in.enrolled_home = [&, home = h.home] {
    std::unique_lock lock(mutex);
    entered = true;
    on_worker = qz_base::on_runtime_thread();
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    return home;
  };
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-files-test", .workers = 1});
  std::promise<bool> set_up;
  auto setting_up = set_up.get_future();
  auto connection = [&]() -> boost::asio::awaitable<void> {
    auto configuring = pp::configure_file_sharing(in);
    (void)co_await std::move(configuring);
    set_up.set_value(true);
  };
  rt.spawn("qz-files-setup", connection()).detach();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; })) << "the checks never ran";
  }
  std::promise<void> other_task;
  auto ran = other_task.get_future();
  auto other = [&]() -> boost::asio::awaitable<void> {
    other_task.set_value();
    co_return;
  };
  rt.spawn("qz-files-other", other()).detach();
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the worker was held by the checks";
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_EQ(setting_up.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the set-up never ended";
  EXPECT_FALSE(on_worker) << "the checks ran on a runtime worker";
  (void)rt.shutdown(std::chrono::seconds(5));
}

// Every Team owner's connection opens the folder anew; what uploads cut off by a crash left in it
// is swept once for all of them, on a blocking thread of the runtime and never on one of its
// workers, so a sweep that hangs (a network mount that no longer answers) keeps no viewer from
// its files. The sweep stays on the folder's own file system: one mounted below it is not entered.
TEST(PersistentFileSharing, TheFolderIsSweptOnceOffTheWorkersAndNotBelowAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to make folders of another user (uid 65534)";
  Home h;
  const auto form = [](unsigned n) { return fmt::format(".quenzel-upload-{:016x}.tmp", n); };
  const stdfs::path stale = stdfs::path(h.share) / "sub" / form(1);
  const stdfs::path mount_point = stdfs::path(h.share) / "mounted";
  for (const auto& d : {stale.parent_path(), mount_point}) {
    stdfs::create_directories(d);
    ::chown(d.c_str(), kUser, kUser);
    ::chmod(d.c_str(), 0755);
  }
  std::ofstream(stale) << "left by a crash";
  ::chown(stale.c_str(), kUser, kUser);
  const std::string got = qz_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "mode=0755,uid=65534,gid=65534") != 0) {
      return "skip: no mount namespace of its own here";
    }
    const stdfs::path below_mount = mount_point / form(2);
    std::ofstream(below_mount) << "another file system's";
    ::chown(below_mount.c_str(), kUser, kUser);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
      return "cannot change user";
    }
    // A sweep that hangs until the test lets it go on, as one below a dead mount would.
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool on_worker = false, released = false;
    std::optional<std::size_t> removed;
    namespace fth = qz_stream::file_transfer_host;
    // The host's own sweep, held before it starts and watched as it ends.
    auto sweep = [&](const qz_stream::file_transfer_fs::FileRoot& root) {
      {
        std::unique_lock lock(mutex);
        ++entered;
        on_worker = on_worker || qz_base::on_runtime_thread();
        changed.notify_all();
        if (!qz_base::on_runtime_thread()) changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      }
      const std::size_t n = fth::remove_stale_uploads(root);
      std::lock_guard lock(mutex);
      removed = n;
      changed.notify_all();
      return n;
    };
    std::string out;
    {
      auto rt = qz_base::Runtime::multi_thread({.name = "qz-sweep-test", .workers = 1});
      World w;
      auto in = w.inputs(h);
      in.runtime = rt.handle();
      in.sweep = sweep;
      auto viewers = [&]() -> boost::asio::awaitable<int> {
        int installed = 0;
        for (int i = 0; i < 6; ++i) {
          auto setting_up = pp::configure_file_sharing(in);
          installed += (co_await std::move(setting_up)) ? 1 : 0;
        }
        co_return installed;
      };
      if (const int installed = rt.block_on(viewers()); installed != 6) out += fmt::format("{} of 6 installed; ", installed);
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered > 0; })) out += "never swept; ";
      if (on_worker) out += "swept on a runtime worker; ";
      if (entered != 1) out += fmt::format("swept {} times; ", entered);
      released = true;
      changed.notify_all();
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return removed.has_value(); })) {
        out += "the sweep did not end; ";
      } else if (*removed != 1) {
        out += fmt::format("{} removed; ", *removed);
      }
      lock.unlock();
      if (!rt.block_on(pp::configure_file_sharing(in))) out += "a later viewer got nothing; ";
      (void)rt.shutdown(std::chrono::seconds(5));
    }
    if (entered != 1) out += "a later viewer swept again; ";
    if (stdfs::exists(stale)) out += "the stale upload stayed; ";
    if (!stdfs::exists(below_mount)) out += "the sweep entered the mount; ";
    return out;
  });
  if (got.starts_with("skip")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "");
}

}  // namespace

// A real qz-host --require-managed-host --capture --file-root sharing a folder under Xvfb, against
// the fake Team controller, reached and admitted with the viewer's own code: the Team directory
// lookup with a saved registration, the pinned dial of the viewer's endpoints, admission with a
// fresh grant and the control stream a viewer opens. On that connection the viewer's file
// transfer (files and trees both ways), the session tools' inspect and the File box run as the
// tools run them; only a Team owner with control gets any of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "client/connect/reach.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "client/files/tree.hpp"
#include "client/session/driver.hpp"
#include "client/session/managed.hpp"
#include "client/tools/file_box.hpp"
#include "codec/core.hpp"
#include "stream/file_transfer/tests/helpers.hpp"
#include "stream/managed/viewer.hpp"
#include "stream/session_tools/exchange.hpp"
#include "stream/team/directory.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace ms = qz_stream::managed_session;
namespace st = qz_stream::session_tools;
namespace act = qz_stream::session_tools::action;
namespace td = qz_stream::team_directory;
namespace box = qz_client::linux::linux_session_tools;
namespace stdfs = std::filesystem;
using qz_test::files::first_difference;
using qz_test::files::names_in;
using qz_test::files::no_temporaries;
using qz_test::files::random_bytes;
using qz_test::files::regular_files;
using qz_test::files::read_file;
using qz_test::files::sha256sum;
using qz_test::files::write_file;
using qz_test::files::write_gibibyte;
using qz_test::files::write_thousand_files;

const std::string kHostToken(64, 'd');
const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// One admitted Team viewer connection, held with what keeps it open.
struct TeamLink {
  std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints;
  qz_net::quic::Connection connection;
  qz_net::quic::BiStream control;

  // The connection and the viewer's sockets, which nothing else closes; back once they are idle.
  asio::awaitable<void> close(std::string why) {
    connection.close(0, why);
    (void)co_await connection.closed();
    for (const auto& e : endpoints->endpoints()) {
      auto endpoint = e.endpoint;
      endpoint.close(0, why);
      co_await endpoint.wait_idle();
    }
  }
};

// The viewer's road to the host, each step the viewer program's own: the saved registration,
// the directory's target, the pinned dial, admission, the control stream with the formats a
// decoding viewer announces (plain H.264 4:2:0), the host's first record and first picture.
asio::awaitable<TeamLink> admit(stdfs::path registration) {
  const auto credentials = ms::load_viewer_credentials_at(registration);
  if (!credentials) qz_base::fail("no viewer registration");
  const td::TeamDirectory directory(*credentials);
  td::ResolvedTarget target = co_await directory.resolve("ws-1", "host-1");
  std::vector<std::string> candidates;
  for (const auto& a : target.addresses) candidates.push_back(qz_net::stun::to_text(a));
  TeamLink link;
  auto runtime = co_await qz_base::current_runtime();
  link.endpoints = qz_net::reach::ViewerEndpoints::bind_port(runtime, std::nullopt, 0);
  auto dialed = co_await link.endpoints->connect_with_retry(candidates, target.fingerprint, std::chrono::seconds(10));
  link.connection = dialed.second;
  qz_client::linux::ManagedAttempts attempts;
  auto approval = std::make_shared<std::atomic<std::uint8_t>>(0);
  const auto step = co_await qz_client::linux::admit_managed(link.connection, directory.policy_for(target), attempts,
                                                             approval, qz_base::default_clock());
  if (step.outcome != qz_client::linux::Admission::Admitted) qz_base::fail("admission asked for a retry");
  // Named: g++ 12 cannot keep a braced list's array in a coroutine frame.
  const std::vector<qz_codec_core::SessionFormat> formats(1);
  link.control = co_await qz_client::linux::open_control_stream(link.connection, formats, "files viewer", false);
  (void)co_await qz_test::read_host_record(link.control.second);
  // The first picture: from then on the host knows its encoder's output format.
  (void)co_await link.connection.read_datagram();
  co_return link;
}

// An upload of `size` bytes to `path`, begun: the request, the host's "ready" (its temporary is
// then in the shared folder) and a first chunk of content.
asio::awaitable<qz_net::quic::BiStream> begin_upload(qz_net::quic::Connection conn, std::string path,
                                                    std::uint64_t size) {
  auto s = co_await conn.open_bi();
  auto request = ft::encode_frame(ft::RequestFrame{ft::kVersion, ft::Put{path, size}});
  request.insert(request.begin(), ft::kStreamTag);
  co_await s.first.write_all(request);
  std::array<std::uint8_t, 4> prefix{};
  co_await s.second.read_exact(prefix);
  std::vector<std::uint8_t> body(ft::frame_length(prefix, ft::kFrameMax));
  co_await s.second.read_exact(body);
  if (!std::holds_alternative<ft::Ready>(ft::decode_response(body).response)) qz_base::fail("upload not ready");
  co_await s.first.write_all(std::vector<std::uint8_t>(65'536, 'u'));
  co_return s;
}

// The message of the next frame of `s`, an error response ("" for any other frame).
asio::awaitable<std::string> next_error(qz_net::quic::BiStream& s) {
  std::array<std::uint8_t, 4> prefix{};
  co_await s.second.read_exact(prefix);
  std::vector<std::uint8_t> body(ft::frame_length(prefix, ft::kFrameMax));
  co_await s.second.read_exact(body);
  const auto response = ft::decode_response(body).response;
  const auto* error = std::get_if<ft::ErrorResponse>(&response);
  co_return error ? error->message : std::string();
}

// The temporaries of transfers below `dir`.
std::vector<stdfs::path> temporaries(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quenzel-upload-")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ManagedHostFiles : public ::testing::Test {
 protected:
  ManagedHostFiles() : host_profile_(fake_.http_address(), kHostToken), viewer_profile_(fake_.http_address()) {
    fake_.set_host_token(kHostToken);
    fake_.set_viewer_token(kViewerToken);
    host_profile_.enroll_host();
    qz_test::team::Enrollment::write_private(
        registration(),
        fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake_.http_address(), kViewerToken));
  }
  ~ManagedHostFiles() override {
    if (link_) {
      rt_.block_on(link_->close("done"));
      link_.reset();
    }
    (void)rt_.shutdown(std::chrono::seconds(5));
    if (host_) {
      host_->signal(SIGTERM);
      (void)host_->wait();
    }
  }

  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    x_.emplace("640x360x24");
    start_host();
  }

  // The host on the shared folder, and the controller's target at its port.
  void start_host() {
    host_.emplace(std::vector<std::string>{"--require-managed-host", "--capture", "--port", "0", "--encoder", "sw",
                                           "--no-audio", "--file-root", shared_.path().string()},
                  std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", host_profile_.root().string()},
                                                     {"DISPLAY", x_->display()}});
    const auto banner = qz_test::read_banner(*host_);
    ASSERT_TRUE(banner) << host_->all();
    fake_.set_target("ws-1", "host-1", host_profile_.identity().fingerprint_hex(),
                     {fmt::format("127.0.0.1:{}", banner->port)});
  }

  stdfs::path registration() const { return viewer_profile_.config() / "managed-viewer.json"; }

  // A viewer admitted with a grant of `terms`; the connection the tests use.
  qz_net::quic::Connection connect(qz_test::LeaseTerms terms = owner()) {
    if (link_) rt_.block_on(link_->close("next viewer"));
    fake_.set_grant_terms(std::move(terms));
    try {
      link_ = rt_.block_on(admit(registration()));
    } catch (const qz_base::Error& e) {
      ADD_FAILURE() << e.chain() << "\n" << host_->all();
      throw;
    }
    return link_->connection;
  }
  static qz_test::LeaseTerms owner() {
    qz_test::LeaseTerms terms;
    terms.team_owner = true;
    return terms;
  }

  // The outermost message of what `op` fails with ("" on success); the whole chain in chain_.
  template <class T>
  std::string failure(asio::awaitable<T> op) {
    try {
      rt_.block_on(std::move(op));
    } catch (const qz_base::Error& e) {
      chain_ = e.chain();
      return e.message();
    }
    return "";
  }
  st::Reply ask(st::Request request) {
    auto r = rt_.block_on(st::request_diagnosed(link_->connection, std::move(request)));
    if (auto* f = std::get_if<st::RequestFailure>(&r)) return st::Reply::error(f->error.message());
    return std::get<st::Reply>(std::move(r));
  }

  qz_test::FakeTeamController fake_;
  qz_test::team::Enrollment host_profile_;
  qz_test::team::Enrollment viewer_profile_;
  qz_test::TempDir shared_{"qz-managed-shared"};
  qz_test::TempDir local_{"qz-managed-viewer"};
  std::optional<qz_test::Xvfb> x_;
  std::optional<qz_test::HostProcess> host_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-team-files", .workers = 2});
  std::optional<TeamLink> link_;
  std::string chain_;
};

TEST_F(ManagedHostFiles, ATeamOwnerMovesFilesAndTreesBothWays) {
  const auto conn = connect();
  const std::string content = random_bytes(5 * 65'536 + 3, 1);
  write_file(shared_.path() / "report.bin", content);
  write_file(shared_.path() / "t/a.txt", "a");
  write_file(shared_.path() / "t/zero", "");
  write_file(shared_.path() / "t/sub/deeper/b.bin", random_bytes(70'000, 2));
  stdfs::create_directories(shared_.path() / "t/empty");

  const auto top = rt_.block_on(ft::list(conn, ""));
  std::vector<std::string> names;
  for (const auto& e : top.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"report.bin", "t"}));

  const auto dest = local_.path() / "report.bin";
  EXPECT_EQ(failure(ft::download(conn, dest.string(), "report.bin", flag(), nullptr)), "") << chain_ << host_->all();
  EXPECT_EQ(sha256sum(dest), sha256sum(shared_.path() / "report.bin"));
  EXPECT_EQ(failure(ft::mkdir(conn, "up")), "") << chain_;
  EXPECT_EQ(failure(ft::upload(conn, dest.string(), "up/copy.bin", flag(), nullptr)), "") << chain_;
  EXPECT_EQ(read_file(shared_.path() / "up/copy.bin"), content);

  EXPECT_EQ(failure(ft::download_directory(conn, "t", (local_.path() / "t").string(), flag(), nullptr)), "") << chain_;
  EXPECT_EQ(failure(ft::upload_directory(conn, (local_.path() / "t").string(), "back", flag(), nullptr)), "")
      << chain_;
  EXPECT_EQ(names_in(shared_.path() / "back"), names_in(shared_.path() / "t"));
  EXPECT_EQ(read_file(shared_.path() / "back/sub/deeper/b.bin"), read_file(shared_.path() / "t/sub/deeper/b.bin"));
  EXPECT_TRUE(stdfs::is_directory(shared_.path() / "back/empty"));
  EXPECT_EQ(stdfs::file_size(shared_.path() / "back/zero"), 0u);

  // A delete with the token of a fresh listing goes; an upload over an existing name does not.
  const auto up = rt_.block_on(ft::list(conn, "up"));
  ASSERT_EQ(up.entries.size(), 1u);
  EXPECT_EQ(failure(ft::delete_entry(conn, "up/copy.bin", *up.entries[0].delete_token)), "") << chain_;
  EXPECT_FALSE(stdfs::exists(shared_.path() / "up/copy.bin"));
  write_file(shared_.path() / "up/keep", "theirs");
  EXPECT_NE(failure(ft::upload(conn, dest.string(), "up/keep", flag(), nullptr)), "");
  EXPECT_EQ(read_file(shared_.path() / "up/keep"), "theirs");
  EXPECT_TRUE(no_temporaries(shared_.path()));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

// Uploads cut off by the host's death leave their temporaries; the host's next start on that
// folder removes them, at any depth, and leaves alone what is no such leftover: the temporary
// of a transfer still running in another process (it holds the file locked), another user's,
// one in a folder others may write to, and a link of the temporary's form.
TEST_F(ManagedHostFiles, UploadsCutOffByAKillLeaveNoTemporaryAfterARestart) {
  const auto conn = connect();
  ASSERT_EQ(failure(ft::mkdir(conn, "sub")), "") << chain_;
  std::vector<qz_net::quic::BiStream> uploads;
  uploads.push_back(rt_.block_on(begin_upload(conn, "cut.bin", 4 << 20)));
  uploads.push_back(rt_.block_on(begin_upload(conn, "sub/cut.bin", 4 << 20)));
  const auto cut = temporaries(shared_.path());
  ASSERT_EQ(cut.size(), 2u);

  const auto form = [](unsigned n) { return fmt::format(".quenzel-upload-{:016x}.tmp", n); };
  const auto running = shared_.path() / "sub" / form(1);
  write_file(running, "still being written");
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<stdfs::path> kept{running};
  if (::geteuid() == 0) {
    kept.push_back(shared_.path() / form(2));
    write_file(kept.back(), "another user's");
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
  }
  kept.push_back(shared_.path() / "open" / form(3));
  write_file(kept.back(), "in a folder anybody may change");
  stdfs::permissions(shared_.path() / "open", stdfs::perms::all);
  kept.push_back(shared_.path() / form(4));
  stdfs::create_symlink(shared_.path() / "sub" / "target", kept.back());
  write_file(shared_.path() / "sub" / "target", "a link's target");

  host_->signal(SIGKILL);
  EXPECT_EQ(host_->wait(), 128 + SIGKILL);
  for (const auto& t : cut) EXPECT_TRUE(stdfs::exists(t)) << "a kill leaves " << t;
  uploads.clear();
  rt_.block_on(link_->close("host killed"));
  link_.reset();

  start_host();
  EXPECT_EQ(temporaries(shared_.path()), [&] {
    auto sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }()) << host_->all();
  EXPECT_FALSE(stdfs::exists(shared_.path() / "cut.bin"));
  EXPECT_FALSE(stdfs::exists(shared_.path() / "sub/cut.bin"));
  EXPECT_EQ(read_file(shared_.path() / "sub" / "target"), "a link's target");
  ::close(held);
}

// An owner viewer whose four uploads trickle keeps no second owner viewer out: the second one is
// served at once, because the first one's newest upload gives its slot up. A viewer the host
// serves no files (a member) is refused before it could take a slot, and so ends no upload.
TEST_F(ManagedHostFiles, ATricklingViewerKeepsNoSecondViewerOut) {
  const auto conn = connect();
  std::vector<qz_net::quic::BiStream> trickling;
  for (int i = 0; i < 4; ++i) trickling.push_back(rt_.block_on(begin_upload(conn, fmt::format("t{}", i), 4 << 20)));
  EXPECT_EQ(failure(ft::list(conn, "")), "file transfer busy") << "alone, a viewer may hold all four";
  struct Row {
    const char* what;
    bool owner;
    const char* listing;  // the second viewer's failure ("" when served)
  };
  const Row rows[] = {{"a member", false, "file transfer access denied"}, {"another owner", true, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto terms = owner();
    terms.team_owner = row.owner;
    fake_.set_grant_terms(terms);
    auto second = rt_.block_on(admit(registration()));
    for (int i = 0; i < (row.owner ? 1 : 6); ++i) {
      EXPECT_EQ(failure(ft::list(second.connection, "")), row.listing) << chain_ << host_->all();
    }
    if (!row.owner) {
      // Every upload still holds its slot: none came free for the first viewer either.
      EXPECT_EQ(failure(ft::list(conn, "")), "file transfer busy") << "the member's streams took no slot";
    } else {
      EXPECT_EQ(rt_.block_on(next_error(trickling[3])), "file transfer busy");
    }
    rt_.block_on(second.close("done"));
  }
  trickling.clear();
}

// Inspect and files by the lease the controller issued: only a Team owner with control is
// offered and served them. (A lease without control is refused at admission already.)
TEST_F(ManagedHostFiles, OnlyATeamOwnerWithControlIsOfferedAndServedFiles) {
  write_file(shared_.path() / "f", "content");
  struct Row {
    const char* what;
    std::optional<bool> team_owner;
    const char* permission;
    bool allowed;
  } rows[] = {
      {"a member with control", false, "control", false},
      {"a lease that does not say", std::nullopt, "control", false},
      {"an owner with control", true, "control", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto terms = owner();
    terms.team_owner = row.team_owner;
    terms.permission = row.permission;
    const auto conn = connect(terms);
    const auto dest = local_.path() / row.what / "f";
    stdfs::create_directories(dest.parent_path());
    const std::string got = failure(ft::download(conn, dest.string(), "f", flag(), nullptr));
    const st::Reply inspect = ask(act::Inspect{});
    if (!row.allowed) {
      EXPECT_TRUE(chain_.ends_with("file transfer access denied")) << got << ": " << chain_;
      EXPECT_FALSE(stdfs::exists(dest));
      EXPECT_EQ(inspect.to_json(), R"({"result":"error","value":"session tools require live Team owner control"})");
      continue;
    }
    EXPECT_EQ(got, "") << chain_ << host_->all();
    EXPECT_EQ(read_file(dest), "content");
    ASSERT_TRUE(inspect.as_snapshot()) << inspect.to_json();
    const auto& caps = inspect.as_snapshot()->capabilities;
    for (const char* wanted : {"file_transfer", "file_box", "file_box_list", "participants", "set_video_format_v1"}) {
      EXPECT_EQ(std::count(caps.begin(), caps.end(), wanted), 1) << wanted << " in " << inspect.to_json();
    }
  }
}

// The File box against the managed host: the viewer's offer is uploaded into a fresh folder of
// the shared folder and listed as the viewer's; the offered file downloads whole; a removed
// offer leaves the file; a folder is no offer.
TEST_F(ManagedHostFiles, TheFileBoxTakesAViewersOfferAndGivesItBack) {
  const auto conn = connect();
  const std::string content = random_bytes(200'000, 3);
  write_file(local_.path() / "offer.bin", content);
  auto progress = std::make_shared<box::TransferProgress>();
  const auto shared =
      rt_.block_on(box::share_file(conn, (local_.path() / "offer.bin").string(), flag(), progress,
                                   qz_base::default_clock()));
  EXPECT_EQ(shared, std::nullopt) << host_->all();
  EXPECT_EQ(progress->done.load(), content.size());

  const st::Reply listed = ask(act::FileBoxList{});
  ASSERT_TRUE(listed.as_files()) << listed.to_json();
  ASSERT_EQ(listed.as_files()->size(), 1u);
  const st::SharedFile offer = listed.as_files()->at(0);
  EXPECT_EQ(offer.sender, st::FileSender::viewer);
  EXPECT_EQ(offer.file.name, "offer.bin");
  EXPECT_EQ(offer.file.size, content.size());
  EXPECT_TRUE(offer.file.path.starts_with("file-box-")) << offer.file.path;
  EXPECT_EQ(read_file(shared_.path() / offer.file.path), content);

  const auto back = local_.path() / "back.bin";
  EXPECT_EQ(failure(ft::download(conn, back.string(), offer.file.path, flag(), nullptr)), "") << chain_;
  EXPECT_EQ(read_file(back), content);

  EXPECT_EQ(ask(act::FileBoxRemove{offer.file.path}).to_json(),
            R"({"result":"ack","value":"File box offer removed; shared source remains unchanged"})");
  EXPECT_EQ(ask(act::FileBoxList{}).to_json(), R"({"result":"file_box_files","value":[]})");
  EXPECT_TRUE(stdfs::exists(shared_.path() / offer.file.path));

  stdfs::create_directory(local_.path() / "folder");
  const auto refused = rt_.block_on(
      box::share_file(conn, (local_.path() / "folder").string(), flag(), progress, qz_base::default_clock()));
  EXPECT_EQ(refused, std::optional<std::string>("only regular files can be transferred"));
  EXPECT_EQ(ask(act::FileBoxList{}).to_json(), R"({"result":"file_box_files","value":[]})");
}

// A gibibyte, checked by `sha256sum` on both sides, and a tree of a thousand files in nested
// folders, down and back through the managed host. Minutes of disk and CPU: run with
// QZ_LONG_RUNS=1.
TEST_F(ManagedHostFiles, AGibibyteAndAThousandFileTreeGoDownAndUp) {
  if (!std::getenv("QZ_LONG_RUNS")) GTEST_SKIP() << "a 1 GiB run; set QZ_LONG_RUNS=1 to run it";
  write_gibibyte(shared_.path() / "big");
  write_thousand_files(shared_.path() / "tree");
  const auto conn = connect();
  // Each transfer takes what the machine's pace makes it; one that stands still fails by itself,
  // on the transfer's own 30 s limit on a step, well within this bound.
  const qz_base::LongStep whole_transfer(std::chrono::seconds(600));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(ft::download(conn, (local_.path() / "big").string(), "big", flag(), nullptr)), "") << chain_;
  const auto down = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(ft::upload(conn, (local_.path() / "big").string(), "big-back", flag(), nullptr)), "") << chain_;
  const auto up = std::chrono::steady_clock::now();
  const double mib = static_cast<double>(stdfs::file_size(shared_.path() / "big")) / (1 << 20);
  std::printf("managed host 1 GiB: download %.0f MiB/s, upload %.0f MiB/s\n",
              mib / std::chrono::duration<double>(down - start).count(),
              mib / std::chrono::duration<double>(up - down).count());
  EXPECT_EQ(sha256sum(local_.path() / "big"), sha256sum(shared_.path() / "big"));
  EXPECT_EQ(sha256sum(shared_.path() / "big-back"), sha256sum(shared_.path() / "big"));

  EXPECT_EQ(failure(ft::download_directory(conn, "tree", (local_.path() / "tree").string(), flag(), nullptr)), "")
      << chain_;
  EXPECT_EQ(failure(ft::upload_directory(conn, (local_.path() / "tree").string(), "tree-back", flag(), nullptr)), "")
      << chain_;
  EXPECT_EQ(regular_files(shared_.path() / "tree"), 1000u);
  EXPECT_EQ(first_difference(shared_.path() / "tree", local_.path() / "tree"), "");
  EXPECT_EQ(first_difference(shared_.path() / "tree", shared_.path() / "tree-back"), "");
  EXPECT_TRUE(no_temporaries(shared_.path()));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

}  // namespace

// The file browser's model with a test in its worker's place, over a real loopback QUIC
// connection (so a permit is live exactly while it is open): what the model sends is taken from
// its job channel and answered on its event channel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/files/model.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/tools_peer.hpp"

namespace qz_test::played_browser {

namespace vfb = qz_stream::viewer_file_browser;
namespace st = qz_stream::session_tools;
namespace ft = qz_stream::file_transfer;
namespace stdfs = std::filesystem;
using vfb::Entry;
using vfb::Event;
using vfb::Work;

inline constexpr vfb::SessionKey kKey{1, 2, 3};

inline Entry file_entry(std::string name, std::uint64_t size = 10) {
  return Entry{std::move(name), false, size, 1'700'000'000, "token"};
}
inline std::vector<Entry> files(std::size_t n) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(file_entry(fmt::format("f{:03}", i)));
  return out;
}
inline st::SharedFile offer(std::string path, std::string name, std::uint64_t size = 10) {
  return st::SharedFile{st::OfferedFile{std::move(path), std::move(name), size}, st::FileSender::host};
}

// A live QUIC connection for the permits (the peer answers no request).
struct LiveConnection {
  qz_test::ScriptedToolsPeer peer{[](const std::string&) { return qz_test::Script{}; }};
  qz_test::ToolsViewer viewer{peer.address(), peer.fingerprint()};
  vfb::Session session(bool box = false, vfb::SessionKey key = kKey) const { return {viewer.connection, key, box}; }
};

// The model with the test in the worker's place.
struct PlayedModel {
  explicit PlayedModel(stdfs::path local = "/srv/local") {
    auto [jobs_tx, rx] = qz_base::bounded_channel<Work>(vfb::kJobChannel);
    auto [tx, events_rx] = qz_base::unbounded_channel<Event>();
    jobs = std::move(rx);
    events = std::move(tx);
    model = std::make_unique<vfb::BrowserModel>(std::move(local), std::move(jobs_tx), std::move(events_rx));
  }

  // Every job the model sent since the last call; listings are kept for answering.
  std::vector<Work> take() {
    std::vector<Work> out;
    while (true) {
      auto r = jobs.try_recv();
      if (r.status != qz_base::RecvStatus::Value) return out;
      out.push_back(std::move(*r.value));
    }
  }
  void answer(const Work& w, std::vector<Entry> local, std::vector<Entry> remote,
              std::vector<st::SharedFile> box = {}) {
    Event e;
    if (auto* l = std::get_if<vfb::work::ListLocal>(&w)) {
      e.scope = vfb::scope::Local{l->path, l->generation};
      e.result = vfb::ResultData(vfb::result::Local{l->path, std::move(local), l->generation});
    } else if (auto* r = std::get_if<vfb::work::ListRemote>(&w)) {
      e.session_key = r->permit.key;
      e.revoke = r->permit.revoke;
      e.scope = vfb::scope::Remote{r->path, r->generation};
      e.result = vfb::ResultData(vfb::result::Remote{ft::Listing{r->path, std::move(remote), true}, r->generation});
    } else if (auto* b = std::get_if<vfb::work::ListBox>(&w)) {
      e.session_key = b->permit.key;
      e.revoke = b->permit.revoke;
      e.scope = vfb::scope::Box{};
      e.result = vfb::ResultData(vfb::result::Box{std::move(box)});
    } else {
      return;
    }
    ASSERT_TRUE(events.send(std::move(e)));
  }
  // Answers every listing sent so far; the transfers sent are kept in `transfers`.
  void settle(const std::vector<Entry>& local, const std::vector<Entry>& remote,
              const std::vector<st::SharedFile>& box = {}) {
    for (auto& w : take()) {
      if (auto* t = std::get_if<vfb::work::Transfer>(&w)) {
        transfers.push_back(std::move(*t));
      } else {
        answer(w, local, remote, box);
      }
    }
    model->poll();
    for (auto& w : take()) {
      if (auto* t = std::get_if<vfb::work::Transfer>(&w)) transfers.push_back(std::move(*t));
    }
  }
  void finish(const vfb::work::Transfer& t, std::optional<std::string> error) {
    Event e{t.permit.key, vfb::scope::Transfer{t.id}, vfb::ResultData(vfb::result::Transfer{t.id, std::move(error)}),
            t.permit.revoke};
    ASSERT_TRUE(events.send(std::move(e)));
  }
  void select(vfb::Side side, std::size_t n) {
    auto& sel = side == vfb::Side::Local ? model->local_selection : model->remote_selection;
    sel.clear();
    for (std::size_t i = 0; i < n; ++i) sel.insert(i);
  }
  std::string notice() const { return model->presentation.notice.value_or(""); }

  qz_base::Receiver<Work> jobs;
  qz_base::UnboundedSender<Event> events;
  std::unique_ptr<vfb::BrowserModel> model;
  std::vector<vfb::work::Transfer> transfers;
};

}  // namespace qz_test::played_browser

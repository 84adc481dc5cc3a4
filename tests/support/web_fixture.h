#pragma once
// In-process fixtures for web action tests: a node opened on a temporary data directory (small
// RSA keys), and web sessions whose connection records every parcel written to it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/store/store.h"
#include "core/web/session.h"
#include "core/web/web.h"
#include "types/web_parcel.h"

namespace ferncask::testsupport {

// A web session's connection that keeps every parcel written to it.
class RecordingConn : public core::web::Conn {
 public:
  void Write(std::shared_ptr<const Bytes> message) override {
    types::Web_Parcel parcel;
    bool ok = types::Decode(*message, parcel).ok();
    std::lock_guard lock(mu_);
    EXPECT_TRUE(ok) << "undecodable web parcel";
    parcels_.push_back(std::move(parcel));
    cv_.notify_all();
  }

  std::vector<types::Web_Parcel> Parcels() const {
    std::lock_guard lock(mu_);
    return parcels_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return parcels_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    parcels_.clear();
  }
  // Waits until at least `n` parcels arrived (writes from background tasks come later).
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return parcels_.size() >= n; });
  }

  // The payloads with this action code, decoded, in the order written.
  template <types::Record R>
  std::vector<R> Records(uint16_t ac) const {
    std::vector<R> out;
    for (const auto& p : Parcels()) {
      if (p.Ac != ac) continue;
      R record;
      EXPECT_TRUE(types::Decode(p.Pl, record).ok());
      out.push_back(std::move(record));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<types::Web_Parcel> parcels_;
};

// A node opened in this process on a fresh temporary data directory, closed and removed with
// the fixture. The database, identity and data directory are process-wide: one at a time.
class TempNode {
 public:
  TempNode() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-web-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    core::datadir::SetDataDir(dir_);
    ok_ = core::db::InitDb().ok() && core::store::InitStore({.rsaBits = 2048}).ok();
    core::store::WaitForDeferredStores();
  }
  ~TempNode() {
    core::store::WaitForDeferredStores();
    core::db::CloseDb();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempNode(const TempNode&) = delete;
  TempNode& operator=(const TempNode&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A web context with recording sessions registered under the given ids.
struct WebSessions {
  core::web::WebContext web;
  std::vector<std::shared_ptr<RecordingConn>> conns;

  explicit WebSessions(int count = 2) {
    for (int i = 0; i < count; i++) {
      conns.push_back(std::make_shared<RecordingConn>());
      web.sessions.Add(Id(i), conns.back());
    }
  }
  static std::string Id(int i) { return "session-" + std::to_string(i); }
  const core::web::ConnPtr Conn(int i) const { return conns[i]; }
  void ClearAll() {
    for (auto& c : conns) c->Clear();
  }
};

}  // namespace ferncask::testsupport

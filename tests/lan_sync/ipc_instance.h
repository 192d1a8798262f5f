// tessmark-ipc in a network namespace with its own home, driven by its commands, and its
// record store read afterwards with a read-only connection of the test's own.
#pragma once
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lan_sync/device/sending_rule.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync::ipc_instance {

using namespace std::chrono_literals;
using netns::Child;

// One value per row ("|" between columns), read-only, from the store under `home`.
inline std::vector<std::string> query(const std::string& home, const std::string& sql) {
  std::vector<std::string> out;
  std::string db;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "pix_hub.sqlite3") db = it->path().string();
  sqlite3* conn = nullptr;
  if (db.empty() || sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return {"no store"};
  }
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* text = sqlite3_column_text(st, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
  } else {
    out.push_back(std::string("sql error: ") + sqlite3_errmsg(conn));
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

// A small RGB PNG, written here so the image is known byte for byte.
inline std::string png(std::uint8_t seed) {
  const std::uint32_t w = 24, h = 16;
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < w * 3; ++x) raw.push_back(static_cast<char>(seed + x * 7 + y * 13));
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packed_size);
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

// How many members the recovery record under `home` remembers (0 without one).
inline std::size_t remembered_members(const std::string& home) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "lan-group-recovery.json")
      if (auto read = group_recovery_parse(netns::read_text(it->path().string())); read && read->room)
        return read->room->members.size();
  return 0;
}

// Waits for `check` to hold; long limits, since the machine may be loaded.
inline bool until(const std::function<bool()>& check, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return check();
}

// tessmark-ipc in a namespace with its own home; commands in, answers and events out.
struct Instance {
  std::string ns, home;
  std::unique_ptr<Child> child;
  int next_id = 1;
  std::vector<Json> events;
  std::vector<std::string> extra_env;  // "NAME=value" entries for the next start

  Instance(std::string ns_name, std::string home_dir) : ns(std::move(ns_name)), home(std::move(home_dir)) { start(); }
  void start() {
    std::filesystem::create_directories(home);
    std::vector<std::string> argv{"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_STATE_HOME=" + home + "/state", "XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_RUNTIME_DIR=" + home + "/run"};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back(netns::ipc_program());
    child = std::make_unique<Child>(ns, std::move(argv));
  }
  // A group starts and joins only while LAN discovery runs (inside the namespace).
  void enable_lan() { EXPECT_EQ(ok("set_lan_sync_enabled", {{"enabled", true}})["state"], "ready"); }
  Json call(const std::string& command, const Json& args = Json::object()) {
    const int id = next_id++;
    child->send(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    return child->event("", 60s, [this, id](const Json& j) {
      keep(j);
      return j.value("id", 0) == id;
    });
  }
  // The events `seen` looks through.
  void keep(const Json& j) {
    const std::string name = j.value("event", "");
    if (name == "lan-sync-status" || name == "lan-sync-note-conflict" || name == "lan-sync-parts-replaced")
      events.push_back(j);
  }
  // The first event named `name` seen so far (read while commands wait for their answers)
  // that `match` accepts; null when none.
  Json seen(const std::string& name, const std::function<bool(const Json&)>& match) const {
    for (const Json& e : events)
      if (e.value("event", "") == name && match(e["payload"])) return e["payload"];
    return Json();
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    Json r = call(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << ": " << testing::printable(r);
    return r.contains("ok") ? r["ok"] : Json();
  }
  // `count` commands at once; true when every one answered ok.
  bool call_many(const std::string& command, int count, const std::function<Json(int)>& args) {
    std::set<int> waiting;
    for (int i = 0; i < count; ++i) {
      const int id = next_id++;
      waiting.insert(id);
      child->send(Json{{"id", id}, {"cmd", command}, {"args", args(i)}}.dump());
    }
    bool all_ok = true;
    while (!waiting.empty()) {
      Json r = child->event("", 60s, [&](const Json& j) {
        keep(j);
        return waiting.contains(j.value("id", 0));
      });
      if (!r.is_object()) return false;
      waiting.erase(r.value("id", 0));
      all_ok = all_ok && r.contains("ok");
    }
    return all_ok;
  }
  std::vector<std::string> rows(const std::string& sql) const { return query(home, sql); }
  std::string one(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? "no row" : r.front();
  }
  void kill_now() {
    ::kill(child->pid(), SIGKILL);
    ::waitpid(child->pid(), nullptr, 0);
    child.reset();
  }
};

// An instance in namespace `ns` over `home`, named `name`, with LAN sync switched on.
inline std::unique_ptr<Instance> named_instance(const std::string& ns, const std::string& home, const std::string& name) {
  auto i = std::make_unique<Instance>(ns, home);
  i->ok("rename_lan_device", {{"deviceName", name}});
  i->enable_lan();
  return i;
}

// "Alpha" in namespace a and "Beta" in namespace b of a bridge on `subnet`, LAN sync on.
class AlphaBetaFixture : public ::testing::Test {
 protected:
  explicit AlphaBetaFixture(std::string subnet) : subnet_(std::move(subnet)) {}
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<netns::Namespaces>(subnet_, 2);
    ASSERT_TRUE(net_->ok());
    alpha_ = named_instance(net_->a(), tmp_ / "a", "Alpha");
    beta_ = named_instance(net_->b(), tmp_ / "b", "Beta");
  }

  std::string subnet_;
  std::unique_ptr<netns::Namespaces> net_;
  testing::TempDir tmp_;
  std::unique_ptr<Instance> alpha_, beta_;
};

// `inviter` finds the device named `invited_name` on the network and invites it under
// `inviter_name`; both users accept with the code shown. Answers the invited device's id,
// empty when a step failed (the failed step is reported).
inline std::string pair_by_invitation(Instance& inviter, const std::string& inviter_name, Instance& invited,
                                      const std::string& invited_name) {
  std::string id;
  if (!until([&] {
        const Json status = inviter.ok("get_lan_discovery_status");
        for (const auto& d : status["devices"])
          if (d["name"] == invited_name && d["online"] == true) id = d["id"];
        return !id.empty();
      }, 60s)) {
    ADD_FAILURE() << inviter_name << " never saw " << invited_name;
    return "";
  }
  Json invited_reply = inviter.call("invite_lan_device", {{"deviceId", id}, {"deviceName", inviter_name},
                                                         {"scope", sync_scope_json(default_sync_scope())}});
  if (!invited_reply.contains("ok")) {
    ADD_FAILURE() << testing::printable(invited_reply);
    return "";
  }
  const auto card = [](Instance& i, const char* direction) {
    const Json status = i.ok("get_lan_discovery_status");
    for (const auto& c : status["invitations"])
      if (c["direction"] == direction && c["pairingCode"].is_string()) return c;
    return Json();
  };
  Json incoming, outgoing;
  if (!until([&] { return (incoming = card(invited, "incoming")).is_object(); }, 30s) ||
      !invited.call("answer_lan_invitation", {{"id", incoming["id"]}, {"accept", true}, {"revision", incoming["revision"]},
                                              {"pairingCode", incoming["pairingCode"]},
                                              {"localSending", selection_rule_json(default_selection_rule())}})
           .contains("ok") ||
      !until([&] { return (outgoing = card(inviter, "outgoing")).is_object(); }, 30s) ||
      !inviter.call("answer_lan_invitation", {{"id", outgoing["id"]}, {"accept", true}, {"revision", outgoing["revision"]},
                                              {"pairingCode", outgoing["pairingCode"]}})
           .contains("ok")) {
    ADD_FAILURE() << "the invitation was not answered on both sides";
    return "";
  }
  return id;
}

}  // namespace tessmark::lan_sync::ipc_instance

// A small driver over the LAN pairing library for the namespace tests: one device that
// listens for invitations or invites another. It prints JSON lines and reads the user's
// answers from stdin; no secret is ever printed.
//
//   lan_pair_driver listen --data DIR --host IP [--name N] [--count N]
//       stdin: accept | decline | forget DEVICE | reset
//   lan_pair_driver invite HOST PORT --data DIR --invited-id ID [--link-host IP] [--name N]
//       stdin: confirm | cancel
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lan_sync/pairing/pairing.h"
#include "support/json.h"

using namespace tessmark;
using namespace tessmark::lan_sync;

namespace {

// The main thread, the watcher and the command reader all print; the lock keeps their JSON lines
// from mixing.
std::mutex g_print;

void emit(Json line) {
  std::lock_guard lock(g_print);
  // The flush matters when stdout is a pipe: a test waiting for this line would otherwise not see
  // it until the buffer filled.
  std::cout << line.dump() << std::endl;
}

// An argument starting with "--" takes the next one as its value, whatever that looks like, and is
// stored with its dashes. A last "--x" with nothing after it counts as positional, and a repeated
// option keeps its last value.
std::map<std::string, std::string> options(int argc, char** argv, int from, std::vector<std::string>& positional) {
  std::map<std::string, std::string> out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--") && i + 1 < argc) out[a] = argv[++i];
    else positional.push_back(a);
  }
  return out;
}

// IPv4 only, and the host must be a numeric address, since inet_pton looks up no names.
sockaddr_storage address_of(const std::string& host, int port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &in.sin_addr);
  return storage;
}

// Prints every change of an entry's phase or code until `done`.
void watch(LanInvitationTable& table, const std::atomic<bool>& done) {
  // The last printed state of each entry by id. A new id starts as an empty string, which no state
  // equals because a state holds at least its two bars.
  std::map<std::string, std::string> seen;
  while (!done.load()) {
    auto entries = lan_invitations_snapshot(table);
    if (entries) {
      for (const auto& e : *entries) {
        // The revision is part of the state, so a line also appears when it alone has moved.
        const std::string state = e.phase + "|" + e.pairing_code.value_or("") + "|" + std::to_string(e.revision);
        if (seen[e.id] == state) continue;
        seen[e.id] = state;
        emit(Json{{"event", "invitation"},   {"id", e.id},     {"direction", e.direction},
                  {"phase", e.phase},        {"revision", e.revision},
                  {"pairingCode", e.pairing_code ? Json(*e.pairing_code) : Json()},
                  {"deviceName", e.device_name}});
      }
    }
    // Changes that follow each other within one pause are seen only as their last state.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The newest entry of one direction.
std::optional<LanInvitation> current(LanInvitationTable& table, const std::string& direction) {
  // Takes the first entry with the direction, so being the newest rests on the order of the
  // snapshot.
  auto entries = lan_invitations_snapshot(table);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries)
    if (e.direction == direction) return e;
  return std::nullopt;
}

// Reading blocks until stdin ends, so the thread is detached and not joined. It keeps its own copy
// of the handler because the caller's argument is gone once this returns.
void read_commands(const std::function<void(const std::string&)>& handle) {
  std::thread([handle] {
    std::string line;
    while (std::getline(std::cin, line)) handle(line);
  }).detach();
}

int run_listen(const std::map<std::string, std::string>& opt) {
  auto trust = TrustStore::load(opt.at("--data"));
  if (!trust) return emit(Json{{"event", "error"}, {"error", trust.error().text()}}), 2;
  LanInvitationTable table;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname then reads it back into the same
  // variable for the listening event, from which a test learns where to connect.
  sockaddr_storage at = address_of(opt.at("--host"), 0);
  socklen_t len = sizeof(sockaddr_in);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 16) != 0) return 2;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  emit(Json{{"event", "listening"}, {"port", ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port)},
            {"deviceId", (*trust)->local_id_text()}});
  TrustStore& store = **trust;
  read_commands([&table, &store](const std::string& line) {
    if (line.starts_with("forget ") || line == "reset") {
      // The 7 is the length of "forget " with its space; the rest of the line is the device.
      auto changed = line == "reset" ? store.reset() : store.forget(line.substr(7));
      emit(Json{{"event", "answer"}, {"command", line}, {"error", changed ? Json() : Json(changed.error().text())}});
      return;
    }
    // Any other line answers the current incoming invitation. Before a pairing code exists the
    // line is dropped without an answer event, so a test should wait for the code first.
    auto e = current(table, "incoming");
    if (!e || !e->pairing_code) return;
    // Only the exact word accept accepts; other text declines. Revision and code come from the
    // same snapshot, so the answer refers to one state of the entry.
    auto answered = invitation_answer(table, e->id, line == "accept", e->revision, *e->pairing_code);
    emit(Json{{"event", "answer"}, {"command", line}, {"error", answered ? Json() : Json(answered.error().text())}});
  });
  std::atomic<bool> done{false};
  std::thread watcher([&] { watch(table, done); });
  PairingHostContext context;
  context.invitations = &table;
  context.trust = trust->get();
  context.listener_device_id = (*trust)->local_identity();
  context.device_busy = [] { return false; };
  context.join = [](const std::string& link, const Offer& offer, const std::function<bool()>& still_wanted)
      -> LanResult<std::string> {
    // The group join comes with the session worker; here the granted link is only checked.
    if (!still_wanted()) return lan_fail(LanFailure::kPairExpired);
    // The room is derived from the link itself and must equal the one offered, or the join fails
    // as an authentication error.
    auto room = room_identity(link);
    if (!room || *room != offer.room_id) return lan_fail(LanFailure::kAuthFailed);
    emit(Json{{"event", "join"}, {"room", *room}});
    return random_hex_id();
  };
  const int count = opt.contains("--count") ? std::stoi(opt.at("--count")) : 1;
  // Sessions run one after another on this thread. A failed one is printed and counts too, so
  // --count is the number of connections and not of successes.
  for (int i = 0; i < count; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = pairing_host_session(context, fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    emit(Json{{"event", "session"}, {"outcome", outcome ? "ok" : outcome.error().text()}, {"seconds", seconds}});
  }
  // Three watcher pauses of 20 ms, which gives the watcher time to print the last change before it
  // is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  done = true;
  watcher.join();
  std::string peers;
  for (const auto& p : (*trust)->document().peers) peers += (peers.empty() ? "" : ",") + p.id;
  emit(Json{{"event", "trust"}, {"peers", peers}});
  ::close(listener);
  return 0;
}

int run_invite(const std::vector<std::string>& pos, const std::map<std::string, std::string>& opt) {
  auto trust = TrustStore::load(opt.at("--data"));
  if (!trust) return emit(Json{{"event", "error"}, {"error", trust.error().text()}}), 2;
  LanInvitationTable table;
  const std::string name = opt.contains("--name") ? opt.at("--name") : "Driver A";
  Key32 secret = *random_secret_32();
  // The link names --link-host, or else HOST, with the fixed port 4100. This driver opens no
  // listener there.
  sockaddr_storage hub = address_of(opt.contains("--link-host") ? opt.at("--link-host") : pos[1], 4100);
  HostedGroupStatus status{"hosting", format_invitation_link(reinterpret_cast<sockaddr*>(&hub), secret), name,
                           default_sync_scope(), {{*random_hex_id(), name}}};
  // The link text still contains the secret and is needed during the session; it is wiped at the
  // end.
  secure_zero(secret);
  InviteJob job;
  job.invited_device_id = opt.at("--invited-id");
  job.addresses = {address_of(pos[1], std::stoi(pos[2]))};
  job.invitation_id = *random_hex_id();
  job.inviting_device_id = (*trust)->local_identity();
  job.stop = std::make_shared<std::atomic<bool>>(false);
  job.invitations = &table;
  job.trust = trust->get();
  job.group_status = [&status] { return status; };
  // Admits every device without a check; the event lets a test see who was let in.
  job.admit = [](const std::string& device, const std::string& peer, const std::string&) -> LanStatus {
    emit(Json{{"event", "admit"}, {"deviceId", device}, {"peerId", peer}});
    return {};
  };
  // The entry must exist before the reader and the watcher start, as commands find it by this id.
  if (auto inserted = invitation_table_insert(table, job.invitation_id, job.invited_device_id, "Invited device",
                                              "outgoing", "sending");
      !inserted)
    return emit(Json{{"event", "error"}, {"error", inserted.error().text()}}), 2;
  read_commands([&table, id = job.invitation_id](const std::string& line) {
    if (line == "cancel") {
      // Cancelling prints no answer event; it shows up through the watcher as a phase change.
      invitation_set_phase(table, id, "cancelled", {}, {});
      return;
    }
    auto e = current(table, "outgoing");
    if (!e || !e->pairing_code) return;
    // Confirms with the code the table holds, so comparing the codes of both sides is left to the
    // test.
    auto confirmed = invitation_confirm(table, id, *e->pairing_code);
    emit(Json{{"event", "answer"}, {"command", line}, {"error", confirmed ? Json() : Json(confirmed.error().text())}});
  });
  std::atomic<bool> done{false};
  std::thread watcher([&] { watch(table, done); });
  // Blocks until the session is over; meanwhile the commands work on the table from their own
  // thread.
  pairing_invite_session(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  done = true;
  watcher.join();
  auto e = current(table, "outgoing");
  std::string peers;
  for (const auto& p : (*trust)->document().peers) peers += (peers.empty() ? "" : ",") + p.id;
  emit(Json{{"event", "result"},
            {"phase", e ? e->phase : ""},
            {"error", e && e->error ? Json(*e->error) : Json()},
            {"peerId", e && e->peer_id ? Json(*e->peer_id) : Json()},
            {"trusted", peers}});
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(status.invitation->data()), status.invitation->size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::vector<std::string> pos;
  auto opt = options(argc, argv, 2, pos);
  const std::string verb = argv[1];
  if (verb == "listen") return run_listen(opt);
  if (verb == "invite" && pos.size() == 2) {
    // run_invite expects HOST at index 1 and PORT at index 2, so the verb is put back in front.
    pos.insert(pos.begin(), verb);
    return run_invite(pos, opt);
  }
  return 64;
}

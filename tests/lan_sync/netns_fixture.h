// Network namespaces for the LAN tests: a switch namespace with a bridge and a veth into
// each side, and a child program inside a namespace with its stdin and stdout on pipes.
// Needs root; the host's own network is never touched. Removed again on destruction.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/pairing/pairing.h"
#include "support/hash.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync::netns {

using namespace std::chrono_literals;

// The independent peer, our drivers, scripts and the IPC back end, found at run time: objects
// holding their paths missed the compiler cache in every checkout in another folder.
inline std::string lan_peer_dir() { return ::tessmark::testing::lan_peer_dir(); }
inline std::string lan_driver(const std::string& name) {
  return ::tessmark::testing::build_dir() + "/tests/lan_sync/" + name;
}
inline std::string lan_script(const std::string& name) {
  return ::tessmark::testing::source_dir() + "/tests/lan_sync/" + name;
}
inline std::string ipc_program() { return ::tessmark::testing::build_dir() + "/src/main/tessmark-ipc"; }

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file of `size` pseudo-random bytes at `path` (the same bytes for the same seed); its SHA-256.
inline std::string write_random_file(const std::string& path, std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(65'536);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - done)));
  }
  out.close();
  return sha256_file(path).value().sha256_hex;
}

// The files (not folders, not owner markers) below `folder`.
inline std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory(ec) && it->path().filename() != ".tessmark-lan-owner") out.push_back(it->path().string());
  return out;
}

// Why a namespace test with the independent peer cannot run here, or "" when it can: it needs
// root, the ip command, the peer and python3 with `modules` ("cryptography", say).
inline std::string peer_test_unavailable(const std::string& modules) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!run("ip -V")) return "no ip command";
  if (!run("/usr/bin/python3 -c 'import " + modules + "'") || !std::filesystem::exists(lan_peer_dir() + "/lanpeer.py"))
    return "the independent peer (python3 with " + modules + ") is not here";
  return "";
}

// A switch namespace with a bridge, and two or three namespaces with one veth each on it
// ("<subnet>.1", ".2", ".3", each with a default route).
class Namespaces {
 public:
  explicit Namespaces(std::string subnet = "10.68.0", int sides = 2) {
    const std::string tag = std::to_string(::getpid());
    s_ = "tmps" + tag;
    ok_ = run("ip netns add " + s_) && run("ip -n " + s_ + " link set lo up") &&
          run("ip -n " + s_ + " link add br0 type bridge") && run("ip -n " + s_ + " link set br0 up");
    for (int i = 0; i < sides && ok_; ++i) {
      names_.push_back(std::string("tmp") + char('a' + i) + tag);
      ok_ = run("ip netns add " + names_.back()) &&
            side(names_.back(), std::string("p") + char('a' + i), subnet + "." + std::to_string(i + 1));
    }
  }
  ~Namespaces() {
    for (const auto& n : names_) run("ip netns del " + n);
    run("ip netns del " + s_);
  }
  bool ok() const { return ok_; }
  // Waits until every side's link has its IPv6 link-local address past duplicate detection (a
  // second or two after the link came up, longer while other tests make and remove namespaces).
  // That address arriving is a network change: a browser in the namespace then fails every
  // request it has in flight, its loopback ones too. True at once where IPv6 is off.
  bool settled(std::chrono::seconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const auto& ns : names_) {
      while (!run("ip netns exec " + ns +
                  " sh -c '[ \"$(cat /proc/sys/net/ipv6/conf/eth0/disable_ipv6 2>/dev/null || echo 1)\" = 1 ] || "
                  "ip -6 addr show dev eth0 scope link -tentative | grep -q inet6'")) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
      }
    }
    return true;
  }
  const std::string& a() const { return names_.at(0); }
  const std::string& b() const { return names_.at(1); }
  const std::string& c() const { return names_.at(2); }
  const std::string& side_ns(int side) const { return names_.at(side); }
  // The namespace holding the bridge (for filters between the sides).
  const std::string& switch_ns() const { return s_; }
  // Takes a side's link down or up again (its veth end in the switch).
  bool set_link(int side, bool up) const {
    return run("ip -n " + s_ + " link set p" + std::string(1, char('a' + side)) + (up ? " up" : " down"));
  }

 private:
  bool side(const std::string& ns, const std::string& port, const std::string& address) {
    return run("ip -n " + s_ + " link add " + port + " type veth peer name eth0 netns " + ns) &&
           run("ip -n " + s_ + " link set " + port + " master br0") && run("ip -n " + s_ + " link set " + port + " up") &&
           run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " addr add " + address + "/24 dev eth0") &&
           run("ip -n " + ns + " link set eth0 up") && run("ip -n " + ns + " route add default dev eth0");
  }
  std::string s_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

// A program inside a namespace, with its stdin and stdout on pipes.
class Child {
 public:
  Child(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_stdin();
    ::close(out_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  pid_t pid() const { return pid_; }
  // Makes the child's output pipe hold about `bytes` (a page at least): a reader that looks away
  // for a while meets a full pipe in seconds instead of minutes. False where the pipe refused.
  // The kernel refuses a size below what the pipe holds now, so what is there is read first.
  bool limit_output(int bytes) {
    for (int tries = 0; tries < 100; ++tries) {
      for (pollfd p{out_, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
      if (::fcntl(out_, F_SETPIPE_SZ, bytes) > 0) return true;
      if (errno != EBUSY) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next output line, or "" after `limit`.
  std::string line(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next JSON line whose "event" is `event` (and that `match` accepts).
  Json event(const std::string& name, std::chrono::milliseconds limit = 20s,
             const std::function<bool(const Json&)>& match = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      std::string l = line(left);
      if (l.empty()) return Json();
      auto j = json_parse(l);
      if (j && j->is_object() && (name.empty() || j->value("event", "") == name) && (!match || match(*j))) return *j;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The label texts of our wire, for the independent peer's --labels.
inline void write_our_labels(const std::string& path) {
  Json labels{{"kdf", kKdfLabel},
        {"role_header", kHeaderRole},
        {"role_request", kClientRequestRole},
        {"role_response", kServerResponseRole},
        {"greeting", kGreetingLabel},
        {"frame", kFrameLabel},
        {"room", kRoomLabel},
        {"pair_commit", kPairCommitLabel},
        {"pair_key", kPairKeyLabel},
        {"pair_code", kPairCodeLabel}};
  std::ofstream(path) << labels.dump();
}

}  // namespace tessmark::lan_sync::netns

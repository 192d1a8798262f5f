// Helpers of the automation server tests: ports, and HTTP through curl.
#include "automation_server/mcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/ipc_replies.h"

namespace tessmark::testing {

namespace {

// Gives the automation server tests loopback sockets, HTTP exchanges through curl child processes,
// and the IPC calls that turn AI access on. curl writes to files in a temporary directory that are
// read back as text, so a single exchange and a long-lived stream are inspected in the same way. A
// test typically takes a port from free_port, passes it to switch_on for the token, and gives both
// to EventStream or run_sdk_agent.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and reopens it. For example, it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened gives an empty string, so EventStream can be polled before curl has
// created its output.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::uint16_t free_port() {
  // Port 0 lets the kernel pick an unused port; getsockname then tells which one it was.
  const int fd = listen_on(0);
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A failed bind leaves fd_ at -1: the test is marked failed but continues, and the destructor has
// nothing to close.
PortSquatter::PortSquatter(std::uint16_t port) : fd_(listen_on(port)) { EXPECT_GE(fd_, 0) << port; }
PortSquatter::~PortSquatter() {
  if (fd_ >= 0) ::close(fd_);
}

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body, int max_seconds) {
  TempDir dir;
  const std::string body_file = dir.path() + "/body", out_file = dir.path() + "/out", head_file = dir.path() + "/head";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(body_file, std::ios::binary) << body;
  // Body and headers go to files, so the pipe carries only the status code. Without a connection
  // curl prints 000, which atoi turns into 0.
  std::string command = "curl -s -o " + quoted(out_file) + " -D " + quoted(head_file) +
                        " -w '%{http_code}' --max-time " + std::to_string(max_seconds) + " -X " + quoted(method);
  for (const std::string& h : headers) command += " -H " + quoted(h);
  // --data-binary keeps newlines that plain -d would strip from a file.
  if (method != "GET" && method != "HEAD") command += " --data-binary @" + quoted(body_file);
  command += " " + quoted(url);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string code;
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, pipe)) code += buffer;
  ::pclose(pipe);
  return HttpAnswer{std::atoi(code.c_str()), slurp(out_file), slurp(head_file)};
}

EventStream::EventStream(std::uint16_t port, const std::string& token, const std::string& accept) {
  const std::string out = dir_.path() + "/out", code = dir_.path() + "/code";
  // After the exec, pid_ is curl itself and not a shell around it, so it can be polled and
  // signalled directly.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Standard output becomes the code file, where -w puts the status when the transfer ends. -N
    // stops curl buffering, so events reach the other file as they arrive.
    const int fd = ::open(code.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    const std::string auth = "Authorization: Bearer " + token, acc = "Accept: " + accept;
    ::execlp("curl", "curl", "-sN", "-o", out.c_str(), "-w", "%{http_code}", "-H", auth.c_str(), "-H", acc.c_str(),
             mcp_url(port).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

EventStream::~EventStream() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string EventStream::text() const { return slurp(dir_.path() + "/out"); }

bool EventStream::running() {
  // A status of 0 or more means the child was already reaped; its pid must not be waited for
  // again.
  if (exit_status_ >= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = status;
    return false;
  }
  return true;
}

// Blocks until curl ends, with no time limit of its own, because the code file is only filled
// then.
int EventStream::status() {
  while (running()) ::usleep(20'000);
  return std::atoi(slurp(dir_.path() + "/code").c_str());
}

bool EventStream::wait_for(const std::function<bool(const std::string&)>& done) {
  // 3000 rounds of 20 ms make the minute; the check after the loop covers text that arrives during
  // the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done(text())) return true;
    ::usleep(20'000);
  }
  return done(text());
}

std::string switch_on(IpcSession& ipc, std::uint16_t port) {
  const Json view = ok(ipc.call("configure_device_transfer_ai", {{"enabled", true}, {"port", port}}));
  // EXPECT is used because ASSERT returns without a value, which only a void function such as
  // set_ai_access allows.
  EXPECT_EQ(view.value("running", false), true) << view.dump();
  return access_token(ipc);
}

std::string access_token(IpcSession& ipc) {
  const Json config = ok(ipc.call("get_device_transfer_ai_config"));
  const std::string bearer = config["mcpServers"]["tessmark"]["headers"].value("Authorization", "");
  // rfind with position 0 matches only at the start, and 7 is the length of "Bearer ". Any other
  // value gives an empty token.
  return bearer.rfind("Bearer ", 0) == 0 ? bearer.substr(7) : "";
}

std::string mcp_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // pclose gives the wait status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  return out;
}

void set_ai_access(IpcSession& ipc, std::uint16_t port, const Json& permissions, const Json& folders) {
  const Json view = ok(ipc.call("configure_device_transfer_ai", {{"enabled", true},
                                                                  {"port", port},
                                                                  {"permissions", permissions},
                                                                  {"allowedFolders", folders}}));
  ASSERT_EQ(view["running"], true) << view.dump();
}

Json run_sdk_agent(std::uint16_t port, const std::string& token, const std::string& version, const Json& calls) {
  TempDir dir;
  const std::string calls_file = dir.path() + "/calls.json";
  std::ofstream(calls_file) << calls.dump();
  const std::string out = run_command("node " + source_dir() + "/tests/automation_server/sdk_client.mjs " +
                                      mcp_url(port) + " " + token + " " + version + " " + calls_file);
  // With exceptions off, unreadable output becomes a discarded value instead of a throw, so
  // callers check what they got.
  return Json::parse(out, nullptr, false);
}

}  // namespace tessmark::testing

// A stand-in for the ollama and llama-server programs in tests: it records how
// it was started, listens where it was told, and ends on SIGTERM. Copied by the
// tests under the names the service control looks for.
//   FAKE_SERVER_REPORT  file that receives {"args","cwd","ollama_host","llama_cache"}
//   FAKE_EXIT_CODE      exit at once with this code
//   FAKE_IGNORE_TERM    ignore SIGTERM (only SIGKILL ends it)
//   FAKE_WORKER         start one worker process running this same program
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string json_escape(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* worker = std::getenv("FAKE_IS_WORKER"); worker && *worker) {
    for (;;) pause();
  }
  if (const char* code = std::getenv("FAKE_EXIT_CODE"); code && *code) return std::atoi(code);
  if (std::getenv("FAKE_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);

  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  const std::string ollama_host = env_or_empty("OLLAMA_HOST");
  if (port == 0 && !ollama_host.empty()) {
    auto colon = ollama_host.rfind(':');
    host = ollama_host.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = std::atoi(ollama_host.substr(colon + 1).c_str());
  }
  if (port == 0 && std::getenv("FAKE_PORT")) port = std::atoi(std::getenv("FAKE_PORT"));

  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) return 2;

  if (std::getenv("FAKE_WORKER")) {
    if (fork() == 0) {
      close(fd);
      setenv("FAKE_IS_WORKER", "1", 1);
      execv("/proc/self/exe", argv);
      _exit(3);
    }
  }
  if (const char* report = std::getenv("FAKE_SERVER_REPORT"); report && *report) {
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::string json = "{\"args\":[";
    for (std::size_t i = 0; i < args.size(); ++i) json += (i ? "," : "") + json_escape(args[i]);
    json += "],\"cwd\":" + json_escape(cwd) + ",\"ollama_host\":" + json_escape(ollama_host) +
            ",\"llama_cache\":" + json_escape(env_or_empty("LLAMA_CACHE")) + "}";
    std::string tmp = std::string(report) + ".tmp";
    std::ofstream(tmp) << json;
    rename(tmp.c_str(), report);
  }
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}

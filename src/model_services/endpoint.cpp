// Loopback endpoints of model servers and the "is the port taken" probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model_services/model_services.h"
#include "net/net.h"
#include "ocr_service/ocr_service.h"
#include "support/text.h"

namespace tessmark::model_services {

using ocr_service::ServerKind;

std::string ModelServiceEndpoint::table_key() const {
  return std::string(engine == Engine::kOllama ? "ollama" : "llama_cpp") + ":" + host + ":" + std::to_string(port);
}

std::expected<ModelServiceEndpoint, std::string> model_service_engine_from(const std::string& engine,
                                                                           const std::string& host) {
  auto kind = ocr_service::server_kind_from(engine);
  if (!kind) return std::unexpected("Unsupported remote OCR backend: " + engine);
  auto url = ocr_service::validate_model_host(host, *kind);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http") return std::unexpected("Service control only supports a local HTTP host");
  const std::string bare = url->bare_host();
  if (!net::is_loopback_host(bare)) return std::unexpected("Service control is only available for a loopback host");
  ModelServiceEndpoint endpoint;
  endpoint.engine = *kind == ServerKind::kOllama ? Engine::kOllama : Engine::kLlamaCpp;
  // The validated URL has the default local port applied when none was written;
  // an explicit :80 was dropped by the parser as the scheme default and stays 80.
  endpoint.port = url->port.value_or(80);
  endpoint.host = ascii_lower(bare) == "localhost" ? "127.0.0.1" : bare;
  return endpoint;
}

// Success means that no connection was made within the timeout; the error means something accepted
// one. Nothing is bound, so the port isn't reserved for the caller.
std::expected<void, std::string> ensure_model_service_port_free(const ModelServiceEndpoint& endpoint,
                                                                std::chrono::milliseconds timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // The host is tried as IPv4 text first and then as IPv6. Each branch also sets the family that
  // the socket call reads through ss_family.
  if (inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    len = sizeof *v6;
  } else {
    return std::unexpected("Invalid loopback host");
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be probed, and the port is then reported as free, just as after a
  // timeout.
  if (fd < 0) return {};
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // A non-blocking connect goes on in the background, and poll waits for its outcome.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      // Poll also wakes up for a refused connection, so readiness alone proves nothing. Only a
      // zero SO_ERROR shows that a listener answered.
      connected = err == 0;
    }
  }
  ::close(fd);
  if (connected) return std::unexpected("MODEL_SERVICE_PORT_IN_USE");
  return {};
}

}  // namespace tessmark::model_services

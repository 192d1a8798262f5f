// Network access shared by the subsystems that talk to servers: the one HTTP
// client (libcurl) and the URL rules of host settings. Knows no subsystem.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The one HTTP client (model servers now; the assistant, downloads and the
// update check share it): no proxy, no redirects, a connect time-out, TCP
// keep-alive after 60 s idle, no overall time-out unless a request sets one.
namespace tessmark::net {

// Registered while a request waits on the network; fired() turns true once cancelled.
class CancelWatch {
 public:
  virtual ~CancelWatch() = default;
  virtual bool fired() = 0;
};

// What can cancel a request in flight. `wake` runs on the cancelling thread and
// must only nudge the waiter (it wakes the transfer's poll).
class Cancellation {
 public:
  virtual ~Cancellation() = default;
  virtual std::unique_ptr<CancelWatch> watch(std::function<void()> wake) = 0;
};

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::optional<std::string> json_body;  // sent with "application/json"
  std::chrono::milliseconds timeout{0};   // 0: none
};

// What some servers need beyond a plain request.
struct HttpRequestExtras {
  std::vector<std::string> headers;  // "Name: value" lines
  // Streams only: the longest wait for the response head, and between two pieces of the
  // body (0: none). A wait past it fails as a timed-out send or body.
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds read_timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Which stage of an exchange failed; the text is what callers pass on.
struct HttpError {
  enum class Kind { kSend, kBody, kCancelled } kind = Kind::kSend;
  std::string text;
};

// A response read as it arrives; owns its transfer.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Waits for the status line and headers, racing the request's cancellation.
  virtual std::expected<long, HttpError> wait_head(const std::shared_ptr<Cancellation>& cancel) = 0;
  // The next non-empty piece of the body, or nothing at its end.
  virtual std::expected<std::optional<std::string>, HttpError> next_chunk(
      const std::shared_ptr<Cancellation>& cancel) = 0;
  virtual const std::string& content_type() const = 0;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(5000));
  // False when the HTTP library could not be set up ("failed to build HTTP client").
  bool usable() const { return usable_; }

  // One whole exchange; any status is a response.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const HttpRequestExtras& extras = {}) const;
  // Starts a request whose body is read piece by piece.
  std::unique_ptr<HttpStream> open_stream(const HttpRequest& request, const HttpRequestExtras& extras = {}) const;

 private:
  std::chrono::milliseconds connect_timeout_;
  bool usable_ = false;
};

// "404 Not Found"; "<unknown status code>" in place of an unknown phrase.
std::string status_with_reason(long status);
// reqwest-style texts of a failed status: "HTTP status client error (404 Not Found) for url (...)".
std::string http_status_error_text(long status, const std::string& url);
std::string send_error_text(const std::string& url);
inline constexpr const char* kDecodeBodyError = "error decoding response body";
// The body as text by the Content-Type charset (BOM first, UTF-8 by default, U+FFFD for bad bytes).
std::string decode_body_text(const std::string& body, const std::string& content_type);

}  // namespace tessmark::net

// A small URL parser that follows the WHATWG URL Standard as far as host
// settings need it: scheme, credentials, host (domain, IPv4, IPv6), port,
// and whether a path, query or fragment is present.
namespace tessmark::net {

struct ParsedUrl {
  std::string scheme;  // lower case
  bool has_credentials = false;
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool root_path = true;  // path empty or "/"
  bool has_query = false;
  bool has_fragment = false;
  bool ipv4 = false;
  bool ipv6 = false;
  std::uint32_t ipv4_value = 0;
};

// The parser's failure reason on error ("relative URL without a base", ...).
std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

// "localhost" (any case), 127.0.0.0/8 or ::1; the host without IPv6 brackets.
bool is_loopback_host(const std::string& bare_host);
// Whether the URL text writes a port after its host, even the scheme's default one.
bool host_has_explicit_port(const std::string& host);

}  // namespace tessmark::net

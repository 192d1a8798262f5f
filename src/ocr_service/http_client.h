// The one HTTP client shared by every request to a model server (Ollama or a
// llama.cpp server): no proxy, no redirects, 5 s to connect, TCP keep-alive
// after 60 s idle, no overall time-out unless a request sets one.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessmark::ocr_service {

class OcrCancellationEntry;

// Time limits of the model-server exchanges. Tests shorten them.
struct ModelServerDeadlines {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds state_query{5000};
  std::chrono::milliseconds load_request{120000};
  std::chrono::milliseconds unload_check{5000};
  std::chrono::milliseconds unload_request{30000};
  std::chrono::milliseconds unload_confirm{2000};
  std::chrono::milliseconds listing{5000};
  std::chrono::milliseconds props{2000};
  std::chrono::milliseconds poll_pause{250};
  std::chrono::milliseconds port_probe{300};
};

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::optional<std::string> json_body;  // sent with "application/json"
  std::chrono::milliseconds timeout{0};   // 0: none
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
  virtual std::expected<long, HttpError> wait_head(const std::shared_ptr<OcrCancellationEntry>& cancel) = 0;
  // The next non-empty piece of the body, or nothing at its end.
  virtual std::expected<std::optional<std::string>, HttpError> next_chunk(
      const std::shared_ptr<OcrCancellationEntry>& cancel) = 0;
  virtual const std::string& content_type() const = 0;
};

class OcrHttpClient {
 public:
  explicit OcrHttpClient(ModelServerDeadlines deadlines = {});
  // False when the HTTP library could not be set up ("failed to build HTTP client").
  bool usable() const { return usable_; }
  const ModelServerDeadlines& deadlines() const { return deadlines_; }

  // One whole exchange; any status is a response.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // Starts a request whose body is read piece by piece.
  std::unique_ptr<HttpStream> open_stream(const HttpRequest& request) const;

 private:
  ModelServerDeadlines deadlines_;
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

}  // namespace tessmark::ocr_service

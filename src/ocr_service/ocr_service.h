// OCR service: the local OCR engine's life and recognition commands, staged
// images, streamed recognition through model servers, the model-server state
// commands and the host rules that model_services shares. Wiring lives here.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "net/net.h"
#include "support/result.h"

namespace tessmark::ocr_service {

using net::HttpError;

// A lease on a capture's diagnostics session, held while an OCR command works
// so the session does not expire under it. The session table belongs to the
// capture diagnostics; it is reached through CaptureSessionHook, and without a
// hook (or for an unusable id) the lease is empty.

// What capture diagnostics offer to leases: raise or lower an open
// session's lease count and push its expiry 300 s from now. `acquire` answers
// false when the session is unknown or closed (no lease taken).
class CaptureSessionHook {
 public:
  virtual ~CaptureSessionHook() = default;
  virtual bool acquire(const std::string& capture_id) = 0;
  virtual void release(const std::string& capture_id) = 0;
};

// Managed state holding the hook; empty until the capture diagnostics plug in.
struct CaptureSessionLeases {
  std::shared_ptr<CaptureSessionHook> hook;
};

// 1 to 96 bytes of ASCII letters, digits and "-".
bool is_leasable_capture_id(const std::string& id);

class CaptureSessionLease {
 public:
  CaptureSessionLease() = default;
  CaptureSessionLease(std::shared_ptr<CaptureSessionHook> hook, std::optional<std::string> capture_id);
  ~CaptureSessionLease();
  CaptureSessionLease(CaptureSessionLease&& other) noexcept;
  CaptureSessionLease& operator=(CaptureSessionLease&&) = delete;
  CaptureSessionLease(const CaptureSessionLease&) = delete;
  bool holds_lease() const { return id_.has_value(); }

 private:
  std::shared_ptr<CaptureSessionHook> hook_;
  std::optional<std::string> id_;
};

CaptureSessionLease capture_session_lease_acquire(const std::shared_ptr<CaptureSessionLeases>& leases,
                                                  const std::optional<std::string>& capture_id);

// Hooks through which the OCR service reaches neighbours that are built
// elsewhere: the application error journal and the record store's asset files.
// Each is a managed state; when it is absent the service carries on without it.
// Hands a failed operation to the application error journal (operation code,
// error text of at most 4,096 bytes, elapsed milliseconds). Never blocks.
struct AppDiagnosticsHookState {
  std::function<void(const std::string& operation, const std::string& error_text, std::uint64_t elapsed_ms)> record;
};

// Resolves an `asset_files` key to its verified readable path: nothing when no
// row has the key, or the store's error text.
struct AssetFileResolverHook {
  std::function<std::expected<std::optional<std::string>, std::string>(std::int64_t asset_file_pk)> resolve;
};

// Pixels a neighbour still holds of an image file it drew and encoded itself: 8-bit B, G,
// R, rows packed top to bottom.
struct LocalOcrPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
};

// Hands over those pixels when `image_bytes` are exactly that file's content, so a file's
// recognition skips decoding it; nothing otherwise, and the bytes are decoded.
struct DecodedImageHook {
  std::function<std::optional<LocalOcrPixels>(std::string_view image_bytes)> take;
};
using net::HttpMethod;
using net::HttpRequest;
using net::HttpResponse;
using net::HttpStream;
using net::decode_body_text;
using net::http_status_error_text;
using net::kDecodeBodyError;
using net::send_error_text;
using net::status_with_reason;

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

// The HTTP client with the deadlines of the model-server exchanges.
class OcrHttpClient : public net::HttpClient {
 public:
  explicit OcrHttpClient(ModelServerDeadlines deadlines = {}) : net::HttpClient(deadlines.connect), deadlines_(deadlines) {}
  const ModelServerDeadlines& deadlines() const { return deadlines_; }

 private:
  ModelServerDeadlines deadlines_;
};

enum class ServerKind { kOllama, kLlamaCpp };

// "ollama" / "llama_cpp", exact.
std::optional<ServerKind> server_kind_from(const std::string& engine);
const char* server_label(ServerKind kind);  // "Ollama" / "llama.cpp"
std::uint16_t default_local_port(ServerKind kind);

// An origin URL after the host check.
struct ModelHostUrl {
  std::string scheme;
  std::string host;  // serialised: lower-case domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;  // none: the scheme's default
  std::string origin() const;  // scheme://host[:port]
  // Host without IPv6 brackets.
  std::string bare_host() const;
};

std::expected<ModelHostUrl, std::string> validate_model_host(const std::string& host, ServerKind kind);
// The base URL text: the origin with no trailing "/".
std::expected<std::string, std::string> model_server_base_url(const std::string& host, ServerKind kind);

// Creates the managed states (registries, HTTP client, local OCR state) once at start-up.
void manage_ocr_service(app::AppContext& context);
// Shutdown: every OCR request is cancelled (running inferences told to stop), then the
// local engine and its ONNX Runtime environment are released for good.
void shutdown_ocr_service(app::AppContext& context);
Result<void> register_ocr_service_commands(commands::Dispatcher& dispatcher);

// The three groups of commands on their own, for tests that wire a bare dispatcher.
Result<void> register_remote_ocr_commands(commands::Dispatcher& dispatcher);
Result<void> register_local_ocr_commands(commands::Dispatcher& dispatcher);
Result<void> register_model_state_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::ocr_service

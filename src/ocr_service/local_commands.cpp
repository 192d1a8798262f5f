// The local OCR commands: initialisation, status and the three recognition
// forms (base64 text, raw body, file or stored asset).
#include <chrono>

#include "commands/commands.h"
#include "ocr_service/ocr_service.h"
#include "ocr_service/local_ocr.h"
#include "ocr_service/model_server.h"
#include "support/atomic_file.h"
#include "support/path_argument.h"
#include "support/text.h"

namespace tessmark::ocr_service {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

// Answers the local OCR commands by decoding their arguments, calling the managed LocalOcrState
// and turning its outcome into JSON or an error text. The three recognition commands differ in how
// they obtain the image bytes; each passes a worker to run_recognition, which registers the
// request for cancellation, holds the capture lease and turns exceptions into error texts.
// Initialisation has its own path, with its own lease, and reports its failures to the diagnostics
// hook. The constant is the upper bound of the elapsed time reported there.
constexpr std::uint64_t kMaxDiagnosticsMs = 604'800'000;

void record_failure(AppDiagnosticsHookState* hooks, const std::string& operation, const std::string& text,
                    std::chrono::steady_clock::time_point start) {
  // Without a hook the record is dropped, and the command still answers with its error.
  if (!hooks || !hooks->record) return;
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Fractions of a millisecond were cut off by the cast, so 1500.9 ms is recorded as 1500.
  std::uint64_t clamped = ms < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kMaxDiagnosticsMs);
  hooks->record(operation, text.substr(0, 4096), clamped);
}

CommandResult initialize_local_ocr(Invocation& inv) {
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(state, inv.state<LocalOcrState>("state"));
  TRY_ARG(leases, inv.state<CaptureSessionLeases>("diagnostics"));
  auto hooks = inv.app().try_state<AppDiagnosticsHookState>();
  const auto start = std::chrono::steady_clock::now();
  // Missing resources end the command before a lease is taken or the OCR state is touched.
  auto paths = find_local_ocr_resources(resolve_resource_dir());
  if (!paths) {
    record_failure(hooks.get(), "ocr_initialize", paths.error(), start);
    return error_text(paths.error());
  }
  std::expected<LocalOcrStatus, std::string> result;
  {
    // The inner block ends the lease as soon as initialisation is over, before a failure is
    // recorded or the status is serialised.
    auto lease = capture_session_lease_acquire(leases, capture_id);
    try {
      result = state->initialize(*paths);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string("local OCR initialization task failed: ") + e.what());
    }
  }
  if (!result) {
    record_failure(hooks.get(), "ocr_initialize", result.error(), start);
    return error_text(result.error());
  }
  return local_ocr_phase_serialize(*result);
}

CommandResult local_ocr_status(Invocation& inv) {
  TRY_ARG(state, inv.state<LocalOcrState>("state"));
  // Only reads the state: no lease, no cancellation entry and no failure record.
  return local_ocr_phase_serialize(state->status());
}

// Steps shared by the three recognition forms: register, lease, run the worker.
template <class Worker>
CommandResult run_recognition(Invocation& inv, const std::string& request_id,
                              const std::optional<std::string>& capture_id, const char* failure_prefix,
                              Worker worker) {
  TRY_ARG(state, inv.state<LocalOcrState>("state"));
  TRY_ARG(cancellations, inv.state<OcrCancellationRegistry>("cancellations"));
  TRY_ARG(leases, inv.state<CaptureSessionLeases>("diagnostics"));
  // An id that is already registered gives back its existing entry, flag included, so a request
  // cancelled earlier starts out cancelled.
  auto entry = cancellations->register_request(request_id);
  // Held until the function returns, so it covers the worker and the serialisation. An empty lease
  // does not stop the recognition.
  auto lease = capture_session_lease_acquire(leases, capture_id);
  std::expected<LocalOcrResult, std::string> result;
  try {
    // The worker runs to its end inside this call, which is why the callers' lambdas may capture
    // their locals by reference.
    result = worker(*state, entry);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(failure_prefix) + e.what());
  }
  if (!result) return error_text(result.error());
  return result->to_json();
}

CommandResult recognize_local_ocr(Invocation& inv) {
  TRY_ARG(image, inv.arg<std::string>("imageBase64"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  return run_recognition(inv, request_id, capture_id, "local OCR task failed: ",
                         [&](LocalOcrState& state, const std::shared_ptr<OcrCancellationEntry>& entry)
                             -> std::expected<LocalOcrResult, std::string> {
                           // Measured on the encoded text, white space included, so an oversized
                           // image is refused before memory is spent on decoding it.
                           if (image.size() > kMaxLocalOcrBase64Bytes) {
                             return std::unexpected("image is too large for local OCR");
                           }
                           if (entry->cancelled()) return std::unexpected("cancelled");
                           auto bytes = decode_base64_strict(trim_unicode_white_space(image));
                           // Frees the text's memory before the long recognition starts; clear()
                           // could keep the buffer. Base64 takes four characters for three bytes,
                           // so a 30 MB image would hold on to another 40 MB.
                           std::string().swap(image);
                           if (!bytes) return std::unexpected("invalid base64 image: " + bytes.error());
                           return state.recognize(*bytes, entry);
                         });
}

CommandResult recognize_local_ocr_binary(Invocation& inv) {
  TRY_ARG(state, inv.state<LocalOcrState>("state"));
  TRY_ARG(cancellations, inv.state<OcrCancellationRegistry>("cancellations"));
  TRY_ARG(leases, inv.state<CaptureSessionLeases>("diagnostics"));
  auto bytes = commands::ipc_body_to_bytes(inv);
  if (!bytes) return error_text(bytes.error());
  auto request_id = commands::ipc_required_header(inv, "x-ocr-request-id");
  if (!request_id) return error_text(request_id.error());
  std::optional<std::string> capture_id = inv.header("x-capture-id");
  // An unusable capture id only costs the diagnostics lease, whereas a bad request id above ends
  // the command.
  if (capture_id && !commands::is_visible_header_value(*capture_id)) capture_id.reset();
  return run_recognition(inv, *request_id, capture_id, "local OCR task failed: ",
                         [&](LocalOcrState& s, const std::shared_ptr<OcrCancellationEntry>& entry) {
                           return s.recognize(*bytes, entry);
                         });
}

CommandResult recognize_local_ocr_file(Invocation& inv) {
  TRY_ARG(request, inv.arg<Json>("request"));
  if (!request.is_object()) return std::unexpected(Json("invalid args `request` for command `recognize_local_ocr_file`: "
                                                        "invalid type: " + commands::json_type_name(request) +
                                                        ", expected struct LocalOcrFileRequest"));
  auto field_error = [&](const std::string& cause) {
    return std::unexpected(Json("invalid args `request` for command `recognize_local_ocr_file`: " + cause));
  };
  // A parsed JSON object keeps one value per key, so a field sent twice cannot be noticed in
  // `request` itself and is asked for separately.
  if (auto repeated = inv.repeated_field("request")) return field_error(*repeated);
  std::optional<std::int64_t> asset_pk;
  std::optional<std::string> path, capture_id;
  // For the optional fields null means the same as absent, but a value of the wrong type fails the
  // command.
  if (auto it = request.find("assetFilePk"); it != request.end() && !it->is_null()) {
    auto v = commands::decode_json<std::int64_t>(*it);
    if (!v) return field_error(v.error());
    asset_pk = *v;
  }
  if (auto it = request.find("path"); it != request.end() && !it->is_null()) {
    auto v = commands::decode_json<std::string>(*it);
    if (!v) return field_error(v.error());
    path = *v;
  }
  auto rid = request.find("requestId");
  // Unlike the optional fields, a null here is not taken as absent: it goes to the string decoder
  // like any other value.
  if (rid == request.end()) return field_error("missing field `requestId`");
  auto request_id = commands::decode_json<std::string>(*rid);
  if (!request_id) return field_error(request_id.error());
  if (auto it = request.find("captureId"); it != request.end() && !it->is_null()) {
    auto v = commands::decode_json<std::string>(*it);
    if (!v) return field_error(v.error());
    capture_id = *v;
  }
  // Both hooks are optional. Without the resolver every asset id ends as not found; without the
  // decoded-image hook the pixels stay empty.
  auto resolver = inv.app().try_state<AssetFileResolverHook>();
  auto decoded = inv.app().try_state<DecodedImageHook>();
  return run_recognition(inv, *request_id, capture_id, "local OCR file task failed: ",
                         [&](LocalOcrState& s, const std::shared_ptr<OcrCancellationEntry>& entry)
                             -> std::expected<LocalOcrResult, std::string> {
                           std::string file;
                           // The asset id wins when both are sent: with id 7 and a path, only
                           // asset 7 is looked up, and if it is not found the command fails
                           // instead of trying the path.
                           if (asset_pk) {
                             // Two layers of outcome: an error means the lookup failed, an empty
                             // optional means there is no such asset. Starting from the empty
                             // optional gives a missing resolver the "not found" answer.
                             std::expected<std::optional<std::string>, std::string> resolved = std::optional<std::string>();
                             if (resolver && resolver->resolve) resolved = resolver->resolve(*asset_pk);
                             if (!resolved) return std::unexpected(resolved.error());
                             if (!*resolved) {
                               return std::unexpected("OCR image asset not found: " + std::to_string(*asset_pk));
                             }
                             file = **resolved;
                           } else if (path) {
                             // Checked before the file is opened; the refusal's reason becomes
                             // part of the error text.
                             if (auto refusal = path_argument_refusal(*path)) {
                               return std::unexpected("failed to read OCR image: " + *refusal);
                             }
                             file = *path;
                           } else {
                             return std::unexpected("OCR image path or asset id is required");
                           }
                           // The limit holds while reading: an oversized file never fills memory.
                           std::string bytes;
                           if (auto ec = read_file(file, bytes, kMaxLocalOcrImageBytes)) {
                             // Answers with the same words as the base64 form, so an oversized
                             // image reads alike in both.
                             if (ec == std::errc::file_too_large) {
                               return std::unexpected("image is too large for local OCR");
                             }
                             return std::unexpected("failed to read OCR image: " + ec.message());
                           }
                           std::optional<LocalOcrPixels> pixels;
                           // The hook is asked with the file's bytes and may supply pixels for
                           // them; recognize gets the bytes in either case.
                           if (decoded && decoded->take) pixels = decoded->take(bytes);
                           return s.recognize(bytes, entry, std::move(pixels));
                         });
}

}  // namespace

// Stops at the first registration that fails and passes its error on; commands registered before
// it are not withdrawn here.
Result<void> register_local_ocr_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  if (auto r = register_command(dispatcher, "initialize_local_ocr", initialize_local_ocr); !r) return r;
  if (auto r = commands::register_command(dispatcher, "local_ocr_status", local_ocr_status); !r) return r;
  if (auto r = register_command(dispatcher, "recognize_local_ocr", recognize_local_ocr); !r) return r;
  if (auto r = register_command(dispatcher, "recognize_local_ocr_binary", recognize_local_ocr_binary); !r) return r;
  return register_command(dispatcher, "recognize_local_ocr_file", recognize_local_ocr_file);
}

}  // namespace tessmark::ocr_service

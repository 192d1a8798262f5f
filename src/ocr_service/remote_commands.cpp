// The remote OCR commands: staging images, streaming a model server's
// transcription to the page, and ending OCR requests.
#include <chrono>

#include "commands/commands.h"
#include "ocr_service/answer_stream.h"
#include "ocr_service/cancellation.h"
#include "ocr_service/ocr_service.h"
#include "ocr_service/image_staging.h"
#include "support/text.h"

namespace tessmark::ocr_service {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

// Picks the image type from the leading signature bytes alone; nothing after them is looked at.
// The size tests come first, so short or empty input falls through to the default, image/png,
// which is also the answer for data that matches no signature.
const char* mime_of(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return "image/gif";
  if (bytes.size() >= 2 && bytes.starts_with("BM")) return "image/bmp";
  // RIFF is a container shared with other formats such as WAV, so the tag at bytes 8 to 11, after
  // the four-byte size field, has to match as well.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

// The image arrives as the raw request body and its request id in a header. The answer is the
// staged image's id, which the page later passes to stream_ocr in imageIds.
CommandResult stage_ocr_image(Invocation& inv) {
  TRY_ARG(images, inv.state<OcrImageRegistry>("registry"));
  TRY_ARG(cancellations, inv.state<OcrCancellationRegistry>("cancellations"));
  auto request_id = commands::ipc_required_header(inv, "x-ocr-request-id");
  if (!request_id) return error_text(request_id.error());
  auto bytes = commands::ipc_body_to_bytes(inv);
  if (!bytes) return error_text(bytes.error());
  auto entry = cancellations->register_request(*request_id);
  if (entry->cancelled()) return error_text("cancelled");
  auto id = images->stage(*request_id, std::move(*bytes));
  if (!id) return error_text(id.error());
  // A cancel can arrive while the image is being staged, and its own remove_request may then have
  // run before the image was there. This second look at the flag removes what such a cancel could
  // not see.
  if (entry->cancelled()) {
    images->remove_request(*request_id);
    return error_text("cancelled");
  }
  return Json(*id);
}

// Images come from two sources, inline strings in `images` and staged ones named by `imageIds`;
// staged ones are appended after the inline ones. The page gets the text twice: piece by piece on
// the onEvent channel, and whole as the command's answer.
CommandResult stream_ocr(Invocation& inv) {
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(model, inv.arg<std::string>("model"));
  TRY_ARG(prompt, inv.arg<std::string>("prompt"));
  TRY_ARG(images, inv.arg<std::vector<std::string>>("images"));
  TRY_ARG(image_ids, inv.optional_arg<std::vector<std::string>>("imageIds"));
  TRY_ARG(num_ctx, inv.optional_arg<std::uint32_t>("numCtx"));
  TRY_ARG(ocr_profile, inv.optional_arg<std::string>("ocrProfile"));
  TRY_ARG(leases, inv.state<CaptureSessionLeases>("diagnostics"));
  TRY_ARG(cancellations, inv.state<OcrCancellationRegistry>("cancellations"));
  TRY_ARG(registry, inv.state<OcrImageRegistry>("registry"));
  TRY_ARG(client, inv.state<OcrHttpClient>("client"));

  auto kind = server_kind_from(engine);
  if (!kind) return error_text("Unsupported remote OCR backend: " + engine);
  // Held in a local so that it lasts until the command returns, on the error paths too.
  auto lease = capture_session_lease_acquire(leases, capture_id);
  auto entry = cancellations->register_request(request_id);
  if (entry->cancelled()) return error_text("cancelled");

  if (image_ids && !image_ids->empty()) {
    auto taken = registry->take(request_id, *image_ids);
    if (!taken) return error_text(taken.error());
    for (auto& bytes : *taken) {
      const char* mime = mime_of(bytes);
      std::string b64 = base64_encode(bytes);
      std::string().swap(bytes);  // the bytes are not kept after encoding
      // Ollama is given bare base64, the other server kinds a data URL. A staged JPEG whose first
      // bytes are FF D8 FF starts as "/9j/" for Ollama and as "data:image/jpeg;base64,/9j/" for
      // the rest.
      images.push_back(*kind == ServerKind::kOllama ? std::move(b64)
                                                    : std::string("data:") + mime + ";base64," + b64);
    }
    if (entry->cancelled()) return error_text("cancelled");
  }
  // Tested only after the staged images are added, because either source may be empty as long as
  // the other is not.
  if (images.empty()) return error_text("OCR request contains no images");

  // The strings are moved, so `model`, `prompt`, `images` and `ocr_profile` must not be read below
  // this line. An absent numCtx is passed on as 0.
  GenerationInput input{*kind, std::move(model), std::move(prompt), std::move(images), num_ctx.value_or(0),
                        std::move(ocr_profile)};
  auto stream = start_generation(*client, host, input, entry);
  if (!stream) return error_text(stream.error());
  // Nothing below reads the images, so the large encoded strings are freed before the wait for the
  // model's answer.
  input.images.clear();
  auto full = read_model_answer_stream(**stream, *kind, entry, [&](const std::string& piece) {
    Json event = Json::object();
    event["kind"] = "chunk";
    event["text"] = piece;
    inv.channel("onEvent", event);
  });
  // Pieces may already have reached the page when this error is returned.
  if (!full) return error_text(full.error());
  return Json(*full);
}

// The flag is set before the images are removed. An image staged before the removal is deleted
// here, and one staged after it meets the flag in stage_ocr_image's second check; in the reverse
// order an image could slip in between and stay. A state that is not there is skipped, and the
// command still succeeds with null.
CommandResult cancel_ocr(Invocation& inv) {
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  if (auto cancellations = inv.app().try_state<OcrCancellationRegistry>()) {
    cancellations->register_request(request_id)->cancel();
  }
  if (auto images = inv.app().try_state<OcrImageRegistry>()) images->remove_request(request_id);
  return Json();
}

// Drops the request's cancellation entry and any images still staged under its id, without setting
// the cancelled flag.
CommandResult finish_ocr_request(Invocation& inv) {
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  if (auto cancellations = inv.app().try_state<OcrCancellationRegistry>()) cancellations->remove(request_id);
  if (auto images = inv.app().try_state<OcrImageRegistry>()) images->remove_request(request_id);
  return Json();
}

}  // namespace

// Stops at the first registration that fails and returns its error; commands registered before it
// are not taken back.
Result<void> register_remote_ocr_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "stage_ocr_image", stage_ocr_image); !r) return r;
  if (auto r = commands::register_command(dispatcher, "stream_ocr", stream_ocr); !r) return r;
  if (auto r = commands::register_command(dispatcher, "cancel_ocr", cancel_ocr); !r) return r;
  return commands::register_command(dispatcher, "finish_ocr_request", finish_ocr_request);
}

}  // namespace tessmark::ocr_service

// The three image-save commands: base64 JSON, raw capture body, raw imported body.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <exception>

#include "app/app_context.h"
#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "managed_files/managed_files.h"
#include "ocr_images/ocr_images.h"
#include "platform/folder_entries.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/panic.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::ocr_images {

namespace {

using commands::CommandResult;
using commands::Invocation;
using Clock = std::chrono::steady_clock;

// Clamps to 0 through 604'800'000 ms, which is seven days, before the unsigned cast, so a negative
// count could not turn into a huge value. A save that took 250 ms reports 250.
std::uint64_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(ms, 0), 604'800'000));
}

// The result can be null when the state is not managed, so journal() and note() test it first.
// Reporting is optional and does not decide whether a save succeeds.
std::shared_ptr<OcrImagesState> images_state(const Invocation& inv) { return inv.app().try_state<OcrImagesState>(); }

// Does nothing without the state or its record_error hook. Failures go in under "file_write"
// whatever step failed; the annotation command reports under its own name instead.
void journal(const Invocation& inv, std::string_view text, Clock::time_point start) {
  auto s = images_state(inv);
  if (s && s->record_error) s->record_error("file_write", text, elapsed_ms(start));
}

void note(const Invocation& inv, CaptureSaveNote n) {
  auto s = images_state(inv);
  if (s && s->record_capture) s->record_capture(n);
}

using SaveResult = std::expected<SavedImageFile, ImageSaveError>;

// Runs a save, turning an escaped exception into "<prefix><cause>" of kind kTaskFailed.
SaveResult guarded(std::string_view prefix, const std::function<SaveResult()>& f) {
  // An error that f returns passes through with its own kind; only a thrown exception becomes
  // kTaskFailed.
  try {
    return f();
  } catch (...) {
    // The cause has to be read inside the handler, because std::current_exception() is null once
    // the handler has ended.
    return std::unexpected(
        ImageSaveError{ImageSaveErrorKind::kTaskFailed, std::string(prefix) + report_panic(std::current_exception())});
  }
}

// For steps that report plain text. The kind is kOther, so the message alone tells such failures
// apart.
std::unexpected<ImageSaveError> save_failure(std::string text) {
  return std::unexpected(ImageSaveError{ImageSaveErrorKind::kOther, std::move(text)});
}

// The caller receives only the text of an error. Its kind is dropped here, so a command that wants
// to report the kind must do so beforehand.
CommandResult answer(SaveResult r) {
  if (!r) return commands::error_text(std::move(r.error().text));
  return commands::Reply(saved_image_file_json(*r));
}

// The arguments are fetched before the timer starts, and only a failure of the save itself reaches
// the journal.
CommandResult save_ocr_image(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(image_base64, inv.arg<std::string>("imageBase64"));
  TRY_ARG(filename, inv.path_arg("filename"));
  TRY_ARG(settings_state, inv.state<settings::SettingsState>("settings"));
  const auto start = Clock::now();
  auto r = guarded("save OCR image task failed: ", [&]() -> SaveResult {
    auto bytes = base64_decode(image_base64);
    // A space, tab, CR or LF anywhere makes the input invalid even if the decoder accepted it, so
    // line-wrapped base64 is refused.
    if (!bytes || image_base64.find_first_of(" \t\r\n") != std::string::npos)
      return save_failure("Failed to decode base64: Invalid input");
    // kUnset still runs the duplicate lookup; save_ocr_image_bytes skips it for kOff alone.
    return save_ocr_image_bytes(*state, settings_state->store, std::move(*bytes), filename, DuplicateCheck::kUnset);
  });
  if (!r) journal(inv, r.error().text, start);
  return answer(std::move(r));
}

// Unlike save_ocr_image, this journals every failure, from a missing state to a failed
// registration. With an x-capture-id header it also sends notes that let a capture be followed
// from start to success or failure.
CommandResult save_ocr_image_binary(Invocation& inv) {
  const auto start = Clock::now();
  auto fail = [&](std::string text) {
    journal(inv, text, start);
    return commands::error_text(std::move(text));
  };
  // Fetched with try_state rather than TRY_ARG so that a missing state passes through fail() and
  // is journaled.
  auto state = inv.app().try_state<storage::StorageState>();
  if (!state) return fail(inv.state_missing_text("state"));
  std::optional<std::string> capture_id;
  // The header is optional, but one that is present and not printable ends the command instead of
  // being ignored.
  if (auto raw = inv.header("x-capture-id")) {
    if (!commands::is_visible_header_value(*raw))
      return fail("invalid x-capture-id header: failed to convert header to a str");
    capture_id = *raw;
  }
  auto settings_state = inv.app().try_state<settings::SettingsState>();
  if (!settings_state) return fail(inv.state_missing_text("settings"));
  auto settings = settings_state->store.load();
  if (!settings) return fail(settings.error());
  DuplicateCheck check = DuplicateCheck::kUnset;
  // The user's setting decides only for a capture with a non-blank id. A missing or blank id
  // leaves kUnset, and the lookup then runs even when the setting is off.
  if (capture_id && !trim_unicode_white_space(*capture_id).empty())
    check = settings->screenshot_dedup_enabled ? DuplicateCheck::kOn : DuplicateCheck::kOff;
  // Times the notes from here, after the settings are loaded, while start covers the whole command
  // for the journal.
  const auto clock = Clock::now();
  // Without a capture id there is nothing to attach a note to, so the failure goes to the journal
  // alone.
  auto failed_note = [&](std::optional<std::string> kind, std::optional<std::uint64_t> elapsed) {
    if (capture_id) note(inv, {*capture_id, "asset_save_failed", "error", std::move(kind), elapsed, {}, {}});
  };
  auto bytes = commands::ipc_body_to_bytes(inv);
  // Failures of the body or the file name come before the save begins. Their note has no elapsed
  // time, and no "asset_save_started" precedes it.
  if (!bytes) {
    failed_note("asset_save_failed", std::nullopt);
    return fail(bytes.error());
  }
  auto name = commands::ipc_required_header(inv, "x-ocr-filename");
  if (!name) {
    failed_note("asset_save_failed", std::nullopt);
    return fail(name.error());
  }
  // Must stay ahead of the save, which moves the bytes away; the size could not be read
  // afterwards.
  if (capture_id) note(inv, {*capture_id, "asset_save_started", "started", {}, {}, bytes->size(), {}});
  auto r = guarded("save OCR image task failed: ", [&] {
    return save_ocr_image_bytes(*state, settings_state->store, std::move(*bytes), *name, check);
  });
  if (r) {
    if (capture_id)
      note(inv, {*capture_id, "asset_save_succeeded", "success", {}, elapsed_ms(clock), {}, r->asset_file_pk});
  } else {
    // Here the note carries the specific kind: a failed write gives "image_file_write_failed", an
    // escaped exception "task_join_failed".
    failed_note(std::string(image_save_error_kind_name(r.error().kind)), elapsed_ms(clock));
    // Calls journal() directly, since fail() would build a reply and r is still needed for
    // answer().
    journal(inv, r.error().text, start);
  }
  return answer(std::move(r));
}

// Import checks: stable codes for the front end, PNG out.
std::expected<std::string, std::string> import_normalize(std::string_view bytes) {
  // The cheap tests come first, so an empty or oversized body is refused before its header is
  // probed or its pixels decoded.
  if (bytes.empty()) return std::unexpected("IMAGE_IMPORT_EMPTY");
  if (bytes.size() > kOcrImageMaxBytes) return std::unexpected("IMAGE_IMPORT_TOO_LARGE");
  const auto header = image_codec::probe_image_header(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // Unrecognised bytes are INVALID, while a format that the probe can name but import does not
  // take is UNSUPPORTED.
  if (header.format.empty()) return std::unexpected("IMAGE_IMPORT_INVALID");
  if (header.format != "PNG" && header.format != "JPEG" && header.format != "TIFF" && header.format != "BMP")
    return std::unexpected("IMAGE_IMPORT_UNSUPPORTED");
  // A PNG goes through this too, so an imported image is always decoded and encoded anew, unlike
  // in the other save commands.
  auto png = normalize_pasted_image(bytes);
  // Every size limit of the normalisation arrives as kInputTooLarge, including the byte limit on
  // the encoded PNG, so they share one code.
  if (!png)
    return std::unexpected(png.error().kind == ImageSaveErrorKind::kInputTooLarge ? "IMAGE_IMPORT_PIXEL_LIMIT"
                                                                                   : "IMAGE_IMPORT_INVALID");
  return std::move(*png);
}

// Body and file name errors return before the timer starts and are not journaled. The
// IMAGE_IMPORT_ codes travel as the error text and reach the front end unchanged.
CommandResult save_imported_ocr_image_binary(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(settings_state, inv.state<settings::SettingsState>("settings"));
  auto bytes = commands::ipc_body_to_bytes(inv);
  if (!bytes) return commands::error_text(bytes.error());
  auto name = commands::ipc_required_header(inv, "x-ocr-filename");
  if (!name) return commands::error_text(name.error());
  const auto start = Clock::now();
  auto r = guarded("save imported image task failed: ", [&]() -> SaveResult {
    auto png = import_normalize(*bytes);
    if (!png) return save_failure(png.error());
    return save_ocr_image_bytes(*state, settings_state->store, std::move(*png), *name, DuplicateCheck::kUnset);
  });
  if (!r) journal(inv, r.error().text, start);
  return answer(std::move(r));
}

// The rendered PNG of an annotation: checked, staged, copied into assets/annotations/.
std::expected<SavedImageFile, std::string> save_annotated_image(storage::StorageState& state, const std::string& bytes,
                                                                const std::string& name) {
  // Shared by all calls in the process, so two saves with the same stem and clock reading still
  // get different staging names.
  static std::atomic<std::uint64_t> sequence{0};
  if (bytes.empty()) return std::unexpected("Annotated image is empty");
  if (bytes.size() > kOcrImageMaxBytes) return std::unexpected("Annotated image is too large");
  const auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto header = image_codec::probe_image_header(span);
  if (header.format.empty())
    return std::unexpected("Annotated image is not a valid PNG: The image format could not be determined");
  if (header.format != "PNG") return std::unexpected("Annotated image must be a PNG");
  // Refuses oversized dimensions before the decoder allocates pixels. A side of exactly 32768
  // passes, and a header without dimensions leaves the decision to the decoder.
  if (header.width && header.height && (*header.width > 32768 || *header.height > 32768))
    return std::unexpected("Failed to decode annotated PNG: Image size exceeds limit");
  // Decoding only proves that the image is readable. The pixels are dropped and the received bytes
  // are stored as they came.
  if (auto decoded = image_codec::decode_image(span); !decoded)
    return std::unexpected("Failed to decode annotated PNG: " + decoded.error().text);
  // Held until the function returns, so it spans both the staging write and the snapshot.
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir) return std::unexpected("当前 SQLite 存储缺少数据目录");
  const std::filesystem::path cleaned(managed_files::managed_file_name_sanitize(name));
  // "." and ".." are their own stems, so they are excluded by name. "page.jpg" gives "page"; an
  // empty stem becomes "annotation".
  std::string stem = cleaned.filename() == "." || cleaned.filename() == ".." ? "" : cleaned.stem().string();
  if (stem.empty()) stem = "annotation";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // With stem "page", process 42, time 1000 and sequence 0 the file is page.42.1000.0.png. The
  // process id keeps two running instances apart.
  const std::string staging = *data_dir + "/staging/annotations/" + stem + "." + std::to_string(::getpid()) + "." +
                              std::to_string(ns < 0 ? 0 : ns) + "." + std::to_string(sequence.fetch_add(1)) + ".png";
  if (auto w = write_image_file_atomic(staging, bytes); !w)
    return std::unexpected("Failed to stage annotated PNG: " + w.error());
  // The result is tested only after the staging file is removed, so a failed snapshot leaves no
  // staging file behind either. A failed removal is ignored.
  auto snapshot = storage::asset_snapshot_create(state, staging, "annotated_image", "rendered_png", "annotations");
  (void)platform::remove_file(staging);  // the snapshot holds its own copy
  if (!snapshot) return std::unexpected("登记标注图片资源失败：" + snapshot.error().display());
  return SavedImageFile{snapshot->file_path, snapshot->asset_file_pk};
}

// Reports every failure under "annotation_export". No duplicate check takes place here, so saving
// the same annotation twice goes through staging and snapshot twice.
CommandResult save_annotated_image_binary(Invocation& inv) {
  const auto start = Clock::now();
  auto fail = [&](std::string text) {
    auto s = images_state(inv);
    if (s && s->record_error) s->record_error("annotation_export", text, elapsed_ms(start));
    return commands::error_text(std::move(text));
  };
  auto bytes = commands::ipc_body_to_bytes(inv);
  if (!bytes) return fail(bytes.error());
  auto name = commands::ipc_required_header(inv, "x-ocr-filename");
  if (!name) return fail(name.error());
  auto state = inv.app().try_state<storage::StorageState>();
  if (!state) return fail(inv.state_missing_text("state"));
  // Wraps the plain text error as an ImageSaveError because guarded() works on SaveResult.
  auto r = guarded("save annotated image task failed: ", [&]() -> SaveResult {
    auto saved = save_annotated_image(*state, *bytes, *name);
    if (!saved) return save_failure(std::move(saved.error()));
    return std::move(*saved);
  });
  if (!r) return fail(std::move(r.error().text));
  return answer(std::move(r));
}

}  // namespace

// Must run before a command is called if its failures and notes are to be recorded; without this
// state they are silently dropped.
void manage_ocr_images(app::AppContext& context) { context.manage(std::make_shared<OcrImagesState>()); }

// Stops at the first registration that fails and returns its error, leaving the later commands
// unregistered.
Result<void> register_ocr_image_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  if (auto r = register_command(dispatcher, "save_ocr_image", save_ocr_image); !r) return r;
  if (auto r = register_command(dispatcher, "save_ocr_image_binary", save_ocr_image_binary); !r) return r;
  if (auto r = register_command(dispatcher, "save_imported_ocr_image_binary", save_imported_ocr_image_binary); !r) return r;
  return register_command(dispatcher, "save_annotated_image_binary", save_annotated_image_binary);
}

}  // namespace tessmark::ocr_images

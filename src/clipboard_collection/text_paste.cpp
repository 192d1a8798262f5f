// The text paste shortcut: files what the user just copied (or selected in the window in
// front, copied by a synthetic Ctrl+C) as a record: a text as a paste text item, an image as
// a paste image item or an OCR record; content the history already holds is answered again.
// Runs whole under the selection lock (tried only), the clipboard lock and the store; each
// step that relies on the clipboard first checks that it has not changed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "managed_files/managed_files.h"
#include "platform/file_facts.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

constexpr std::uint64_t kSystemLimit = 536'870'912;
constexpr const char* kSystemLimitText = "__PASTE_IMAGE_SYSTEM_LIMIT__";
constexpr const char* kCustomLimitText = "__PASTE_IMAGE_CUSTOM_LIMIT__";

Json build_result(const SavedItemOutcome& outcome, bool reused) {
  Json out = Json::object();
  std::string kind = "text", history = "paste";
  Json ocr_id = nullptr;
  switch (outcome.kind) {
    case SavedItemKind::kText: break;
    case SavedItemKind::kOcrImage:
      kind = "image";
      history = "ocr";
      if (!outcome.record_ids.empty()) ocr_id = outcome.record_ids.front();
      break;
    case SavedItemKind::kPasteImage: kind = "image"; break;
    case SavedItemKind::kFiles:
      kind = "file";
      history = "path_ref";
      break;
  }
  out["kind"] = kind;
  out["primary_path"] = outcome.paths.empty() ? "" : outcome.paths.front();
  out["all_paths"] = outcome.paths;
  out["count"] = outcome.paths.size();
  out["reused"] = reused;
  out["history_kind"] = history;
  out["ocr_record_id"] = ocr_id;
  return out;
}

Json empty_paste_outcome() {
  return Json{{"kind", "empty"}, {"primary_path", ""}, {"all_paths", Json::array()}, {"count", 0},
              {"reused", false}, {"history_kind", "paste"}, {"ocr_record_id", nullptr}};
}

// A pasted image as PNG bytes (none: no image), or why it cannot be taken.
using PastedImage = std::expected<std::optional<std::string>, PasteImageError>;

std::unexpected<PasteImageError> over_limit(const char* text) { return std::unexpected(PasteImageError{true, text}); }
std::unexpected<PasteImageError> paste_failed(std::string text) {
  return std::unexpected(PasteImageError{false, std::move(text)});
}

PastedImage check_paste_image_size(bool limit_enabled, std::uint32_t limit_mb, std::optional<std::string> image) {
  if (!image) return std::optional<std::string>();
  if (image->size() > kSystemLimit) return over_limit(kSystemLimitText);
  const std::uint64_t custom = limit_mb == 0 ? 1'048'576 : std::min<std::uint64_t>(limit_mb, 512) * 1'048'576;
  if (limit_enabled && image->size() > custom) return over_limit(kCustomLimitText);
  return image;
}

// A single selected image file as PNG bytes; none for anything else.
PastedImage load_selected_image_file(const std::vector<std::string>& paths) {
  if (paths.size() != 1) return std::optional<std::string>();
  auto st = platform::path_facts(paths[0], false);
  if (!st) return paste_failed("Failed to read selected image: " + std::string(std::strerror(st.error().value())));
  if (!st->is_regular()) return std::optional<std::string>();
  if (st->size > kSystemLimit) return over_limit(kSystemLimitText);
  std::ifstream in(paths[0], std::ios::binary);
  if (!in) return paste_failed("Failed to read selected image: cannot open " + paths[0]);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto starts = [&](std::string_view magic) { return bytes.size() >= magic.size() && std::string_view(bytes).substr(0, magic.size()) == magic; };
  const bool known = starts("\x89PNG") || starts("\xff\xd8\xff") || starts("BM") || starts("II*") || starts("MM\0*");
  if (!known) return std::optional<std::string>();
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Past the side limits the pixels are never decoded.
  auto too_large = [](std::uint64_t w, std::uint64_t h) { return w > 32768 || h > 32768 || w * h > 134'217'728; };
  if (auto size = image_codec::image_header_size(raw); size && too_large(size->width, size->height))
    return over_limit(kSystemLimitText);
  auto image = image_codec::decode_image(raw);
  if (!image) {
    if (image.error().kind == image_codec::CodecErrorKind::kTooLarge) return over_limit(kSystemLimitText);
    return paste_failed("Failed to process pasted image: the image cannot be decoded");
  }
  if (too_large(static_cast<std::uint64_t>(image->pixels.cols), static_cast<std::uint64_t>(image->pixels.rows)))
    return over_limit(kSystemLimitText);
  auto png = image_codec::encode_png(image->pixels);
  if (!png) return paste_failed("Failed to process pasted image: encoder refused");
  if (png->size() > kSystemLimit) return over_limit(kSystemLimitText);
  return std::optional<std::string>(std::move(*png));
}

// The path written; none when the PNG is over `max_bytes`.
std::expected<std::optional<std::string>, std::string> write_paste_png_file(const std::string& data_dir,
                                                                            std::uint64_t max_bytes, const std::string& png,
                                                                            bool to_ocr) {
  if (png.size() > max_bytes) return std::optional<std::string>();
  auto dir = managed_files::asset_month_dir(data_dir, to_ocr ? "ocr" : "paste");
  if (!dir) return std::unexpected("Failed to write PNG: " + dir.error());
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "paste_%Y%m%d_%H%M%S", &tm);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // Never over an existing file, even one another process writes meanwhile.
  auto written = write_new_file(
      [&](std::uint64_t n) { return *dir + "/" + stamp + (n == 0 ? "" : "_" + std::to_string(n)) + ".png"; }, png);
  if (!written) return std::unexpected("Failed to write PNG: " + written.error().message());
  return std::optional<std::string>(std::move(*written));
}

StorageResult<SavedItemOutcome> save_pasted_image(storage::StorageState& store, settings::SettingsStore& settings,
                                                  const std::string& path, const std::string& png, bool to_ocr) {
  if (to_ocr)
    return clipboard_collection_save_image(store, settings, path, png, "paste-" + clipboard_unique_id("image"),
                                           Json::object(), std::nullopt);
  return save_image_paste_file(store, settings, path, std::string_view(png));
}

std::string read_clipboard_text_or_empty(platform::Clipboard& clipboard) {
  auto targets = clipboard.targets();
  if (!targets) return "";
  for (const char* name : {platform::kTargetUtf8, platform::kTargetTextPlainUtf8}) {
    if (std::find(targets->begin(), targets->end(), name) == targets->end()) continue;
    auto text = clipboard.read_target(name, 64ull << 20);
    if (!text) return "";
    return is_valid_utf8(*text) ? *text : utf8_lossy(*text);
  }
  return "";
}

struct RunResult {
  Json answer;
  std::string history_kind;
};

std::expected<RunResult, std::string> text_paste_shortcut_run(app::AppContext& app, storage::StorageState& store,
                                                              const std::optional<ShortcutContext>& context) {
  auto selection = selection_lock_try();
  if (!selection.owns_lock()) return std::unexpected(std::string(kSelectionBusy));
  auto registry = clipboard_registry().lock();
  auto write_scope = storage::storage_begin_write(store);
  auto data_dir_opt = store.data_dir();
  if (!data_dir_opt || !is_valid_utf8(*data_dir_opt)) return std::unexpected(std::string("当前 SQLite 存储缺少数据目录"));
  const std::string data_dir = *data_dir_opt;
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return std::unexpected(std::string("settings are not available"));
  settings::SettingsStore& settings_store = settings_state->store;
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  auto clipboard = platform::system_clipboard();
  auto keys = platform::system_key_input();

  auto selected = copy_selection_and_read_files(*keys, *clipboard, settings->text_paste_copy_selection, context);
  if (!selected) return std::unexpected(selected.error());
  const std::int64_t s0 = selected->before, s1 = selected->after;
  const SelectionCopy* copy = &selected->copy;
  const std::vector<std::string> files = selected->files.value_or(std::vector<std::string>{});
  if (auto g = selected_clipboard_unchanged(*keys, *clipboard, *selected); !g) return std::unexpected(g.error());

  auto answer_reused = [&](const SavedItemOutcome& outcome) -> std::expected<RunResult, std::string> {
    auto promoted = clipboard_collection_promote_tx(store, outcome);
    if (!promoted) return std::unexpected(storage::storage_error_into_string(promoted.error()));
    emit_clipboard_collection_promoted(app, outcome.kind, *promoted);
    Json answer = build_result(outcome, true);
    return RunResult{answer, answer["history_kind"]};
  };

  // Content the registry saved moments ago is answered from that save, not written twice.
  auto known = recent_clipboard_item_reuse(registry, store, data_dir, s1, std::nullopt, std::nullopt);
  if (!known) return std::unexpected(known.error());
  if (*known) return answer_reused(**known);

  std::optional<std::string> text_read;
  std::optional<std::optional<std::string>> image_read;
  const bool to_ocr = settings->text_paste_images_to_ocr;
  auto read_image = [&]() -> PastedImage {
    ImageReadOptions options;
    options.paste_limits = true;
    auto read = read_clipboard_image_data(app, *clipboard, options);
    if (read.error) return std::unexpected(PasteImageError{read.over_paste_limit, *read.error});
    return read.png;
  };

  // A copy that left the clipboard as it was (same fingerprint as before it) reuses the earlier save.
  if (copy->copied) {
    if (auto before = registry.file_cache_find(data_dir, s0)) {
      std::optional<std::string> fingerprint;
      const bool has_files = !files.empty();
      if (before->kind == SavedItemKind::kText && !has_files) {
        text_read = read_clipboard_text_or_empty(*clipboard);
        fingerprint = sha256_labeled_hex("text", *text_read);
      } else if ((before->kind == SavedItemKind::kPasteImage || before->kind == SavedItemKind::kFiles) && has_files) {
        fingerprint = clipboard_files_fingerprint(files);
      } else if ((before->kind == SavedItemKind::kOcrImage || before->kind == SavedItemKind::kPasteImage) && !has_files) {
        auto image = read_image();
        if (!image) return std::unexpected(image.error().text);
        image_read = *image;
        if (*image) fingerprint = clipboard_image_fingerprint(settings_store, **image);
      }
      if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) return std::unexpected(g.error());
      if (fingerprint) {
        auto reused = recent_clipboard_item_reuse(registry, store, data_dir, s1, fingerprint, s0);
        if (!reused) return std::unexpected(reused.error());
        if (*reused) return answer_reused(**reused);
      }
    }
  }

  std::optional<std::string> pending_limit;
  const std::uint64_t effective_limit =
      !settings->text_paste_image_size_limit_enabled
          ? kSystemLimit
          : (settings->text_paste_max_image_mb == 0 ? 1'048'576
                                                    : std::min<std::uint64_t>(settings->text_paste_max_image_mb, 512) * 1'048'576);
  for (const std::string& entry : settings->text_paste_detection_order) {
    if (copy->copied) {
      if (auto g = selection_guard_check(*keys, *clipboard, copy->target, copy->sequence); !g) return std::unexpected(g.error());
    }
    if (entry == "text" && settings->text_paste_enable_text && files.empty()) {
      if (!text_read) text_read = read_clipboard_text_or_empty(*clipboard);
      if (copy->copied) {
        if (auto g = selection_guard_check(*keys, *clipboard, copy->target, copy->sequence); !g) return std::unexpected(g.error());
      }
      if (trim_unicode_white_space(*text_read).empty()) {
        text_read.reset();
        continue;
      }
      if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) return std::unexpected(g.error());
      const std::string fingerprint = sha256_labeled_hex("text", *text_read);
      auto found = find_paste_text_by_content(store, *text_read);
      if (!found) return std::unexpected(storage::storage_error_into_string(found.error()));
      if (*found) {
        if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) return std::unexpected(g.error());
        auto answer = answer_reused(**found);
        if (answer) registry.file_cache_insert(data_dir, s1, fingerprint, **found);
        return answer;
      }
      auto added = add_paste_text_record(store, settings_store, *text_read);
      if (!added) return std::unexpected(storage::storage_error_into_string(added.error()));
      registry.file_cache_insert(data_dir, s1, fingerprint, *added);
      SavedItemOutcome one = *added;
      one.paths.resize(std::min<std::size_t>(one.paths.size(), 1));
      return RunResult{build_result(one, false), "paste"};
    }
    if (entry == "image" && settings->text_paste_enable_image) {
      if (!image_read) {
        auto image = files.empty() ? read_image() : load_selected_image_file(files);
        if (!image) {
          if (image.error().over_limit) {
            pending_limit = image.error().text;
            continue;
          }
          return std::unexpected(image.error().text);
        }
        image_read = *image;
      }
      auto sized = check_paste_image_size(settings->text_paste_image_size_limit_enabled, settings->text_paste_max_image_mb,
                                          *image_read);
      if (!sized) {
        if (sized.error().over_limit) {
          pending_limit = sized.error().text;
          image_read.reset();
          continue;
        }
        return std::unexpected(sized.error().text);
      }
      if (!*sized) continue;
      const std::string png = **sized;
      if (copy->copied) {
        if (auto g = selection_guard_check(*keys, *clipboard, copy->target, copy->sequence); !g) return std::unexpected(g.error());
      }
      if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) return std::unexpected(g.error());
      const std::string fingerprint =
          files.empty() ? clipboard_image_fingerprint(settings_store, png) : clipboard_files_fingerprint(files);
      auto found = find_duplicate_image_record(store, settings_store, png);
      if (!found) return std::unexpected(storage::storage_error_into_string(found.error()));
      if (*found) {
        if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) return std::unexpected(g.error());
        auto answer = answer_reused(**found);
        if (answer) registry.file_cache_insert(data_dir, s1, fingerprint, **found);
        return answer;
      }
      auto written = write_paste_png_file(data_dir, effective_limit, png, to_ocr);
      if (!written) return std::unexpected(written.error());
      if (!*written) {
        image_read.reset();
        continue;
      }
      const auto path = std::move(*written);
      if (auto g = clipboard_unchanged_check(*clipboard, s1); !g) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        return std::unexpected(g.error());
      }
      auto saved = save_pasted_image(store, settings_store, *path, png, to_ocr);
      if (!saved) return std::unexpected(storage::storage_error_into_string(saved.error()));
      registry.file_cache_insert(data_dir, s1, fingerprint, *saved);
      SavedItemOutcome one = *saved;
      one.paths.resize(std::min<std::size_t>(one.paths.size(), 1));
      Json answer = build_result(one, false);
      answer["history_kind"] = to_ocr ? "ocr" : "paste";
      return RunResult{answer, answer["history_kind"]};
    }
  }
  if (pending_limit) return std::unexpected(*pending_limit);
  return RunResult{empty_paste_outcome(), "paste"};
}

CommandResult handle_text_paste_shortcut(Invocation& inv) {
  TRY_ARG(context, shortcut_context_arg(inv));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  std::expected<RunResult, std::string> result;
  try {
    result = text_paste_shortcut_run(inv.app(), *store, context);
  } catch (const std::exception& e) {
    return error_text(std::string("pasted content task failed: ") + e.what());
  }
  if (!result) return error_text(result.error());
  if (result->answer["count"].get<std::uint64_t>() > 0) {
    const std::string& kind = result->history_kind;
    Json payload = Json::object();
    payload["workspace"] = kind == "ocr" ? "image" : kind == "path_ref" ? "path" : "paste";
    payload["source"] = "manual";
    inv.app().emit("workspace-content-added", payload, "main");
  }
  return result->answer;
}

}  // namespace

std::expected<void, PasteImageError> paste_image_dimensions_check(std::string_view png) {
  if (png.size() < 24) return paste_failed("Failed to process pasted image: truncated PNG header");
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  const std::uint64_t width = be32(16), height = be32(20);
  if (width < 1 || height < 1 || width > 32768 || height > 32768 || width * height > 134'217'728)
    return over_limit(kSystemLimitText);
  return {};
}

Result<void> register_text_paste_commands(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "handle_text_paste_shortcut", handle_text_paste_shortcut);
}

}  // namespace tessmark::clipboard_collection

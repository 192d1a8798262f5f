// The export command and its job: options, the request ids' cancellation flags, page
// selection, and the hand-over to the builder of the chosen format.
#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "commands/commands.h"
#include "pdf_projects/export_internal.h"
#include "pdf_projects/pdf_projects.h"
#include "settings/settings_store.h"
#include "settings/ui_language.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

using commands::CommandResult;
using commands::Decoder;
using commands::Invocation;

// ---- options ----

constexpr std::array<std::string_view, 11> kOptionKeys = {
    "format",    "out_path",  "range",     "custom_pages", "page_number", "page_start",
    "roman_prefix", "bookmarks", "title", "author",       "image_dpi"};

// Writes `out` only when the decode succeeds; on an error the field keeps its default and the
// decoder's text goes up unchanged.
template <class T>
std::expected<void, std::string> take(const Json& v, T& out) {
  auto r = Decoder<T>::decode(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// `key` is an index into kOptionKeys, so the case numbers must follow that array's order: moving a
// name there without its case here would store a value in another field. Both the array and the
// object form of the options come through here.
std::expected<void, std::string> take_value(std::size_t key, const Json& v, ExportOptions& o) {
  switch (key) {
    case 0: return take(v, o.format);
    case 1: return take(v, o.out_path);
    case 2: return take(v, o.range);
    case 3: return take(v, o.custom_pages);
    case 4: return take(v, o.page_number);
    case 5: return take(v, o.page_start);
    case 6: return take(v, o.roman_prefix);
    case 7: return take(v, o.bookmarks);
    case 8: return take(v, o.title);
    case 9: return take(v, o.author);
    default: {
      // A null leaves image_dpi unset, the same as a missing key. Whole numbers are taken as well
      // as fractions.
      if (v.is_null()) return {};
      if (!v.is_number()) return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected f32");
      o.image_dpi = v.get<float>();
      return {};
    }
  }
}

// ---- the cancellation registry ----

struct CancelRegistry {
  // Guards the map, not the flags' values: those are atomic, so a running job polls its own
  // without taking this lock.
  std::mutex mutex;
  // An entry is either the flag of an export under way or a cancellation that came before its
  // export, which is already true and held by the map alone.
  std::unordered_map<std::string, CancelFlag> flags;
};

CancelRegistry& cancel_registry() {
  static CancelRegistry registry;
  return registry;
}

// Finds or creates the flag for an id. If the cancel came first, try_emplace inserts nothing and
// the export gets the flag that is already true, so it stops at its first check. A new entry
// starts as a null pointer and is filled under the same lock, so no other caller sees it empty.
CancelFlag take_cancel_flag(const std::string& request_id) {
  auto& reg = cancel_registry();
  std::lock_guard hold(reg.mutex);
  auto [it, inserted] = reg.flags.try_emplace(request_id);
  if (inserted) it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

// The pointer comparison keeps an export from removing a flag that is not its own, registered
// later under the same id.
void release_cancel_flag(const std::string& request_id, const CancelFlag& flag) {
  auto& reg = cancel_registry();
  std::lock_guard hold(reg.mutex);
  if (auto it = reg.flags.find(request_id); it != reg.flags.end() && it->second == flag) reg.flags.erase(it);
}

constexpr std::size_t kPendingCancelLimit = 128;

// For a known id this sets the flag its export polls; for an unknown one it leaves a flag already
// set, for an export that may still arrive.
void cancel_export(const std::string& request_id) {
  auto& reg = cancel_registry();
  std::lock_guard hold(reg.mutex);
  if (auto it = reg.flags.find(request_id); it != reg.flags.end()) {
    // Relaxed order is enough, since the flag publishes no other data and the job only has to
    // notice it at a later check.
    it->second->store(true, std::memory_order_relaxed);
    return;
  }
  if (reg.flags.size() >= kPendingCancelLimit) {
    // Only a cancellation no export holds any more may make room.
    auto stale = std::find_if(reg.flags.begin(), reg.flags.end(), [](const auto& entry) {
      // A count of one means the map holds the last pointer. New copies are taken from the map
      // only under this mutex, so the answer cannot change before the erase.
      return entry.second->load(std::memory_order_relaxed) && entry.second.use_count() == 1;
    });
    // With no stale entry to drop, the new cancellation is not recorded, and an export arriving
    // later under this id runs normally.
    if (stale == reg.flags.end()) return;
    reg.flags.erase(stale);
  }
  reg.flags.emplace(request_id, std::make_shared<std::atomic<bool>>(true));
}

// ---- the job ----

std::expected<std::string, std::string> pdf_export_job(StorageState& state, const std::string& project_id,
                                                      const ExportOptions& options, const ProgressSink& progress,
                                                      const CancelFlag& cancel, bool english, DrawnPagePixels* drawn) {
  // Catches a cancel that overtook its request, before any storage is touched.
  if (auto c = check_export_cancelled(cancel); !c) return std::unexpected(c.error());
  // A relative path would land wherever the process happens to run from.
  if (options.out_path.empty() || options.out_path.front() != '/')
    return std::unexpected("导出路径必须是绝对路径：" + options.out_path);
  // Lives until the job returns, so it spans the loading, the whole build and the last cancel
  // check.
  auto held = storage::storage_begin_write(state);
  auto project = pdf_project_load(state, project_id);
  if (!project) return std::unexpected(project.error());
  auto rows = pdf_page_rows_load(state, project_id);
  if (!rows) return std::unexpected(rows.error().display());
  PageTexts texts;
  PageLayouts layouts;
  for (const PdfPageRow& row : *rows) {
    if (row.current_text) texts.emplace(row.page_index, *row.current_text);
    if (auto layout = pdf_page_layout_of(row)) layouts.emplace(row.page_index, std::move(*layout));
  }
  const auto pages = select_export_pages(*rows, project->page_count, options.range, options.custom_pages);
  // The texts and layouts now have their own copies and the selection is made, so the rows need
  // not stay in memory during the build.
  rows->clear();
  if (pages.empty()) return std::unexpected("没有可导出的页面（所选范围内没有已识别文本的页）");
  // Checked for every format, so a plain text export also fails when the source does not pass.
  auto source = pdf_source_asset_check(state, *project);
  if (!source) return std::unexpected(source.error());
  const std::string source_path = utf8_lossy(*source);
  std::vector<PdfBookmark> outline;
  if (options.bookmarks) {
    // A source that cannot be opened here only costs the outline; the export goes on without
    // bookmarks.
    if (auto doc = pdf_open_document(source_path)) outline = pdf_document_bookmarks(**doc);
  }
  if (auto c = check_export_cancelled(cancel); !c) return std::unexpected(c.error());

  // The context mostly holds references to this frame's locals and arguments, so a builder must
  // not keep it after returning.
  const ExportContext ctx{texts, pages, options, source_path, progress, cancel, english, &layouts};
  // Starts as a success, so each format branch has to assign it; one that forgot would report a
  // path nothing was written to.
  Done built;
  if (options.format == "md" || options.format == "txt") {
    built = pdf_export_plain_text(ctx, options.format == "md", outline);
  } else if (options.format == "pdf_text") {
    built = pdf_export_text_pdf(ctx);
  } else if (options.format == "pdf_searchable") {
    built = pdf_export_image_text_pdf(ctx, state, project_id, drawn);
  } else {
    return std::unexpected("不支持的导出格式：" + options.format);
  }
  if (!built) return std::unexpected(built.error());
  if (auto c = check_export_cancelled(cancel); !c) return std::unexpected(c.error());
  return options.out_path;
}

// The language the user reads the interface in; the default language when settings are unreadable.
std::string interface_language(const Invocation& inv) {
  if (auto held = inv.app().try_state<settings::SettingsState>())
    if (auto loaded = held->store.load()) return settings::normalize_locale_tag(loaded->language);
  return settings::ui_catalogue_default_language();
}

CommandResult pdf_export(Invocation& inv) {
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  if (auto repeated = inv.repeated_field("options"))
    return commands::error_text("invalid args `options` for command `pdf_export`: " + *repeated);
  TRY_ARG(options, inv.arg<ExportOptions>("options"));
  TRY_ARG(progress_channel, inv.arg<Json>("onProgress"));
  const bool english = interface_language(inv) == "en_US";
  // Registered only after the arguments have decoded, so a rejected call leaves no entry behind.
  // This copy also keeps the flag readable below, after the job has released the entry.
  const CancelFlag cancel = take_cancel_flag(request_id);
  const ProgressSink progress = [&inv](std::uint64_t current, std::uint64_t total) {
    inv.channel("onProgress", Json{{"current", current}, {"total", total}});
  };
  auto result = run_job(inv, "PDF 导出", "pdf_export", [&]() -> JobResult {
    // The destructor frees the id on every way out of the job, errors and exceptions included.
    struct Release {
      const std::string& id;
      const CancelFlag& flag;
      ~Release() { release_cancel_flag(id, flag); }
    } release{request_id, cancel};
    auto projects = inv.app().try_state<PdfProjectsState>();
    auto out = pdf_export_job(job_store(inv), project_id, options, progress, cancel, english,
                              projects ? projects->drawn.get() : nullptr);
    if (!out) return std::unexpected(out.error());
    return Json(*out);
  });
  // An export the user stopped carries its code beside the text, so the page tells a cancel
  // from a failure by the code, not by reading the text.
  if (!result && cancel && cancel->load() && result.error().is_string())
    return std::unexpected(Json{{"message", result.error()}, {"code", "PDF_EXPORT_CANCELLED"}});
  // The flag decides, not the cause: a disk error that comes after the user's cancel carries the
  // code too. Successes and other failures pass unchanged.
  return result;
}

// Answers null whether or not the id is known, and does not wait for the export to stop.
CommandResult pdf_export_cancel(Invocation& inv) {
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  cancel_export(request_id);
  return commands::Reply(Json(nullptr));
}

}  // namespace

std::expected<ExportOptions, std::string> export_options_from_json(const Json& value) {
  ExportOptions o;
  if (value.is_array()) {
    // The array form has no defaults: all eleven places must be present, in the order of
    // kOptionKeys.
    if (value.size() != kOptionKeys.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ExportOptions with 11 elements");
    for (std::size_t k = 0; k < kOptionKeys.size(); ++k) {
      if (auto r = take_value(k, value[k], o); !r) return std::unexpected(r.error());
    }
    return o;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct ExportOptions");
  for (std::size_t k = 0; k < kOptionKeys.size(); ++k) {
    auto it = value.find(std::string(kOptionKeys[k]));
    if (it == value.end()) {
      // Indexes 0 to 2 and 4 are format, out_path, range and page_number. The others keep the
      // struct's defaults when absent, such as page_start 1.
      const bool required = k <= 2 || k == 4;
      if (required) return std::unexpected("missing field `" + std::string(kOptionKeys[k]) + "`");
      continue;
    }
    if (auto r = take_value(k, *it, o); !r) return std::unexpected(r.error());
  }
  return o;
}

// Gathers candidates by range, then keeps those below `page_count` that have a text. With 5 pages
// and texts on 0, 2 and 3, custom pages 3, 9, 2, 3 become 2, 3, 9 and the result is 2, 3.
std::vector<std::uint32_t> select_export_pages(const std::vector<PdfPageRow>& pages, std::uint32_t page_count,
                                               const std::string& range,
                                               const std::optional<std::vector<std::uint32_t>>& custom_pages) {
  std::vector<std::uint32_t> candidates;
  if (range == "custom") {
    if (custom_pages) candidates = *custom_pages;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  } else if (range == "verified") {
    for (const PdfPageRow& row : pages) {
      if (row.verified && row.current_text) candidates.push_back(row.page_index);
    }
    std::sort(candidates.begin(), candidates.end());
  } else {
    // Any range name other than the two above means the whole document; it is not an error.
    for (std::uint32_t p = 0; p < page_count; ++p) candidates.push_back(p);
  }
  std::vector<std::uint32_t> with_text;
  for (const PdfPageRow& row : pages) {
    if (row.current_text) with_text.push_back(row.page_index);
  }
  // The binary search below needs this order, and the rows are not assumed to come sorted.
  std::sort(with_text.begin(), with_text.end());
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : candidates) {
    if (p < page_count && std::binary_search(with_text.begin(), with_text.end(), p)) out.push_back(p);
  }
  // Only the verified range can still repeat a page here, when two rows share an index; equal
  // values are adjacent because the candidates were ascending.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Stops at the first failure, so the cancel command is not registered without the export command.
Result<void> register_export_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "pdf_export", pdf_export); !r) return r;
  return commands::register_command(dispatcher, "pdf_export_cancel", pdf_export_cancel);
}

}  // namespace tessmark::pdf_projects

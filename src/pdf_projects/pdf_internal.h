// Private pieces of the PDF projects shared by its files: row records and loaders, the
// PDF document binding, the page image cache and the id sequence.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_projects/pdf_projects.h"
#include "storage/storage_sql.h"

typedef struct _cairo_surface cairo_surface_t;  // as cairo.h declares it
#include "support/json.h"

namespace tessmark::pdf_projects {

using storage::Connection;
using storage::Row;
using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;
using Text = std::expected<std::string, std::string>;  // an answer or its error text

// ---- rows ----

struct PdfProjectRow {
  std::int64_t project_pk = 0;
  std::string id;
  std::string source_path;
  std::optional<std::int64_t> source_asset_file_pk;
  std::uint32_t page_count = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> title;
  Json unknown_json = Json::object();
};

struct PdfPageVersionRow {
  std::int64_t version_pk = 0;
  std::string id;
  std::int64_t ordinal = 0;
  std::string text;
  std::optional<std::string> prompt_name;
  std::string source;
  std::int64_t timestamp_ms = 0;
  Json unknown_json = Json::object();
};

struct PdfPageRow {
  std::int64_t page_pk = 0;
  std::int64_t project_pk = 0;
  std::string project_id;
  std::uint32_t page_index = 0;
  std::string status;
  std::optional<std::string> current_text;
  std::uint32_t char_count = 0;
  std::optional<std::string> prompt_name;
  std::int64_t updated_at_ms = 0;
  bool verified = false;
  Json unknown_json = Json::object();
  std::vector<PdfPageVersionRow> versions;  // filled only when asked for
};

struct PdfPageVersion {
  std::string id;
  std::string text;
  std::string source;
  std::optional<std::string> prompt_name;
  std::int64_t timestamp_ms = 0;
  Json unknown_json = Json::object();
};

// The lines a recognition read with their boxes in the pixels of the image it read, kept
// under "ocr_layout" of the page's unknown_json beside the text they were saved as.
struct PdfPlacedLine {
  std::string text;
  float left = 0, top = 0, right = 0, bottom = 0;
};
struct PdfPageLayout {
  float width = 0, height = 0;
  std::vector<PdfPlacedLine> lines;
};
inline constexpr std::string_view kOcrLayoutKey = "ocr_layout";
// A save's "layout" argument checked, its line texts converted as page texts are; none when
// absent or null; the error is a sentence for the caller.
std::expected<std::optional<Json>, std::string> pdf_layout_from_arg(const std::optional<Json>& arg);
// The page's layout while its text is still the one the recognition saved, else none.
std::optional<PdfPageLayout> pdf_page_layout_of(const PdfPageRow& row);

StorageResult<PdfProjectRow> pdf_project_row_from_sql(const Row& row);
StorageResult<PdfPageRow> pdf_page_row_from_sql(const Row& row);
StorageResult<PdfPageVersionRow> pdf_page_version_row_from_sql(const Row& row);
StorageResult<std::optional<PdfProjectRow>> load_pdf_project(Connection& conn, std::int64_t project_pk);
// NotFound("PDF 项目", id) when no project has exactly that id.
StorageResult<std::int64_t> pdf_project_pk_lookup(Connection& conn, const std::string& id);
// The project by its text id; the error is the display text.
std::expected<PdfProjectRow, std::string> pdf_project_load(StorageState& state, const std::string& id);
// All page rows of a project in page order, read in one transaction.
StorageResult<std::vector<PdfPageRow>> pdf_page_rows_load(StorageState& state, const std::string& id);
// One page by key inside the caller's transaction, with its versions when asked.
StorageResult<std::optional<PdfPageRow>> pdf_page_load(Connection& conn, std::int64_t page_pk, bool with_versions);
StorageResult<std::optional<PdfPageRow>> pdf_page_read(StorageState& state, std::int64_t page_pk);
StorageResult<std::optional<PdfPageRow>> pdf_page_find(StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, bool with_versions);
StorageResult<void> pdf_page_version_insert(Connection& conn, std::int64_t page_pk, std::int64_t ordinal,
                                            const PdfPageVersion& version);
StorageResult<void> pdf_page_set_current_version(Connection& conn, std::int64_t page_pk, const std::string& id);
StorageResult<std::int64_t> next_version_ordinal(Connection& conn, std::int64_t page_pk);

// The path of the verified source snapshot, or the display text of what is wrong with it.
Text pdf_source_asset_check(StorageState& state, const PdfProjectRow& project);

// ---- ids and texts ----

// "<ms>-<n>" with n from the process-wide sequence every project and version id draws on.
std::string pdf_version_id(std::int64_t now_ms);
std::string pdf_project_id(std::int64_t now_ms);
std::string pdf_page_text_convert(std::string_view text);
std::uint64_t scalar_count(std::string_view utf8);
// Leftmost, non-overlapping byte offsets of `needle` in `hay` (needle not empty).
std::vector<std::size_t> find_occurrences(std::string_view hay, std::string_view needle);
// `text` with each occurrence at the offsets `at` (each `length` bytes) replaced by `with`.
std::string replace_occurrences(std::string_view text, const std::vector<std::size_t>& at, std::size_t length,
                                std::string_view with);

// ---- the PDF binding ----

struct PdfBookmark {
  std::string title;
  std::uint32_t page_index = 0;
  std::uint32_t level = 0;
};

struct PdfFacts {
  std::int32_t page_count = 0;
  std::optional<std::string> title;  // trimmed, never empty
  bool has_bookmarks = false;
};

struct RenderedPng {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgr;  // the same pixels as B, G, R rows, when asked to keep them
};

class PdfDocument;
struct PdfDocumentDeleter {
  void operator()(PdfDocument* doc) const;
};
using PdfDocumentPtr = std::unique_ptr<PdfDocument, PdfDocumentDeleter>;

// Opens without a password. The description names "PasswordError" for a document that
// needs one and "FormatError" for a file that is no readable PDF.
std::expected<PdfDocumentPtr, std::string> pdf_open_document(const std::string& path);
PdfFacts pdf_document_facts(PdfDocument& doc);
std::vector<PdfBookmark> pdf_document_bookmarks(PdfDocument& doc);
// The text the page itself carries (its text layer) as poppler reads it; empty for a page that
// is only a picture.
std::expected<std::string, std::string> pdf_page_own_text(PdfDocument& doc, std::uint32_t page_index);
// An RGB24 cairo surface as an 8-bit RGB PNG ("up" filter, fastest deflate), deflated in
// strips at once on several threads; `bgr`, when given, receives the pixels as B, G, R rows.
std::expected<void, std::string> pdf_encode_rgb_png(cairo_surface_t* surface, std::string& out,
                                                    std::vector<std::uint8_t>* bgr = nullptr);
// The page drawn on white at `dpi`, as an 8-bit RGB PNG; errors carry the step's text.
// `max_side`: when not 0, the resolution is lowered so that neither side exceeds it (pixels).
// `keep_pixels`: the pixels come back too, unless they pass DrawnPagePixels::kMaxEntryBytes.
std::expected<RenderedPng, std::string> pdf_render_page_png(PdfDocument& doc, std::uint32_t page_index, float dpi,
                                                            std::uint32_t max_side = 0, bool keep_pixels = false);

// ---- pixels of pages drawn lately ----

// Page images this process drew and published lately, kept as pixels so that whoever
// reads such a file back soon after (recognition, the export) takes them instead of
// decoding the PNG. An entry answers only bytes whose SHA-256 is its file's, is handed out
// once, and lives at most kKeepFor; at most kMaxEntries are kept (a batch renders one page
// ahead of the one it recognises).
class DrawnPagePixels : public std::enable_shared_from_this<DrawnPagePixels> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeepFor{30};
  static constexpr std::size_t kMaxEntries = 2;
  // Larger pages (an A4 page past about 470 dpi) are not kept: they are decoded as before.
  static constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;
  // Runs `job` once, `delay` from now; without one, stale entries go only on the next put or take.
  using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
  void set_timer(Timer timer);

  void put(std::string sha256_hex, std::uint64_t byte_size, DrawnPixels pixels, Clock::time_point now = Clock::now());
  std::optional<DrawnPixels> take(std::string_view file_bytes, Clock::time_point now = Clock::now());
  void expire(Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    std::string sha256;
    std::uint64_t byte_size = 0;
    Clock::time_point at;
    DrawnPixels pixels;
  };
  void drop_stale(Clock::time_point now);  // with lock_ held
  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // oldest first
  Timer timer_;
};

// ---- the page image cache ----

struct PdfPageCacheSlot {
  const char* role;
  const char* directory;
  const char* prefix;
};
inline constexpr PdfPageCacheSlot kRenderedPageSlot{"rendered_page", "pages", "page"};
inline constexpr PdfPageCacheSlot kThumbnailSlot{"thumbnail", "thumbs", "thumb"};
// A thumbnail's longer side at most, whatever the page's size in points.
inline constexpr std::uint32_t kThumbnailMaxSide = 2048;

struct PdfPageImage {
  std::string path;
  std::uint32_t width = 0, height = 0;
};
Json page_image_json(const PdfPageImage& image);

// `drawn`, when given, keeps the pixels of a page this call draws (not of a thumbnail).
std::expected<PdfPageImage, std::string> pdf_page_cache_get(StorageState& state, const std::string& project_id,
                                                             const PdfPageCacheSlot& slot, std::uint32_t page_index,
                                                             float dpi, DrawnPagePixels* drawn = nullptr);
std::expected<std::string, std::string> pdf_project_cache_dir(StorageState& state, const std::string& project_id);

// The pieces of the cache that preprocessed pages share with rendered ones.
struct Publication {
  std::string final_path;
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::uint32_t width = 0, height = 0;
  bool newly_published = false;  // this call moved its file into place
};
struct CacheKey {
  std::string project_id;
  std::string role;
  std::uint32_t page_index = 0;
  std::string variant;
};
// Slot path -> its lock, so one slot is never produced twice at once.
std::shared_ptr<std::mutex> slot_lock(const std::string& slot);
std::string padded_index(std::uint32_t index);
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(const std::string& path);
// Writes `bytes` to a fresh temporary file beside the slot, then moves it to the content
// address without replacing anything; a file already there must have the same identity.
std::expected<Publication, std::string> publish(const std::string& slot, std::string_view bytes, std::uint32_t width,
                                                std::uint32_t height);
// The registered file of `key` when it is still the intact file of this slot.
std::expected<std::optional<PdfPageImage>, std::string> cache_lookup(StorageState& state, const CacheKey& key,
                                                                     const std::string& slot);
// Registers the published file as the project's file for `key`; an earlier file of the
// key that nothing references any more goes to the asset collector.
std::expected<void, std::string> cache_register(StorageState& state, const CacheKey& key, const Publication& pub,
                                                const Json& meta);
// Removes a file this call published when nothing registered it and it is unchanged.
std::expected<void, std::string> cache_cleanup(StorageState& state, const Publication& pub);
// `file_name` in `directory` (created, then taken in its canonical form).
std::expected<std::string, std::string> pdf_cache_slot(const std::string& directory, const std::string& file_name);
// The project, when `page_index` lies below its page count.
std::expected<PdfProjectRow, std::string> project_with_page(StorageState& state, const std::string& project_id,
                                                            std::uint32_t page_index);
// Publishes `bytes` into the slot, checks the PNG size and registers it under `key`; a file
// this call published and could not register is removed again.
std::expected<PdfPageImage, std::string> publish_and_register(StorageState& state, const CacheKey& key,
                                                              const std::string& slot, std::string_view bytes,
                                                              std::uint32_t width, std::uint32_t height, const Json& meta,
                                                              const char* size_failure, Publication* published = nullptr);
// Inserts or replaces the project's file of (role, page index, variant key).
StorageResult<void> pdf_project_file_upsert(Connection& conn, std::int64_t project_pk, std::int64_t asset_file_pk,
                                            const std::string& role, std::int64_t page_index,
                                            const std::string& variant_key, const Json& extra);

}  // namespace tessmark::pdf_projects

// ---- the command road ----

#include "commands/commands.h"

namespace tessmark::pdf_projects {

using JobResult = std::expected<Json, std::string>;
// Runs a command's job on the blocking worker the command already runs on: an escaped
// exception answers "<task>任务异常结束：<cause>", and every failure is journalled
// under `operation` with its duration.
commands::CommandResult run_job(commands::Invocation& inv, std::string_view task, std::string_view operation,
                                const std::function<JobResult()>& job);
// The store, looked up inside a job: a missing state ends the job abnormally.
StorageState& job_store(commands::Invocation& inv);

Result<void> register_project_commands(commands::Dispatcher& dispatcher);
Result<void> register_page_commands(commands::Dispatcher& dispatcher);
Result<void> register_preprocess_command(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pdf_projects

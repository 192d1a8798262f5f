// Project commands: opening a PDF into a project, loading and listing projects, deleting
// one with its files handed to the asset collector, page images and bookmarks.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "pdf_projects/pdf_internal.h"
#include "platform/file_facts.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

namespace fs = std::filesystem;
using commands::CommandResult;
using commands::Invocation;

// Implements the project commands on top of the store. Opening a PDF takes a snapshot of the file,
// reads the facts from that snapshot and inserts the project in one write transaction; a failure
// after the snapshot releases it again. Commands that read the document itself go through
// with_project_source, which has the source checked against its stored hash before opening it.
// These jobs hold storage_begin_write, whereas deletion takes the exclusive lock and compares the
// store revision that the listing handed out. Deletion removes rows and queues unused files; it
// removes no file itself.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Inserts the project row, links the snapshot to it as its 'source' file and reads the row back,
// as parts of the caller's one write transaction. An error from a step is returned at once and
// ends up in pdf_open's reclaim.
StorageResult<void> insert_project(Connection& conn, const std::string& id, const std::string& path,
                                   std::int64_t source_pk, const PdfFacts& facts, std::int64_t now) {
  auto inserted = conn.execute(
      "INSERT INTO pdf_projects (id, source_path, source_asset_file_pk, page_count, created_at_ms, title, unknown_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, path, source_pk, static_cast<std::int64_t>(facts.page_count), now, facts.title, std::string("{}"));
  if (!inserted) return std::unexpected(inserted.error());
  // Has to be read here, while the insert into pdf_projects is still the latest insert on this
  // connection.
  const std::int64_t project_pk = conn.last_insert_rowid();
  // A source link already present under this key goes first, so the one written next is the
  // project's only 'source' row.
  auto cleared = conn.execute("DELETE FROM pdf_project_files WHERE project_pk = ?1 AND role = 'source'", project_pk);
  if (!cleared) return std::unexpected(cleared.error());
  if (auto source = pdf_project_file_upsert(conn, project_pk, source_pk, "source", -1, "", Json::object()); !source)
    return std::unexpected(source.error());
  // Decodes the new row with the reader that later loads use. A value that reader refuses, such as
  // a negative page count, therefore fails now, inside the transaction, and not when the project
  // is next loaded.
  auto back = load_pdf_project(conn, project_pk);
  if (!back) return std::unexpected(back.error());
  if (!*back) return std::unexpected(StorageError::not_found("PDF 项目", id));
  return {};
}

// The document is opened from the snapshot and not from path, so page count and title describe the
// bytes the project keeps, even if the user's file changes meanwhile. The path itself is stored as
// text; deletion later compares it with the snapshot's location.
CommandResult pdf_open(Invocation& inv) {
  TRY_ARG(path, inv.arg<std::string>("path"));
  return run_job(inv, "PDF 打开", "pdf_open", [&]() -> JobResult {
    StorageState& state = job_store(inv);
    auto held = storage::storage_begin_write(state);  // the data directory stays put for the job
    auto snapshot = storage::asset_snapshot_create(state, path, "pdf_source", "source", "pdf_source");
    if (!snapshot) return std::unexpected(snapshot.error().display());
    // After the snapshot, a failure hands it back to the collector unless something uses it.
    auto reclaim = [&](std::string text) -> JobResult {
      // A failed release doesn't hide the first error: its text is appended to it.
      if (auto failed = storage::asset_snapshot_release(state, snapshot->asset_file_pk))
        text += "；同时回收未关联的 PDF 源快照失败：" + *failed;
      return std::unexpected(std::move(text));
    };
    auto doc = pdf_open_document(snapshot->file_path);
    if (!doc) return reclaim("打开 PDF 失败：" + doc.error());
    const PdfFacts facts = pdf_document_facts(**doc);
    // The facts are already copied out, so the document can be closed here. A later reclaim then
    // doesn't run while this job still has the snapshot open.
    doc->reset();
    const std::int64_t now = unix_now_ms();
    const std::string id = pdf_project_id(now);
    // The id starts with "pdf_", so in effect this refuses a path made of white space alone.
    if (trim_unicode_white_space(id).empty() || trim_unicode_white_space(path).empty())
      return reclaim(StorageError::invalid_data("PDF 项目 id/source_path 不能为空").display());
    auto written = storage::storage_write_transaction(state, [&](Connection& conn) {
      return insert_project(conn, id, path, snapshot->asset_file_pk, facts, now);
    });
    if (!written) return reclaim(written.error().display());
    return Json{{"project_id", id}, {"page_count", facts.page_count}, {"title", optional_json(facts.title)},
                {"has_bookmarks", facts.has_bookmarks}};
  });
}

// A source that fails its check doesn't fail the load: the project is returned with the reason in
// source_warning, so its saved pages stay reachable. The check hashes the whole source file, so
// loading takes longer for larger PDFs.
CommandResult pdf_load_project(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  return run_job(inv, "PDF 项目读取", "pdf_open", [&]() -> JobResult {
    auto held = storage::storage_begin_write(*state);
    auto project = pdf_project_load(*state, project_id);
    if (!project) return std::unexpected(project.error());
    auto source = pdf_source_asset_check(*state, *project);
    return Json{{"project_id", project_id}, {"page_count", project->page_count}, {"source_path", project->source_path},
                {"title", optional_json(project->title)}, {"source_warning", source ? Json(nullptr) : Json(source.error())}};
  });
}

CommandResult pdf_list_projects(Invocation& inv) {
  return run_job(inv, "PDF 项目列表", "pdf_open", [&]() -> JobResult {
    StorageState& state = job_store(inv);
    auto held = storage::storage_begin_write(state);
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return std::unexpected(guard.error().display());
    Json list = Json::array();
    // The LEFT JOIN keeps projects without pages. Such a project yields one joined row with a NULL
    // status, which the CASE counts as 0, so the sum is 0 and not NULL. The key as second sort
    // column gives projects of the same millisecond a fixed order.
    auto rows = guard->connection().query_all(
        "SELECT project.id, project.title, project.source_path, project.page_count, project.created_at_ms, "
        "SUM(CASE WHEN page.status = 'done' THEN 1 ELSE 0 END) "
        "FROM pdf_projects project LEFT JOIN pdf_pages page ON page.project_pk = project.project_pk "
        "GROUP BY project.project_pk ORDER BY project.created_at_ms DESC, project.project_pk DESC",
        [&](const Row& r) -> StorageResult<Json> {
          auto id = r.get_text(0);
          auto title = r.get_opt_text(1);
          auto source = r.get_text(2);
          auto pages = r.get_i64(3);
          auto created = r.get_i64(4);
          auto done = r.get_i64(5);
          // The first failed column, in column order, becomes the error, and one unreadable row
          // fails the whole listing instead of being left out.
          for (const StorageError* e : {id ? nullptr : &id.error(), title ? nullptr : &title.error(),
                                        source ? nullptr : &source.error(), pages ? nullptr : &pages.error(),
                                        created ? nullptr : &created.error(), done ? nullptr : &done.error()})
            if (e) return std::unexpected(*e);
          // SQLite integers are 64-bit and signed, while both counts are meant to fit 32 unsigned
          // bits; 4294967295 is the largest such value.
          if (*pages < 0 || *pages > 4294967295LL) return std::unexpected(r.conversion_error(3, "out of range for u32"));
          if (*done < 0 || *done > 4294967295LL)
            return std::unexpected(StorageError::integrity("PDF 已完成页面计数超出 u32"));
          // storage_revision is the value pdf_delete_project expects back as storageRevision; if
          // the store's revision has moved on by then, the deletion is refused.
          return Json{{"project_id", *id}, {"title", optional_json(*title)}, {"source_path", *source}, {"page_count", *pages},
                      {"created_at", *created}, {"done_count", *done}, {"storage_revision", state.revision.load()}};
        });
    if (!rows) return std::unexpected(rows.error().display());
    for (auto& item : *rows) list.push_back(std::move(item));
    return list;
  });
}

// ---- deletion ----

// Canonical form of `path`, or of its parent joined with its name when only the name is
// missing; none when neither exists.
std::expected<std::optional<std::string>, std::error_code> normalize_for_compare(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec) return real.string();
  // Errors other than "missing", such as denied access, are returned as errors, since they don't
  // tell whether the file exists.
  if (ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  // canonical() follows links, so a link whose target is gone is reported as missing too. If
  // something is still found at the path itself, the result is an error and not "missing".
  if (platform::path_facts(path, false)) return std::unexpected(ec);
  fs::path p(path);
  if (!p.has_parent_path() || !p.has_filename()) return std::unexpected(ec);
  std::error_code pec;
  fs::path parent = fs::canonical(p.parent_path(), pec);
  // If /a is a link to /b and x.pdf is gone, "/a/x.pdf" gives "/b/x.pdf", which can still be
  // compared with another path to the same place.
  if (!pec) return (parent / p.filename()).string();
  if (pec != std::errc::no_such_file_or_directory) return std::unexpected(pec);
  if (platform::path_facts(p.parent_path().string(), false)) return std::unexpected(pec);
  return std::optional<std::string>();
}

// When the project's snapshot file is the very file the user opened, it is kept for good.
StorageResult<void> retain_selected_source(Connection& conn, const std::optional<std::string>& data_dir,
                                           const std::string& source_path, std::optional<std::int64_t> source_pk,
                                           std::int64_t now) {
  // Without a data directory the managed path can't be turned into a full path, and without a
  // source key there is no file to keep.
  if (!data_dir || !source_pk) return {};
  struct Source {
    std::optional<std::string> managed;
    bool retained;
  };
  auto row = conn.query_row(
      "SELECT managed_path, retained_at_ms IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1",
      [](const Row& r) -> StorageResult<Source> {
        auto managed = r.get_opt_text(0);
        if (!managed) return std::unexpected(managed.error());
        auto retained = r.get_bool(1);
        if (!retained) return std::unexpected(retained.error());
        return Source{*managed, *retained};
      },
      *source_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StorageError::not_found("资源文件", std::to_string(*source_pk)));
  // A file without a managed path isn't the store's own copy, and one already retained needs no
  // second mark.
  if (!(*row)->managed || (*row)->retained) return {};
  auto relative = storage::gc_managed_path_resolve(*(*row)->managed);
  if (!relative) return std::unexpected(relative.error());
  auto a = normalize_for_compare(source_path);
  auto b = normalize_for_compare(*data_dir + "/" + *relative);
  // Doubt counts as the same file: an error on either side, or both paths missing, leads to
  // keeping it. If one path resolves and the other is missing, or both resolve to different
  // places, the files differ and the snapshot stays open to collection.
  bool same = !a || !b || (!*a && !*b) || (*a && *b && **a == **b);
  if (!same) return {};
  return storage::retain_asset_file(conn, *source_pk, "PDF project deletion preserves the selected original source", now);
}

// Returns false for an unknown id, which the command reports as deleted: false and not as an
// error. The steps depend on their order: collect the file keys, mark a source that must stay,
// delete the project, then look at which files are still in use.
StorageResult<bool> delete_project(Connection& conn, StorageState& state, const std::string& project_id, std::int64_t now) {
  struct Found {
    std::int64_t pk;
    std::string source_path;
    std::optional<std::int64_t> source;
  };
  auto found = conn.query_row(
      "SELECT project_pk, source_path, source_asset_file_pk FROM pdf_projects WHERE id = ?1",
      [](const Row& r) -> StorageResult<Found> {
        auto pk = r.get_i64(0);
        auto path = r.get_text(1);
        auto source = r.get_opt_i64(2);
        if (!pk) return std::unexpected(pk.error());
        if (!path) return std::unexpected(path.error());
        if (!source) return std::unexpected(source.error());
        return Found{*pk, *path, *source};
      },
      project_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  // Read before the delete, because the project row that names the source is gone afterwards.
  // UNION drops duplicates, so a source that is also linked as a project file comes up once and is
  // queued at most once.
  auto files = conn.query_all(
      "SELECT source_asset_file_pk FROM pdf_projects WHERE project_pk = ?1 AND source_asset_file_pk IS NOT NULL "
      "UNION SELECT asset_file_pk FROM pdf_project_files WHERE project_pk = ?1",
      [](const Row& r) { return r.get_i64(0); }, (*found)->pk);
  if (!files) return std::unexpected(files.error());
  // Has to come before the loop below, which skips files whose retained_at_ms is set. Done later,
  // the user's own file could already be in the collector's queue.
  if (auto kept = retain_selected_source(conn, state.data_dir(), (*found)->source_path, (*found)->source, now); !kept)
    return std::unexpected(kept.error());
  if (auto gone = conn.execute("DELETE FROM pdf_projects WHERE project_pk = ?1", (*found)->pk); !gone)
    return std::unexpected(gone.error());
  for (std::int64_t file : *files) {
    auto candidate = conn.query_row(
        "SELECT managed_path IS NOT NULL AND retained_at_ms IS NULL FROM asset_files WHERE asset_file_pk = ?1",
        [](const Row& r) { return r.get_bool(0); }, file);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) return std::unexpected(StorageError::not_found("资源文件", std::to_string(file)));
    if (!**candidate) continue;
    // Counted after the project has been deleted. A count above zero means something still refers
    // to the file, so it stays out of the queue.
    auto uses = storage::asset_file_reference_count(conn, file);
    if (!uses) return std::unexpected(uses.error());
    if (*uses != 0) continue;
    if (auto queued = storage::asset_gc_enqueue(conn, file, now, now); !queued) return std::unexpected(queued.error());
  }
  return true;
}

// Failures are returned as fixed codes such as PDF_PROJECT_STORAGE_CHANGED, while the detailed
// text of a storage failure goes to stderr.
CommandResult pdf_delete_project(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("storageRevision"));
  return run_job(inv, "PDF 项目删除", "pdf_save", [&]() -> JobResult {
    if (trim_unicode_white_space(project_id).empty()) return std::unexpected(std::string("PDF_PROJECT_INVALID_ID"));
    // Exclusive: no relocation or other store work between the revision check and the commit.
    auto exclusive = storage::storage_lock_exclusive(*state);
    if (!exclusive) {
      std::fprintf(stderr, "PDF project deletion could not acquire storage: 存储状态写锁已损坏\n");
      return std::unexpected(std::string("PDF_PROJECT_DELETE_FAILED"));
    }
    // Compared under the exclusive lock, so the revision can't move between this test and the
    // transaction. A caller with an older value has to list the projects again.
    if (state->revision.load() != revision) return std::unexpected(std::string("PDF_PROJECT_STORAGE_CHANGED"));
    const std::int64_t now = unix_now_ms();
    auto deleted = storage::storage_write_transaction(
        *state, [&](Connection& conn) { return delete_project(conn, *state, project_id, now); });
    if (!deleted) {
      std::fprintf(stderr, "PDF project deletion/GC handoff failed: %s\n", deleted.error().display().c_str());
      return std::unexpected(std::string("PDF_PROJECT_DELETE_FAILED"));
    }
    return Json{{"deleted", *deleted}};
  });
}

// ---- page images and bookmarks ----

CommandResult page_image(Invocation& inv, const char* task, const PdfPageCacheSlot& slot, std::optional<float> fixed_dpi) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  std::optional<double> dpi;
  if (!fixed_dpi) {
    TRY_ARG(given, inv.optional_arg<double>("dpi"));
    dpi = given;
  }
  // Written as a negated comparison so that NaN is refused together with zero and negative values.
  if (dpi && !(*dpi > 0)) return commands::error_text("dpi 必须大于 0");
  // A thumbnail gets its fixed 50, a render with dpi 150 gets 150, and a render without dpi gets
  // 300, the resolution page preprocessing asks for too.
  const float resolution = fixed_dpi ? *fixed_dpi : dpi ? static_cast<float>(*dpi) : 300.0f;
  // A rendered page is often recognised next: its pixels are kept for that.
  auto projects = inv.app().try_state<PdfProjectsState>();
  // Null when the managed state is absent or the slot is another one, so thumbnails don't take up
  // room among the kept pixels. The roles are compared by content, not by pointer.
  DrawnPagePixels* drawn = projects && std::string_view(slot.role) == kRenderedPageSlot.role ? projects->drawn.get() : nullptr;
  return run_job(inv, task, "pdf_render", [&]() -> JobResult {
    StorageState& state = job_store(inv);
    auto held = storage::storage_begin_write(state);
    auto image = pdf_page_cache_get(state, project_id, slot, page_index, resolution, drawn);
    if (!image) return std::unexpected(image.error());
    return page_image_json(*image);
  });
}

// The project's source document, or the text of what keeps it from opening.
std::expected<PdfDocumentPtr, std::string> open_project_source(StorageState& state, const std::string& project_id) {
  auto project = pdf_project_load(state, project_id);
  if (!project) return std::unexpected(project.error());
  auto source = pdf_source_asset_check(state, *project);
  if (!source) return std::unexpected(source.error());
  auto doc = pdf_open_document(*source);
  if (!doc) return std::unexpected("打开 PDF 失败：" + doc.error());
  return std::move(*doc);
}


// A job on the project's source document, under the store's shared lock.
CommandResult with_project_source(Invocation& inv, std::string_view task, const std::string& project_id,
                                  const std::function<JobResult(PdfDocument&)>& work) {
  return run_job(inv, task, "pdf_open", [&]() -> JobResult {
    StorageState& state = job_store(inv);
    // Declared before doc, so the document is closed before the lock is given up. work gets a
    // reference that ends with this job and must not keep it.
    auto held = storage::storage_begin_write(state);
    auto doc = open_project_source(state, project_id);
    if (!doc) return std::unexpected(doc.error());
    return work(**doc);
  });
}

CommandResult pdf_get_bookmarks(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  return with_project_source(inv, "PDF 书签读取", project_id, [](PdfDocument& doc) -> JobResult {
    Json list = Json::array();
    for (const auto& mark : pdf_document_bookmarks(doc))
      list.push_back(Json{{"title", mark.title}, {"page_index", mark.page_index}, {"level", mark.level}});
    return list;
  });
}

// The pages whose PDF carries text of its own (a text layer), keyed by page index, each with
// the number of characters of that text; pages that are only pictures are left out.
CommandResult pdf_get_text_layer_pages(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  return with_project_source(inv, "PDF 文字层读取", project_id, [](PdfDocument& doc) -> JobResult {
    const PdfFacts facts = pdf_document_facts(doc);
    Json pages = Json::object();
    // One page whose text can't be read fails the whole command, so an answer covers every page of
    // the document.
    for (std::int32_t p = 0; p < facts.page_count; ++p) {
      auto text = pdf_page_own_text(doc, static_cast<std::uint32_t>(p));
      if (!text) return std::unexpected(text.error());
      // White space alone counts as no text layer. For other pages the count includes the spaces
      // and line breaks, because the untrimmed text is counted.
      if (trim_unicode_white_space(*text).empty()) continue;
      pages[std::to_string(p)] = Json{{"char_count", scalar_count(*text)}};
    }
    return pages;
  });
}

// The text layer of one page (an empty text for a page without one).
CommandResult pdf_load_text_layer(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  return with_project_source(inv, "PDF 文字层读取", project_id, [&](PdfDocument& doc) -> JobResult {
    // The page index isn't compared with the page count here; it goes straight to
    // pdf_page_own_text, whose error is passed on.
    auto text = pdf_page_own_text(doc, page_index);
    if (!text) return std::unexpected(text.error());
    return Json(*text);
  });
}

}  // namespace

// Stops at the first registration that fails and returns its error; the commands registered before
// it aren't taken back.
Result<void> register_project_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  if (auto r = register_command(dispatcher, "pdf_open", pdf_open); !r) return r;
  if (auto r = register_command(dispatcher, "pdf_load_project", pdf_load_project); !r) return r;
  if (auto r = register_command(dispatcher, "pdf_list_projects", pdf_list_projects); !r) return r;
  if (auto r = register_command(dispatcher, "pdf_delete_project", pdf_delete_project); !r) return r;
  if (auto r = register_command(dispatcher, "pdf_render_page",
                                [](Invocation& inv) { return page_image(inv, "PDF 页面渲染", kRenderedPageSlot, std::nullopt); });
      !r)
    return r;
  if (auto r = register_command(dispatcher, "pdf_thumbnail",
                                [](Invocation& inv) { return page_image(inv, "PDF 缩略图", kThumbnailSlot, 50.0f); });
      !r)
    return r;
  if (auto r = register_command(dispatcher, "pdf_get_text_layer_pages", pdf_get_text_layer_pages); !r) return r;
  if (auto r = register_command(dispatcher, "pdf_load_text_layer", pdf_load_text_layer); !r) return r;
  return register_command(dispatcher, "pdf_get_bookmarks", pdf_get_bookmarks);
}

}  // namespace tessmark::pdf_projects

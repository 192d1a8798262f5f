// The page image cache: one PNG per project, page, slot and resolution, published under
// a content-addressed name (never half written, never replacing another file), registered
// as a project file, and reused while the registered file still verifies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <mutex>

#include "pdf_projects/pdf_internal.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::pdf_projects {

namespace fs = std::filesystem;

namespace {

// Serves PDF pages as PNG files, drawing a page only when no registered file can be reused. A
// request goes through pdf_page_cache_get, which holds the slot's lock while cache_lookup tries
// the stored file and, on a miss, while the page is drawn and passed to publish_and_register. The
// slot path says where the image lives on disk, and the CacheKey says which database row links to
// it. The file is put in place and checked before the row is written; if a later step fails,
// cache_cleanup takes back a file that this call added. Size and SHA-256 together decide whether
// two files are the same.
struct Identity {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Identity&) const = default;
};

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<Identity, std::string> identity_of(const std::string& path) {
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected("读取缓存文件失败（" + path + "）：" + digest.error().detail);
  return Identity{digest->byte_size, digest->sha256_hex};
}

// Shared by all threads of the process; joined with the process id it keeps temporary names apart
// between threads and between running processes.
std::atomic<std::uint64_t> g_temp_sequence{0};

}  // namespace

// Slot path -> its lock. Entries nobody holds are pruned on each lookup.
std::shared_ptr<std::mutex> slot_lock(const std::string& slot) {
  static std::mutex table_lock;
  // Weak pointers keep the table from holding locks alive. A caller must keep the returned pointer
  // for as long as it holds the mutex, or the next caller for that slot would get a different one.
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard hold(table_lock);
  for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  auto& entry = table[slot];
  // Expiry is tested again here because a holder can let go of its pointer without taking
  // table_lock, even just after the pruning pass.
  if (auto alive = entry.lock()) return alive;
  auto made = std::make_shared<std::mutex>();
  entry = made;
  return made;
}

// Puts the digest between the stem and the last extension: slot "/d/page-00003.png" with digest
// "ab12" gives "/d/page-00003-ab12.png". A name such as ".png", whose only dot comes first, counts
// as having no extension.
std::expected<std::string, std::string> content_path(const std::string& slot, const std::string& digest) {
  fs::path p(slot);
  if (!p.has_parent_path()) return std::unexpected("PDF 缓存槽位没有父目录：" + slot);
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::unexpected("PDF 缓存槽位缺少扩展名：" + slot);
  const std::string stem = name.substr(0, dot), ext = name.substr(dot + 1);
  if (!is_valid_utf8(stem) || !is_valid_utf8(ext)) return std::unexpected("PDF 缓存槽位文件名不是有效 UTF-8：" + slot);
  return (p.parent_path() / (stem + "-" + digest + "." + ext)).string();
}

// Reads just the first 24 bytes, enough to reach the width at offset 16 and the height at offset
// 20. Nothing is decoded, and a file that can't be opened, is shorter or has another signature
// gives an empty result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(const std::string& path) {
  auto fd = platform::open_for_reading(path, false);
  if (!fd) return std::nullopt;
  char text[24];
  auto got = platform::read_at(fd->get(), 0, std::span<char>(text, sizeof text));
  if (!got || *got < sizeof text) return std::nullopt;
  // Viewed as unsigned because a signed 0x89 would be negative and never match the signature.
  const auto* head = reinterpret_cast<const unsigned char*>(text);
  if (head[0] != 0x89 || head[1] != 'P' || head[2] != 'N' || head[3] != 'G') return std::nullopt;
  // PNG stores its numbers with the high byte first: 00 00 03 20 reads as 3 * 256 + 32 = 800.
  auto be32 = [&](int at) {
    return (std::uint32_t(head[at]) << 24) | (std::uint32_t(head[at + 1]) << 16) | (std::uint32_t(head[at + 2]) << 8) |
           std::uint32_t(head[at + 3]);
  };
  return std::pair(be32(16), be32(20));
}

// Writes the bytes to a temporary file, syncs it, and moves it to a name taken from its digest.
// The width and height are only copied into the result; publish_and_register compares them with
// the file.
std::expected<Publication, std::string> publish(const std::string& slot, std::string_view bytes, std::uint32_t width,
                                                std::uint32_t height) {
  fs::path p(slot);
  if (!p.has_parent_path()) return std::unexpected("PDF 缓存槽位没有父目录：" + slot);
  const std::string dir = p.parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建 PDF 缓存目录失败（" + dir + "）：" + ec.message());
  std::string base = p.filename().string();
  if (base.empty() || !is_valid_utf8(base)) base = "cache";
  std::string temp;
  UniqueFd fd;
  // Only a name already taken leads to another try, with the next sequence number; any other error
  // ends the call. The temporary file sits in the slot's own directory, so the move to the final
  // name stays within one directory.
  for (int attempt = 0; attempt < 10'000 && !fd; ++attempt) {
    temp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_sequence.fetch_add(1)) + ".tmp";
    auto made = platform::create_new_file(temp);
    if (made) fd = std::move(*made);
    else if (made.error() != std::errc::file_exists)
      return std::unexpected("创建 PDF 缓存临时文件失败（" + temp + "）：" + os_text(made.error().value()));
  }
  if (!fd) return std::unexpected("无法为 PDF 缓存槽位分配唯一临时文件：" + slot);
  // Removes the temporary file on each way out, including when an identical file already exists.
  // After a successful move the name is gone, and the failed removal is deliberately ignored.
  struct TempGuard {
    std::string path;
    ~TempGuard() { (void)platform::remove_file(path); }
  } guard{temp};
  if (auto e = platform::write_all(fd.get(), bytes)) return std::unexpected("写入 PNG 失败：" + os_text(e.value()));
  if (auto e = platform::sync_file(fd.get()))
    return std::unexpected("落盘 PDF 缓存临时文件失败（" + temp + "）：" + os_text(e.value()));
  fd.reset();
  if (bytes.empty()) return std::unexpected("拒绝发布空的 PDF 缓存文件：" + slot);
  // The digest is taken by reading the file back, not from the bytes in memory, so the final name
  // describes what was actually stored.
  auto mine = identity_of(temp);
  if (!mine) return std::unexpected(mine.error());
  auto final_path = content_path(slot, mine->sha256);
  if (!final_path) return std::unexpected(final_path.error());
  Publication pub{*final_path, mine->sha256, mine->size, width, height, false};
  // A matching name is not proof of matching content, since the file there may have changed after
  // it was published. Both size and digest must agree before it is accepted as this image.
  auto same_as_existing = [&](const char* conflict) -> std::expected<void, std::string> {
    auto theirs = identity_of(*final_path);
    if (!theirs) return std::unexpected(theirs.error());
    if (*theirs != *mine) return std::unexpected(std::string(conflict) + *final_path);
    return {};
  };
  // An existing identical file is reused and newly_published stays false, which later keeps
  // cache_cleanup from deleting a file this call did not add.
  if (fs::exists(*final_path, ec)) {
    if (auto same = same_as_existing("内容寻址 PDF 缓存身份冲突："); !same) return std::unexpected(same.error());
  } else if (std::error_code moved = storage::move_file_write_through(temp, *final_path); !moved) {
    pub.newly_published = true;
  } else if (fs::exists(*final_path, ec)) {
    if (auto same = same_as_existing("并发发布的内容寻址 PDF 缓存身份冲突："); !same) return std::unexpected(same.error());
  } else {
    return std::unexpected("原子发布 PDF 缓存失败（" + *final_path + "）：" + moved.message());
  }
  auto check = identity_of(*final_path);
  if (!check || *check != *mine) return std::unexpected("PDF 缓存原子发布后身份复核失败：" + *final_path);
  return pub;
}

namespace {

std::expected<std::string, std::string> canonical_data_dir(StorageState& state) {
  auto dir = state.data_dir();
  if (!dir) return std::unexpected(std::string("当前存储没有磁盘数据目录"));
  std::error_code ec;
  // Symbolic links are resolved here as pdf_cache_slot resolves them for the slot directory, so
  // the prefix comparison with a published path works on the same spelling.
  fs::path real = fs::canonical(*dir, ec);
  if (ec) return std::unexpected("解析 PDF 缓存数据目录失败：" + ec.message());
  return real.string();
}

}  // namespace

// Undoes a publish whose later steps failed. It deletes only a file that this publication added,
// that lies under the data directory, that no asset row names with this digest, and whose content
// is still what was published.
std::expected<void, std::string> cache_cleanup(StorageState& state, const Publication& pub) {
  if (!pub.newly_published) return {};
  auto data_dir = canonical_data_dir(state);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto managed = storage::path_strip_prefix(*data_dir, pub.final_path);
  if (!managed) return std::unexpected("拒绝清理数据目录外的 PDF 缓存：" + pub.final_path);
  auto known = storage::storage_read_transaction(state, [&](Connection& conn) {
    return conn.query_value<std::int64_t>("SELECT count(*) FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2",
                                          *managed, pub.sha256);
  });
  if (!known) return std::unexpected(known.error().display());
  // Some registration already relies on the file, so it stays even though this call's own
  // registration failed.
  if (*known > 0) return {};
  auto now = identity_of(pub.final_path);
  if (!now) return std::unexpected(now.error());
  if (*now == Identity{pub.byte_size, pub.sha256}) {
    if (auto e = platform::remove_file(pub.final_path))
      return std::unexpected("清理未登记 PDF 缓存失败（" + pub.final_path + "）：" + os_text(e.value()));
  }
  return {};
}

// The first failure stays at the front of the text; the joiner and the second message are added
// only when the cleanup fails as well.
std::string with_cleanup(StorageState& state, const Publication& pub, std::string text, const char* joiner) {
  if (auto cleaned = cache_cleanup(state, pub); !cleaned) text += joiner + cleaned.error();
  return text;
}

// An empty result means the page should be drawn again, while an error stops the request. A
// missing row, a row without a digest or a file that no longer fits is a miss; a database failure
// is an error.
std::expected<std::optional<PdfPageImage>, std::string> cache_lookup(StorageState& state, const CacheKey& key,
                                                                     const std::string& slot) {
  struct Registered {
    std::int64_t asset_file_pk;
    std::optional<std::string> sha256;
  };
  auto row = storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<std::optional<Registered>> {
    auto pk = pdf_project_pk_lookup(conn, key.project_id);
    if (!pk) return std::unexpected(pk.error());
    return conn.query_row(
        "SELECT f.asset_file_pk, a.sha256 FROM pdf_project_files f JOIN asset_files a ON a.asset_file_pk = f.asset_file_pk "
        "WHERE f.project_pk = ?1 AND f.role = ?2 AND f.page_index = ?3 AND f.variant_key = ?4 AND a.is_present = 1",
        [](const Row& r) -> StorageResult<Registered> {
          auto pk = r.get_i64(0);
          if (!pk) return std::unexpected(pk.error());
          auto sha = r.get_opt_text(1);
          if (!sha) return std::unexpected(sha.error());
          return Registered{*pk, *sha};
        },
        *pk, key.role, static_cast<std::int64_t>(key.page_index), key.variant);
  });
  if (!row) return std::unexpected(row.error().display());
  if (!*row || !(*row)->sha256) return std::nullopt;
  auto resolved = storage::asset_file_resolve_verified(state, (*row)->asset_file_pk);
  if (!resolved) {
    // A file changed or gone behind the store's back is rendered again, not an error.
    if (resolved.error().kind == StorageError::Kind::kIntegrity || resolved.error().kind == StorageError::Kind::kNotFound)
      return std::nullopt;
    return std::unexpected(resolved.error().display());
  }
  if (!*resolved) return std::nullopt;
  const std::string file = **resolved;
  std::error_code ec1, ec2;
  // Both directories are resolved before comparing, so different spellings of one place match. A
  // registered file outside this slot's directory is a miss, as is a directory that can't be
  // resolved.
  fs::path found_dir = fs::canonical(fs::path(file).parent_path(), ec1);
  fs::path slot_dir = fs::canonical(fs::path(slot).parent_path(), ec2);
  if (ec1 || ec2 || found_dir != slot_dir) return std::nullopt;
  auto expected_name = content_path(slot, ascii_lower(*(*row)->sha256));
  if (!expected_name) return std::unexpected(expected_name.error());
  const std::string name = fs::path(file).filename().string();
  // Two names are accepted: the plain slot name and the one carrying the digest. The digest is
  // lowered first, so one registered in capitals still matches a lower-case file name.
  if (name != fs::path(slot).filename().string() && name != fs::path(*expected_name).filename().string())
    return std::nullopt;
  auto now = identity_of(file);
  if (!now) return std::unexpected(now.error());
  if (!storage::sha256_text_equal(now->sha256, *(*row)->sha256)) return std::nullopt;
  // The size returned comes from the file's own header, not from the metadata saved with the link.
  auto size = png_header_size(file);
  if (!size) return std::nullopt;
  return PdfPageImage{utf8_lossy(file), size->first, size->second};
}

// Registers the asset, points the slot's link at it and queues the replaced file, all in one write
// transaction. The published file must lie under the data directory, because its path is stored
// relative to it.
std::expected<void, std::string> cache_register(StorageState& state, const CacheKey& key, const Publication& pub,
                                                const Json& meta) {
  auto data_dir = canonical_data_dir(state);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto managed = storage::path_strip_prefix(*data_dir, pub.final_path);
  if (!managed) return std::unexpected("PDF 缓存登记路径与最终文件不一致：" + pub.final_path);
  const std::int64_t now = unix_now_ms();
  auto done = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    storage::AssetRegistration reg;
    reg.kind = "pdf_cache";
    reg.byte_size = static_cast<std::int64_t>(pub.byte_size);
    reg.created_at_ms = now;
    reg.content_sha256 = pub.sha256;
    reg.media_type = "image/png";
    storage::AssetFileRegistration file;
    file.role = "pdf_cache";
    file.managed_path = *managed;
    file.sha256 = pub.sha256;
    file.byte_size = static_cast<std::int64_t>(pub.byte_size);
    file.modified_at_ms = now;
    reg.files.push_back(std::move(file));
    auto keys = storage::register_asset_by_sha256(conn, reg);
    if (!keys) return std::unexpected(keys.error());
    // Exactly one file was put in the registration, so the first key belongs to it.
    const std::int64_t asset_file_pk = keys->front();
    auto project_pk = pdf_project_pk_lookup(conn, key.project_id);
    if (!project_pk) return std::unexpected(project_pk.error());
    const std::int64_t page = static_cast<std::int64_t>(key.page_index);
    // Has to run before the upsert, which overwrites the link and with it the only record here of
    // the earlier file.
    auto earlier = conn.query_row(
        "SELECT asset_file_pk FROM pdf_project_files WHERE project_pk = ?1 AND role = ?2 AND page_index = ?3 "
        "AND variant_key = ?4",
        [](const Row& r) { return r.get_i64(0); }, *project_pk, key.role, page, key.variant);
    if (!earlier) return std::unexpected(earlier.error());
    if (auto r = pdf_project_file_upsert(conn, *project_pk, asset_file_pk, key.role, page, key.variant, meta); !r)
      return std::unexpected(r.error());
    // Queued after the upsert, when this link no longer points at the old file. If the link goes
    // from file 7 to file 9, file 7 is queued when nothing else refers to it; drawing the same
    // bytes again leaves the key equal and queues nothing.
    if (*earlier && **earlier != asset_file_pk) {
      if (auto q = storage::asset_gc_enqueue_if_unreferenced(conn, **earlier, now); !q) return std::unexpected(q.error());
    }
    return true;
  });
  if (!done) return std::unexpected(done.error().display());
  return {};
}

namespace {

// Uses the exact bits of the float, so 96.0 becomes "42c00000" and 144.0 becomes "43100000". No
// rounding can make two different resolutions share a slot. The buffer holds eight digits and the
// terminator.
std::string dpi_bits(float dpi) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<std::uint32_t>(dpi));
  return buf;
}

}  // namespace

// Index 7 gives "00007". Five is a minimum width: larger indexes print in full, and the ten digits
// of the largest 32-bit value still fit the buffer.
std::string padded_index(std::uint32_t index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", index);
  return buf;
}

Json page_image_json(const PdfPageImage& image) {
  return Json{{"path", image.path}, {"width", image.width}, {"height", image.height}};
}

std::expected<std::string, std::string> pdf_project_cache_dir(StorageState& state, const std::string& project_id) {
  auto dir = state.data_dir();
  if (!dir) return std::unexpected(std::string("当前存储没有磁盘数据目录"));
  // The id becomes a single directory name, so separators, colons, NUL and the dot names are
  // refused; they could lead to another directory or cut the path short. Only the shared root is
  // created here, and the project's own directory comes later in pdf_cache_slot.
  if (project_id.empty() || project_id == "." || project_id == ".." ||
      project_id.find_first_of("/\\:") != std::string::npos || project_id.find('\0') != std::string::npos)
    return std::unexpected(StorageError::not_found("PDF 项目", project_id).display());
  const std::string root = *dir + "/pdf_projects";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ec.message());
  return root + "/" + project_id;
}

std::expected<PdfPageImage, std::string> pdf_page_cache_get(StorageState& state, const std::string& project_id,
                                                             const PdfPageCacheSlot& slot, std::uint32_t page_index,
                                                             float dpi, DrawnPagePixels* drawn) {
  auto project_dir = pdf_project_cache_dir(state, project_id);
  if (!project_dir) return std::unexpected(project_dir.error());
  const std::string bits = dpi_bits(dpi);
  auto slot_path = pdf_cache_slot(*project_dir + "/" + slot.directory,
                                  std::string(slot.prefix) + "-" + padded_index(page_index) + "-" + bits + ".png");
  if (!slot_path) return std::unexpected(slot_path.error());
  // Two requests for the same page and resolution in this process take turns, so the second
  // normally finds the first one's image instead of drawing it again. The pointer is declared
  // before the guard and so outlives it.
  auto lock = slot_lock(*slot_path);
  std::lock_guard hold(*lock);

  // Runs before the lookup, so a page index out of range is refused even if an image for it is
  // still registered.
  auto project = project_with_page(state, project_id, page_index);
  if (!project) return std::unexpected(project.error());
  const CacheKey key{project_id, slot.role, page_index, "dpi_bits=" + bits};
  auto reused = cache_lookup(state, key, *slot_path);
  if (!reused) return std::unexpected(reused.error());
  if (*reused) return **reused;

  auto source = pdf_source_asset_check(state, *project);
  if (!source) return std::unexpected(source.error());
  auto doc = pdf_open_document(*source);
  if (!doc) return std::unexpected("打开 PDF 失败：" + doc.error());
  const bool thumbnail = std::string_view(slot.role) == kThumbnailSlot.role;
  // Raw pixels are kept only when the caller gave somewhere to put them and the image is not a
  // thumbnail. A thumbnail is also drawn with a side limit, where other images pass 0.
  const bool keep = drawn && !thumbnail;
  auto png = pdf_render_page_png(**doc, page_index, dpi, thumbnail ? kThumbnailMaxSide : 0, keep);
  // The document is released as soon as the page is drawn, so it is not held through the file and
  // database work that follows.
  doc->reset();
  if (!png) return std::unexpected(png.error());
  Json meta{{"dpi_bits", bits}, {"width", png->width}, {"height", png->height}};
  Publication pub;
  auto image = publish_and_register(state, key, *slot_path, png->bytes, png->width, png->height, meta,
                                    "发布后的 PDF 页面缓存尺寸校验失败：", &pub);
  // Pixels are stored under the published PNG's digest and size, and only once registration has
  // succeeded. This relies on bgr being filled only when keep was true, which is when drawn is not
  // null. A reused image returns earlier and adds no pixels.
  if (image && !png->bgr.empty()) drawn->put(pub.sha256, pub.byte_size, DrawnPixels{png->width, png->height, std::move(png->bgr)});
  return image;
}

std::expected<std::string, std::string> pdf_cache_slot(const std::string& directory, const std::string& file_name) {
  std::error_code ec;
  // The directory must exist first, because fs::canonical fails on a missing path.
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected("创建 PDF 缓存槽位目录失败（" + directory + "）：" + ec.message());
  fs::path real = fs::canonical(directory, ec);
  if (ec) return std::unexpected("解析 PDF 缓存槽位目录失败（" + directory + "）：" + ec.message());
  return (real / file_name).string();
}

std::expected<PdfProjectRow, std::string> project_with_page(StorageState& state, const std::string& project_id,
                                                            std::uint32_t page_index) {
  auto project = pdf_project_load(state, project_id);
  if (!project) return std::unexpected(project.error());
  // Pages count from zero: with a page_count of 10, index 9 is the last one accepted.
  if (page_index >= project->page_count)
    return std::unexpected("PDF 页码超出范围：page_index=" + std::to_string(page_index) +
                           ", page_count=" + std::to_string(project->page_count));
  return project;
}

std::expected<PdfPageImage, std::string> publish_and_register(StorageState& state, const CacheKey& key,
                                                              const std::string& slot, std::string_view bytes,
                                                              std::uint32_t width, std::uint32_t height, const Json& meta,
                                                              const char* size_failure, Publication* published) {
  auto pub = publish(slot, bytes, width, height);
  if (!pub) return std::unexpected(pub.error());
  // Handed out before the later checks, so the caller's copy is filled even when this function
  // goes on to fail. A filled publication is therefore no sign of success.
  if (published) *published = *pub;
  auto size = png_header_size(pub->final_path);
  // The header must agree with the size the caller gave before anything is registered, so a
  // mismatch leaves no row behind and only the new file has to be removed.
  if (!size || size->first != width || size->second != height)
    return std::unexpected(with_cleanup(state, *pub, size_failure + pub->final_path, "；"));
  if (auto registered = cache_register(state, key, *pub, meta); !registered)
    return std::unexpected(with_cleanup(state, *pub, registered.error(), "；同时清理失败的 PDF 缓存登记失败："));
  return PdfPageImage{utf8_lossy(pub->final_path), width, height};
}

// Keeps one link per project, role, page and variant. On a conflict the asset and the extra JSON
// are replaced outright, not merged, and the caller must deal with the file that was linked
// before.
StorageResult<void> pdf_project_file_upsert(Connection& conn, std::int64_t project_pk, std::int64_t asset_file_pk,
                                            const std::string& role, std::int64_t page_index,
                                            const std::string& variant_key, const Json& extra) {
  auto upsert = conn.execute(
      "INSERT INTO pdf_project_files\n(project_pk, asset_file_pk, role, page_index, variant_key,\nunknown_json)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "ON CONFLICT(project_pk, role, page_index, variant_key) DO UPDATE SET\n"
      "asset_file_pk = excluded.asset_file_pk,\nunknown_json = excluded.unknown_json",
      project_pk, asset_file_pk, role, page_index, variant_key, extra.dump());
  if (!upsert) return std::unexpected(upsert.error());
  return {};
}

}  // namespace tessmark::pdf_projects

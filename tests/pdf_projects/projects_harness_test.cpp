// PDF projects through the real harness: opening makes a project from a snapshot, pages
// and thumbnails render once and then come from the cache, the outline reads back as a
// tree, locked and damaged files answer their error kinds, and deletion hands the files
// nothing else uses to the asset collector.
#include <sys/stat.h>

#include <cctype>
#include <set>

#include "harness_fixture.h"

namespace tessmark::pdf_projects::test {
namespace {

// Identifies one written state of a file. A rewrite in place moves the modification time and a
// replacement by a new file normally changes the inode, so two equal stamps mean the file was left
// alone between them.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Reads the stamp with stat(). A failed stat marks the test as failed but does not stop it,
// because a fatal assertion cannot be used in a function that returns a value; the zeroed `st`
// then gives a zero stamp.
FileStamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Seconds are widened to nanoseconds in 64-bit arithmetic, so two writes within the same second
  // still give different times where the file system records them that finely.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}
// Counts the direct entries of a directory without descending. A directory that cannot be opened
// sets `ec` and counts as 0 instead of throwing.
std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class PdfProjects : public PdfHarness {};

TEST_F(PdfProjects, OpenMakesTheProjectFromASnapshotAndListsIt) {
  PdfSpec spec;
  // The blanks and the tab around the title are there to be trimmed: the replies below must give
  // "Quarterly Report" alone.
  spec.title = "  Quarterly Report \t";
  spec.pages = {{{"Alpha page one"}}, {{"Beta page two"}}, {{"Gamma page three"}}};
  const std::string path = make_pdf("report.pdf", spec);
  // Checks the fixture first: if the generated PDF had no readable text, a later failure would say
  // nothing about the application.
  ASSERT_NE(pdftotext(path).find("Beta page two"), std::string::npos);

  Json opened = ok("pdf_open", {{"path", path}});
  const std::string id = opened["project_id"];
  EXPECT_TRUE(id.starts_with("pdf_")) << id;
  // The whole object is compared, so a missing, renamed or additional field fails as well as a
  // wrong value.
  EXPECT_EQ(opened, (Json{{"project_id", id}, {"page_count", 3}, {"title", "Quarterly Report"}, {"has_bookmarks", false}}));
  // The project works on its snapshot: the user's file may go away.
  const std::string snapshot = text_value(
      "SELECT managed_path FROM asset_files WHERE asset_file_pk = (SELECT source_asset_file_pk FROM pdf_projects)");
  EXPECT_TRUE(snapshot.starts_with("assets/pdf_source/")) << snapshot;
  // The source file belongs to the project as a whole, so its row carries page_index -1 instead of
  // a zero-based page number.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role = 'source' AND page_index = -1"), 1);
  // Removed before the project is loaded, so the load below can succeed only from the snapshot.
  // `source_path` still reports the path the user chose, although nothing is there any more.
  fs::remove(path);

  Json loaded = ok("pdf_load_project", {{"projectId", id}});
  EXPECT_EQ(loaded, (Json{{"project_id", id}, {"page_count", 3}, {"source_path", path}, {"title", "Quarterly Report"},
                          {"source_warning", nullptr}}));
  // The braces fill PdfSpec in field order: one page with one line, an empty title, no outline. An
  // empty title must come back as null, not as an empty string.
  Json second = ok("pdf_open", {{"path", make_pdf("untitled.pdf", {{{{"one"}}}, "", {}})}});
  EXPECT_EQ(second["title"], nullptr);
  Json list = ok("pdf_list_projects", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["project_id"], second["project_id"]);  // newest first
  // `created_at` differs from run to run, so the expected object takes it from the reply itself;
  // the other fields are fixed.
  EXPECT_EQ(list[1], (Json{{"project_id", id}, {"title", "Quarterly Report"}, {"source_path", path}, {"page_count", 3},
                           {"created_at", list[1]["created_at"]}, {"done_count", 0}, {"storage_revision", 0}}));

  // A snapshot changed behind the store's back still loads, with a warning.
  {
    // Append mode keeps the original PDF bytes and adds eight more, so the file differs from what
    // was stored while its beginning stays intact.
    std::ofstream out(data_dir() + "/" + snapshot, std::ios::binary | std::ios::app);
    out << "tampered";
  }
  Json warned = ok("pdf_load_project", {{"projectId", id}});
  ASSERT_TRUE(warned["source_warning"].is_string());
  EXPECT_NE(warned["source_warning"].get<std::string>().find("已变化"), std::string::npos) << warned;
  // The id is looked up exactly as sent: a leading space makes it unknown, and the message repeats
  // the space.
  EXPECT_EQ(err("pdf_load_project", {{"projectId", " " + id}}), "未找到PDF 项目： " + id);
}

TEST_F(PdfProjects, PagesAndThumbnailsRenderOnceAndComeFromTheCacheAfter) {
  const std::string id = open_text_pdf(3)["project_id"];
  Json page = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}});
  const std::string png = page["path"];
  // The size is the A4 page in points scaled by dpi / 72 at the default 300 dpi: 595 * 300 / 72 =
  // 2479.17 gives 2479, and 842 * 300 / 72 = 3508.33 gives 3508.
  EXPECT_EQ(page["width"], 2479);
  EXPECT_EQ(page["height"], 3508);
  // The name holds the zero-based page in five digits and then the dpi as the hexadecimal bits of
  // a 32-bit float: 300.0 is 43960000. Only the start is compared, as a further part follows.
  EXPECT_TRUE(fs::path(png).filename().string().starts_with("page-00001-43960000-")) << png;
  // canonical() resolves symbolic links and needs an existing directory, so this also proves that
  // the pages directory was created.
  EXPECT_EQ(fs::path(png).parent_path(), fs::canonical(data_dir() + "/pdf_projects/" + id + "/pages"));
  // Taken before the repeated requests; comparing with it afterwards shows that the cached file
  // was not written again.
  const FileStamp first = stamp(png);

  // Without a dpi, with null and with 300: one file, never rendered again.
  for (const Json& dpi : {Json(nullptr), Json(300), Json(300.0)}) {
    EXPECT_EQ(ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}, {"dpi", dpi}}), page);
  }
  EXPECT_EQ(stamp(png), first);
  EXPECT_EQ(files_in(fs::path(png).parent_path()), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page'"), 1);
  // Compared as raw text, so the order of the keys matters too. The row keeps the dpi bits and the
  // pixel size next to the file.
  EXPECT_EQ(text_value("SELECT unknown_json FROM pdf_project_files WHERE role = 'rendered_page'"),
            R"({"dpi_bits":"43960000","width":2479,"height":3508})");

  // Another dpi is another variant with its own file and row: 150.0 has the bits 43160000, and the
  // count of rendered pages goes from 1 to 2.
  Json small = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}, {"dpi", 150}});
  EXPECT_TRUE(fs::path(small["path"].get<std::string>()).filename().string().starts_with("page-00001-43160000-"));
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page'"), 2);

  // Thumbnails use 50 dpi, whose float bits are 42480000. The height shows that sizes are rounded,
  // not cut off: 842 * 50 / 72 = 584.72 gives 585, while 595 * 50 / 72 = 413.19 gives 413.
  Json thumb = ok("pdf_thumbnail", {{"projectId", id}, {"pageIndex", 0}});
  EXPECT_EQ(thumb["width"], 413);
  EXPECT_EQ(thumb["height"], 585);
  EXPECT_TRUE(fs::path(thumb["path"].get<std::string>()).filename().string().starts_with("thumb-00000-42480000-"));
  const FileStamp thumb_stamp = stamp(thumb["path"]);
  EXPECT_EQ(ok("pdf_thumbnail", {{"projectId", id}, {"pageIndex", 0}}), thumb);
  EXPECT_EQ(stamp(thumb["path"]), thumb_stamp);

  // A cached file removed by hand is rendered again, still one registration.
  fs::remove(png);
  // The reply must equal the first one, path included, so the file name may not depend on when or
  // how often the page was rendered.
  EXPECT_EQ(ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}}), page);
  EXPECT_TRUE(fs::exists(png));
  // Narrowed to this page and dpi because the 150 dpi render has a row of its own. A second row
  // here would mean the new render was registered beside the old one instead of taking its place.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page' AND page_index = 1 "
                   "AND variant_key = 'dpi_bits=43960000'"),
            1);

  // Arguments that must be refused, with the start of the expected message; the argument errors go
  // on with details that are not compared.
  struct Refusal {
    Json args;
    std::string error_start;
  };
  // Page 3 is the first index outside a three-page file, since pages count from 0. The id ".."
  // must be answered as an unknown project. A dpi given as a string and a negative page fail
  // earlier, while the arguments are read, and so name the argument and the command.
  const Refusal refusals[] = {
      {{{"projectId", id}, {"pageIndex", 3}}, "PDF 页码超出范围：page_index=3, page_count=3"},
      {{{"projectId", ".."}, {"pageIndex", 0}}, "未找到PDF 项目：.."},
      {{{"projectId", id}, {"pageIndex", 0}, {"dpi", "300"}}, "invalid args `dpi` for command `pdf_render_page`"},
      {{{"projectId", id}, {"pageIndex", -1}}, "invalid args `pageIndex` for command `pdf_render_page`"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_TRUE(err("pdf_render_page", r.args).starts_with(r.error_start));
  }
  // With ".." used as a directory name, the pages directory would have landed directly in the data
  // directory; the refused call must not have created it.
  EXPECT_FALSE(fs::exists(data_dir() + "/pdf_projects/.."  "/pages"));
}

// Several requests for the same uncached page must end in one file, one project row and one asset
// row, whichever of them does the rendering.
TEST_F(PdfProjects, SimultaneousRendersOfOnePageMakeOneFile) {
  const std::string id = open_text_pdf(2)["project_id"];
  const Json args{{"projectId", id}, {"pageIndex", 1}, {"dpi", 120}};
  // All four requests are sent before the first reply is read, so they can overlap; sending and
  // waiting in turn would only test the cache. Ids 900 to 903 tie each reply to its request.
  for (int i = 0; i < 4; ++i) ipc.send_request({{"id", 900 + i}, {"cmd", "pdf_render_page"}, {"args", args}});
  std::set<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    Json reply = ipc.reply(900 + i);
    ASSERT_TRUE(reply.contains("ok")) << reply;
    // The set folds equal paths together, so a size of 1 after four replies means that all of them
    // named the same file.
    paths.insert(reply["ok"]["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 1u);
  // Counts what is really on disk: a duplicate or a temporary file left in the directory would
  // raise it above 1 even if the replies agree.
  EXPECT_EQ(files_in(fs::path(*paths.begin()).parent_path()), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page'"), 1);
  // The pattern leaves out the source snapshot, whose managed path starts with assets/pdf_source/,
  // so only the render is counted.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files WHERE managed_path LIKE 'pdf_projects/%'"), 1);
}

TEST_F(PdfProjects, BookmarksReadBackAsTheTreeInReadingOrder) {
  PdfSpec spec;
  spec.pages = {{{"one"}}, {{"two"}}, {{"three"}}, {{"four"}}};
  // The levels run 0, 1, 2, 1, 0. "Section 1.2" steps back from level 2 to 1 and so belongs under
  // "Chapter 1", not under "Detail"; the last item returns to the top and has a title outside
  // ASCII.
  spec.outline = {{"Chapter 1", 0, 0}, {"Section 1.1", 1, 1}, {"Detail", 1, 2}, {"Section 1.2", 2, 1},
                  {"第二章", 3, 0}};
  Json opened = ok("pdf_open", {{"path", make_pdf("book.pdf", spec)}});
  EXPECT_EQ(opened["has_bookmarks"], true);
  // The tree comes back as a flat list, each parent before its children, with the depth kept in
  // `level`. The array comparison checks the order as well.
  EXPECT_EQ(ok("pdf_get_bookmarks", {{"projectId", opened["project_id"]}}),
            (Json::array({Json{{"title", "Chapter 1"}, {"page_index", 0}, {"level", 0}},
                          Json{{"title", "Section 1.1"}, {"page_index", 1}, {"level", 1}},
                          Json{{"title", "Detail"}, {"page_index", 1}, {"level", 2}},
                          Json{{"title", "Section 1.2"}, {"page_index", 2}, {"level", 1}},
                          Json{{"title", "第二章"}, {"page_index", 3}, {"level", 0}}})));
  // A PDF without an outline answers an empty array, not an error.
  EXPECT_EQ(ok("pdf_get_bookmarks", {{"projectId", open_text_pdf(1, "flat.pdf")["project_id"]}}), Json::array());
}

// Pages whose PDF carries its own text are named with its length, and that text reads as the
// system's extractor reads it; a scanned page carries none.
TEST_F(PdfProjects, PagesCarryingTheirOwnTextAreNamedAndTheirTextRead) {
  PdfSpec spec;
  spec.pages = {{{"own text one", "second line"}}, {{"scanned words"}, /*scanned=*/true}, {{"own text three"}}};
  const std::string pdf = make_pdf("mixed.pdf", spec);
  const std::string project = ok("pdf_open", {{"path", pdf}})["project_id"];
  const Json layers = ok("pdf_get_text_layer_pages", {{"projectId", project}});
  // Only pages 0 and 2 have text of their own. The reply is an object keyed by the page index
  // written as a string, so the scanned page is missing from it instead of being listed with
  // length 0.
  ASSERT_EQ(layers.size(), 2u) << layers;
  EXPECT_FALSE(layers.contains("1")) << layers;
  for (int page : {0, 2}) {
    SCOPED_TRACE(page);
    const std::string own = ok("pdf_load_text_layer", {{"projectId", project}, {"pageIndex", page}});
    // pdftotext counts pages from 1 and the application from 0, hence page + 1 for both the first
    // and the last page: index 2 is read with -f 3 -l 3.
    std::string expected = run_tool("pdftotext -f " + std::to_string(page + 1) + " -l " + std::to_string(page + 1) + " " +
                                    quoted(pdf) + " - 2>/dev/null");
    // Drops trailing whitespace from both texts, including the form feed pdftotext puts after a
    // page, so only the words and the inner line breaks are compared. The cast is needed because
    // isspace() is undefined for negative char values.
    auto trimmed = [](std::string t) {
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())) != 0) t.pop_back();
      if (t.ends_with("\f")) t.pop_back();
      return t;
    };
    EXPECT_EQ(trimmed(own), trimmed(expected));
    EXPECT_NE(own.find("own text"), std::string::npos) << own;
    EXPECT_EQ(layers[std::to_string(page)]["char_count"], own.size());  // ASCII only
  }
  // A scanned page is a valid page without text and answers an empty string; only an index past
  // the end, such as 3 here, is an error.
  EXPECT_EQ(ok("pdf_load_text_layer", {{"projectId", project}, {"pageIndex", 1}}), "");
  EXPECT_EQ(err("pdf_load_text_layer", {{"projectId", project}, {"pageIndex", 3}}), "获取第 3 页失败：page index out of range");
  EXPECT_EQ(err("pdf_get_text_layer_pages", {{"projectId", "gone"}}), "未找到PDF 项目：gone");
}

TEST_F(PdfProjects, LockedAndDamagedFilesAnswerTheirErrorKindsAndLeaveNothing) {
  const std::string plain = make_pdf("plain.pdf", {{{{"secret text"}}}, "", {}});
  const std::string locked = home / "files/locked.pdf";
  ASSERT_TRUE(write_password_pdf(plain, locked));
  const std::string damaged = home / "files/damaged.pdf";
  {
    std::ofstream out(damaged, std::ios::binary);
    // The header makes the file look like a PDF, but it breaks off after one object, with no page
    // tree and no cross-reference table.
    out << "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >>\nthis is not the rest of a PDF";
  }
  // Both failures share the opening words of the message, so the error kind inside it is what
  // tells a locked file from a damaged one.
  const std::string locked_text = err("pdf_open", {{"path", locked}});
  EXPECT_TRUE(locked_text.starts_with("打开 PDF 失败：")) << locked_text;
  EXPECT_NE(locked_text.find("PasswordError"), std::string::npos) << locked_text;
  const std::string damaged_text = err("pdf_open", {{"path", damaged}});
  EXPECT_TRUE(damaged_text.starts_with("打开 PDF 失败：")) << damaged_text;
  EXPECT_NE(damaged_text.find("FormatError"), std::string::npos) << damaged_text;
  // A path that names no file fails in the snapshot step, before anything is stored.
  const std::string none = home / "files/none.pdf";
  EXPECT_NE(err("pdf_open", {{"path", none}}).find("资源快照源文件失败（" + none + "）："), std::string::npos);
  EXPECT_NE(err("pdf_open", {{"path", ""}}).find("资源快照源文件失败（）："), std::string::npos);
  // A number instead of a string is refused while the arguments are read, before any file is
  // touched.
  EXPECT_TRUE(err("pdf_open", {{"path", 7}}).starts_with("invalid args `path` for command `pdf_open`:"));

  // No project; both snapshots wait for the collector.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_projects"), 0);
  // The two rows are the locked and the damaged file, which were copied before opening them
  // failed. `plain` was never opened itself, and the missing and empty paths failed before a copy
  // existed.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue WHERE state = 'pending'"), 2);
}

TEST_F(PdfProjects, DeletionKeepsSharedFilesAndQueuesTheRest) {
  PdfSpec spec;
  spec.pages = {{{"shared content"}}};
  const std::string path = make_pdf("shared.pdf", spec);
  const std::string a = ok("pdf_open", {{"path", path}})["project_id"];
  const std::string b = ok("pdf_open", {{"path", path}})["project_id"];
  ASSERT_NE(a, b);
  // Opening one file twice makes two projects over a single source asset. This sharing is what the
  // deletions below depend on.
  EXPECT_EQ(scalar("SELECT count(DISTINCT source_asset_file_pk) FROM pdf_projects"), 1);
  // Gives project `a` a render and a page text that `b` does not have, so its deletion has rows
  // and a file of its own to clear away.
  ok("pdf_render_page", {{"projectId", a}, {"pageIndex", 0}, {"dpi", 72}});
  ok("pdf_set_page_text", {{"projectId", a}, {"pageIndex", 0}, {"text", "kept?"}, {"source", "edit"}});
  // Both keys are read now because the rows that lead to them disappear with the project.
  const std::int64_t source_pk = scalar("SELECT source_asset_file_pk FROM pdf_projects LIMIT 1");
  const std::int64_t render_pk = scalar("SELECT asset_file_pk FROM pdf_project_files WHERE role = 'rendered_page'");

  // The caller must pass the storage revision it last saw: the project is still at 0, even after
  // the render and the text edit, so 1 is refused and nothing is deleted. An id of blanks alone,
  // here a space and the ideographic space U+3000, is invalid instead of unknown.
  EXPECT_EQ(err("pdf_delete_project", {{"projectId", a}, {"storageRevision", 1}}), "PDF_PROJECT_STORAGE_CHANGED");
  EXPECT_EQ(err("pdf_delete_project", {{"projectId", " \u3000"}, {"storageRevision", 0}}), "PDF_PROJECT_INVALID_ID");
  EXPECT_TRUE(err("pdf_delete_project", {{"projectId", a}, {"storageRevision", -1}}).starts_with("invalid args"));
  EXPECT_EQ(ok("pdf_delete_project", {{"projectId", a}, {"storageRevision", 0}}), (Json{{"deleted", true}}));
  // Deleting a project that is already gone is no error; `deleted` says whether this call removed
  // anything.
  EXPECT_EQ(ok("pdf_delete_project", {{"projectId", a}, {"storageRevision", 0}}), (Json{{"deleted", false}}));

  // The rows went with the project; its own render is queued, the shared snapshot is not.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_pages"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_page_versions"), 0);
  // Source rows are left out of the count because project `b` still holds its own.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_project_files WHERE role <> 'source'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(render_pk) +
                   " AND state = 'pending'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(source_pk)), 0);

  // With `b` gone no project uses the snapshot any more, so the source that was absent from the
  // queue a moment ago must now be pending.
  EXPECT_EQ(ok("pdf_delete_project", {{"projectId", b}, {"storageRevision", 0}}), (Json{{"deleted", true}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(source_pk) +
                   " AND state = 'pending' AND eligible_at_ms > 0"),
            1);
  EXPECT_EQ(ok("pdf_list_projects", Json::object()), Json::array());
}

TEST_F(PdfProjects, AProjectOpenedFromItsOwnSnapshotFileKeepsThatFile) {
  open_text_pdf(1);
  // The first asset row is the snapshot made by the open above, as nothing else has been stored
  // yet.
  const std::string snapshot =
      data_dir() + "/" + text_value("SELECT managed_path FROM asset_files ORDER BY asset_file_pk LIMIT 1");
  // Opening the snapshot file itself gives a project whose selected source is the managed file.
  const std::string again = ok("pdf_open", {{"path", snapshot}})["project_id"];
  // Opening the managed file must reuse its asset row. With a second copy the deletions below
  // would concern two different files.
  ASSERT_EQ(scalar("SELECT count(DISTINCT source_asset_file_pk) FROM pdf_projects"), 1);
  const std::string first = text_value("SELECT id FROM pdf_projects WHERE id <> '" + again + "'");
  // The project whose selected source is the managed file goes last, so its deletion removes the
  // last user of the asset. In the test above that queued the snapshot; here the file is retained
  // with a reason and the queue stays empty.
  ok("pdf_delete_project", {{"projectId", first}, {"storageRevision", 0}});
  ok("pdf_delete_project", {{"projectId", again}, {"storageRevision", 0}});
  EXPECT_EQ(text_value("SELECT retained_reason FROM asset_files LIMIT 1"),
            "PDF project deletion preserves the selected original source");
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue"), 0);
}

// Reads the whole file unchanged: the stream buffer iterator does not skip whitespace as formatted
// input would. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PdfProjects, PreprocessedPagesAreMadeOncePerSwitchSet) {
  const std::string id = open_text_pdf(2)["project_id"];
  // Returns the whole reply, not just its result, so the same helper serves the calls that succeed
  // ("ok") and those that are refused ("err").
  auto preprocess = [&](const Json& options) { return call("pdf_preprocess_page", {{"projectId", id}, {"pageIndex", 1}, {"options", options}}); };
  const Json none{{"grayscale", false}, {"binarize", false}, {"adaptive_threshold", false}, {"denoise", false}, {"contrast", false}};
  Json copy = preprocess(none)["ok"];
  ASSERT_TRUE(copy.is_object());
  // The name spells out each switch with its value, in the order grayscale, binarize, adaptive
  // threshold, denoise, contrast.
  EXPECT_TRUE(fs::path(copy["path"].get<std::string>()).filename().string().starts_with("page-00001-g0-b0-a0-d0-c0-"));
  // With every switch off the file is the 300 dpi page itself, byte for byte.
  Json page = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}});
  EXPECT_EQ(file_bytes(copy["path"]), file_bytes(page["path"]));
  EXPECT_EQ(copy["width"], page["width"]);

  // Only `denoise` is on, and the keys come in a different order than in `none`: the fields are
  // matched by name, so the order must not matter.
  Json object_form = preprocess({{"contrast", false}, {"denoise", true}, {"adaptive_threshold", false}, {"binarize", false},
                                 {"grayscale", false}})["ok"];
  const std::string gray = file_bytes(object_form["path"]);
  // Guards the access to byte 25 below, and also catches a file that could not be read.
  ASSERT_GT(gray.size(), 26u);
  // In a PNG the signature takes 8 bytes and the header chunk's length and type another 8; width
  // and height fill bytes 16 to 23, the bit depth is byte 24 and the colour type byte 25, where 0
  // means grayscale.
  EXPECT_EQ(gray[25], 0) << "an 8-bit gray PNG even though grayscale itself is off";
  EXPECT_EQ(object_form["height"], 3508);
  const FileStamp made = stamp(object_form["path"]);
  // The options may also be an array in the fixed switch order, where the fourth place is
  // `denoise`. The same set in either form must lead to the same file, and the stamp shows it was
  // not made again.
  EXPECT_EQ(preprocess(Json::array({false, false, false, true, false}))["ok"], object_form);
  EXPECT_EQ(stamp(object_form["path"]), made);
  Json both = preprocess(Json::array({true, true, true, false, true}))["ok"];
  EXPECT_NE(both["path"], object_form["path"]);
  // Four successful calls leave three rows, since the object and the array form share one. The
  // inner query sorts by key so that the variants are joined in the order they were made.
  EXPECT_EQ(text_value("SELECT group_concat(variant_key, '|') FROM (SELECT variant_key FROM pdf_project_files "
                       "WHERE role = 'preprocessed' ORDER BY project_file_pk)"),
            "grayscale=0;binarize=0;adaptive_threshold=0;denoise=0;contrast=0|"
            "grayscale=0;binarize=0;adaptive_threshold=0;denoise=1;contrast=0|"
            "grayscale=1;binarize=1;adaptive_threshold=1;denoise=0;contrast=1");

  struct Refusal {
    Json options;
    std::string text;
  };
  // An array that is too short, one that is too long, an object lacking a field, and a value that
  // is neither: each has its own message, and here the full text is compared.
  const Refusal refusals[] = {
      {Json::array({true, false, false, true}), "invalid length 4, expected struct PreprocessOptions with 5 elements"},
      {Json::array({true, false, false, true, false, true}), "invalid length 6, expected fewer elements in array"},
      {{{"grayscale", true}, {"binarize", false}, {"adaptive_threshold", false}, {"denoise", false}}, "missing field `contrast`"},
      {Json(3), "invalid type: integer `3`, expected struct PreprocessOptions"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.options.dump());
    Json reply = preprocess(r.options);
    ASSERT_TRUE(reply.contains("err")) << reply;
    EXPECT_EQ(reply["err"], "invalid args `options` for command `pdf_preprocess_page`: " + r.text);
  }
  EXPECT_EQ(err("pdf_preprocess_page", {{"projectId", id}, {"pageIndex", 2}, {"options", none}}),
            "PDF 页码超出范围：page_index=2, page_count=2");
}

TEST_F(PdfProjects, AThreeHundredPageFileOpensAndRendersAnyPage) {
  Json opened = open_text_pdf(300, "long.pdf");
  ASSERT_EQ(opened["page_count"], 300);
  const std::string id = opened["project_id"];
  // The first, a middle and the last page, so an error in reaching pages deep in a long file would
  // show.
  for (int page : {0, 150, 299}) {
    SCOPED_TRACE(page);
    Json image = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", page}, {"dpi", 96}});
    // At 96 dpi 595 * 96 / 72 = 793.33 gives 793, and 842 * 96 / 72 = 1122.67 is rounded up to
    // 1123.
    EXPECT_EQ(image["width"], 793);
    EXPECT_EQ(image["height"], 1123);
    EXPECT_TRUE(ok("pdf_thumbnail", {{"projectId", id}, {"pageIndex", page}}).is_object());
  }
  // Index 300 is one past the last page, 299; thumbnails refuse it with the same message as full
  // renders.
  EXPECT_EQ(err("pdf_thumbnail", {{"projectId", id}, {"pageIndex", 300}}),
            "PDF 页码超出范围：page_index=300, page_count=300");
}

}  // namespace
}  // namespace tessmark::pdf_projects::test

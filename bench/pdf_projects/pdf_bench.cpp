// The PDF workspace's hot paths through the real commands (tessmark-ipc): the first render
// of page 150 of a 300-page PDF at screen size, the same page again from the cache, and the
// local OCR of one scanned A4 page rendered from a project; the searchable export of a
// 100-page project, per page and by its size against the source PDF's; and the searchable
// export of a 300-page scanned project with the harness's peak memory while it runs; a
// 20-page 300 dpi scan's searchable export (time, size), and a scanned page's render and
// recognition against a screen page of the same pixels, and a page recognised as the
// pixels its render kept against its file decoded; a scan's whole way end to end (open,
// render, recognise, save, searchable export) against tesseract's on the same file; and the
// scan's pages recognised by several engines at once against one.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "testing/ipc_session.h"
#include "../../tests/pdf_projects/pdf_fixtures.h"
#include "../../tests/pdf_projects/scan_pdf.h"
#include "testing/text_render.h"
#include "testing/temp_dir.h"
#include "text_error.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::TempDir;
namespace pt = pdf_projects::testing;

struct Session {
  TempDir home;
  IpcSession ipc{home.path(), {}, IpcSession::XdgDirs::kInherited};
  int id = 0;
  Json call(const std::string& cmd, const Json& args, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    Json reply = ipc.request({{"id", ++id}, {"cmd", cmd}, {"args", args}}, timeout);
    if (!reply.contains("ok")) throw std::runtime_error(cmd + ": " + reply.dump());
    return reply["ok"];
  }
  std::string open(const pt::PdfSpec& spec) {
    const std::string path = home / "bench.pdf";
    pt::write_pdf(path, spec);
    return call("pdf_open", {{"path", path}})["project_id"];
  }
};

pt::PdfSpec long_document() {
  pt::PdfSpec spec;
  for (int p = 0; p < 300; ++p) {
    pt::PdfPageSpec page;
    for (int l = 0; l < 30; ++l) page.lines.push_back("Page " + std::to_string(p) + " line " + std::to_string(l) + " of the long report");
    spec.pages.push_back(std::move(page));
  }
  return spec;
}

// Each iteration asks for a resolution not asked before, so nothing comes from the cache.
void BM_FirstRenderOfPage150(benchmark::State& state) {
  Session s;
  const std::string project = s.open(long_document());
  double dpi = 110.0;
  for (auto _ : state) {
    dpi += 0.01;
    benchmark::DoNotOptimize(s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 150}, {"dpi", dpi}}));
  }
}
BENCHMARK(BM_FirstRenderOfPage150)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CachedRenderOfPage150(benchmark::State& state) {
  Session s;
  const std::string project = s.open(long_document());
  const Json args{{"projectId", project}, {"pageIndex", 150}, {"dpi", 110}};
  s.call("pdf_render_page", args);
  for (auto _ : state) benchmark::DoNotOptimize(s.call("pdf_render_page", args));
}
BENCHMARK(BM_CachedRenderOfPage150)->Unit(benchmark::kMillisecond);

void BM_LocalOcrOfScannedA4Page(benchmark::State& state) {
  Session s;
  pt::PdfPageSpec scanned{{}, true};
  for (int l = 0; l < 6; ++l) scanned.lines.push_back("Invoice line " + std::to_string(l) + " total 1234.56 EUR");
  const std::string project = s.open({{scanned}, "", {}});
  const std::string png = s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 0}, {"dpi", 200}})["path"];
  s.call("initialize_local_ocr", Json::object());
  int request = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.call("recognize_local_ocr_file",
                                    {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}}));
  }
}
BENCHMARK(BM_LocalOcrOfScannedA4Page)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first render of a scanned A4 page at the given dpi: 300 (the default resolution) against
// 205, at which its longer side is the 2,400 pixels local OCR scales every page down to.
void BM_FirstRenderOfScannedA4Page(benchmark::State& state) {
  Session s;
  pt::PdfPageSpec scanned{{}, true};
  for (int l = 0; l < 30; ++l) scanned.lines.push_back("Line " + std::to_string(l) + ": payment due within 30 days");
  const std::string project = s.open({{scanned}, "", {}});
  double dpi = static_cast<double>(state.range(0));
  for (auto _ : state) {
    dpi += 0.01;
    benchmark::DoNotOptimize(s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 0}, {"dpi", dpi}}));
  }
}
BENCHMARK(BM_FirstRenderOfScannedA4Page)->Arg(300)->Arg(205)->Unit(benchmark::kMillisecond)->Iterations(5);

// Local OCR of that page's image rendered at 300 and at 205 dpi (same text, same lines).
void BM_LocalOcrOfScannedA4PageAtDpi(benchmark::State& state) {
  Session s;
  pt::PdfPageSpec scanned{{}, true};
  for (int l = 0; l < 30; ++l) scanned.lines.push_back("Line " + std::to_string(l) + ": payment due within 30 days");
  const std::string project = s.open({{scanned}, "", {}});
  const std::string png =
      s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 0}, {"dpi", static_cast<double>(state.range(0))}})["path"];
  s.call("initialize_local_ocr", Json::object());
  int request = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.call("recognize_local_ocr_file",
                                    {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}}));
  }
}
BENCHMARK(BM_LocalOcrOfScannedA4PageAtDpi)->Arg(300)->Arg(205)->Unit(benchmark::kMillisecond)->Iterations(3);

// A batch over scanned pages at the default 300 dpi, per page: render, then recognise, one
// page after another (arg 0), or with the next page's render already under way while the
// current page is recognised (arg 1). Every iteration asks for a resolution not asked before.
void BM_ScannedPagesRenderAndRecognise(benchmark::State& state) {
  Session s;
  constexpr int kPages = 4;
  pt::PdfSpec spec{{}, "", {}};
  for (int p = 0; p < kPages; ++p) {
    pt::PdfPageSpec scanned{{}, true};
    for (int l = 0; l < 30; ++l) {
      scanned.lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l) + ": payment due within 30 days");
    }
    spec.pages.push_back(scanned);
  }
  const std::string project = s.open(spec);
  s.call("initialize_local_ocr", Json::object());
  const bool overlapped = state.range(0) == 1;
  double dpi = 300.0;
  int request = 0;
  auto render_args = [&](int page) { return Json{{"projectId", project}, {"pageIndex", page}, {"dpi", dpi}}; };
  auto recognise = [&](const std::string& png) {
    s.call("recognize_local_ocr_file", {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}});
  };
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    dpi += 0.01;
    if (!overlapped) {
      for (int p = 0; p < kPages; ++p) recognise(s.call("pdf_render_page", render_args(p))["path"]);
      continue;
    }
    std::string png = s.call("pdf_render_page", render_args(0))["path"];
    for (int p = 0; p < kPages; ++p) {
      const int ahead = ++s.id;
      if (p + 1 < kPages) s.ipc.send_request({{"id", ahead}, {"cmd", "pdf_render_page"}, {"args", render_args(p + 1)}});
      recognise(png);
      if (p + 1 < kPages) png = s.ipc.reply(ahead, std::chrono::seconds(60))["ok"]["path"];
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  state.counters["ms_per_page"] = ms / (kPages * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ScannedPagesRenderAndRecognise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A project of the long document's first `pages` pages, each recognised (and scanned, if so
// asked): what the export benches start from.
std::string recognised_project(Session& s, int pages, bool scanned) {
  pt::PdfSpec spec = long_document();
  spec.pages.resize(static_cast<std::size_t>(pages));
  if (scanned) {
    for (auto& page : spec.pages) {
      page.lines.resize(8);
      page.scanned = true;
    }
  }
  const std::string project = s.open(spec);
  for (int p = 0; p < pages; ++p)
    s.call("pdf_save_page_text", {{"projectId", project}, {"pageIndex", p}, {"status", "done"},
                                  {"text", "第 " + std::to_string(p) + " 页 recognised text 中文识别结果\nsecond line of the page"}});
  return project;
}

// A 100-page project with every page recognised, exported as a searchable PDF at 200 dpi.
// The first export renders every page image; the cached one finds them in the page cache.
// A scanned source holds page pictures already, so the export's size is compared with that too.
void searchable_export(benchmark::State& state, bool cached, bool scanned = false) {
  Session s;
  const std::string project = recognised_project(s, 100, scanned);
  const std::string out = s.home / "out.pdf";
  double dpi = 200.0;
  int request = 0;
  auto run = [&] {
    s.call("pdf_export", {{"requestId", "bench-" + std::to_string(++request)},
                          {"projectId", project},
                          {"onProgress", "p"},
                          {"options", {{"format", "pdf_searchable"}, {"out_path", out}, {"range", "all"},
                                       {"page_number", "visible"}, {"bookmarks", true}, {"image_dpi", dpi}}}});
  };
  if (cached) run();
  for (auto _ : state) {
    if (!cached) dpi += 0.01;  // a resolution not rendered before
    run();
  }
  state.counters["s_per_page"] = benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["size_vs_source"] = static_cast<double>(std::filesystem::file_size(out)) /
                                     static_cast<double>(std::filesystem::file_size(s.home / "bench.pdf"));
  state.counters["output_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
}
void BM_SearchableExport100PagesRendering(benchmark::State& state) { searchable_export(state, false); }
void BM_SearchableExport100PagesCached(benchmark::State& state) { searchable_export(state, true); }
BENCHMARK(BM_SearchableExport100PagesRendering)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
void BM_SearchableExport100ScannedPagesCached(benchmark::State& state) { searchable_export(state, true, true); }
BENCHMARK(BM_SearchableExport100PagesCached)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SearchableExport100ScannedPagesCached)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The printed lines of page `p` of a report: 42 lines of plain sentences.
std::vector<std::string> report_lines(int p) {
  static const char* kWords[] = {"the", "quarterly", "invoice", "for", "services", "rendered", "payment", "is",
                                 "due", "within", "thirty", "days", "of", "receipt", "please", "contact", "our",
                                 "office", "with", "any", "questions", "about", "this", "statement", "total"};
  std::vector<std::string> lines;
  unsigned state = static_cast<unsigned>(p) * 7919u + 17u;
  for (int l = 0; l < 42; ++l) {
    std::string line = std::to_string(p + 1) + "." + std::to_string(l + 1);
    for (int w = 0; w < 9; ++w) {
      state = state * 1103515245u + 12345u;
      line += std::string(" ") + kWords[(state >> 16) % 25];
    }
    lines.push_back(line);
  }
  return lines;
}

// A 20-page 300 dpi grey scan (one full-page JPEG a page, as scanners write it), each page
// recognised (its printed lines saved as its text), exported as a searchable PDF at the
// given dpi, first from the source (the pages rendered at that dpi for the first time),
// then again from the page cache. Sizes against the source and per page.
void BM_SearchableExportOf20PageScan(benchmark::State& state) {
  Session s;
  pt::ScanSpec scan;
  for (int p = 0; p < 20; ++p) scan.pages.push_back(report_lines(p));
  const std::string source = s.home / "bench.pdf";
  pt::write_scan_pdf(source, scan);
  const std::string project = s.call("pdf_open", {{"path", source}})["project_id"];
  for (int p = 0; p < 20; ++p) {
    std::string text;
    for (const std::string& line : scan.pages[static_cast<std::size_t>(p)]) text += line + "\n";
    s.call("pdf_save_page_text", {{"projectId", project}, {"pageIndex", p}, {"status", "done"}, {"text", text}});
  }
  const std::string out = s.home / "out.pdf";
  double dpi = static_cast<double>(state.range(0));
  int request = 0;
  auto run = [&] {
    const auto started = std::chrono::steady_clock::now();
    s.call("pdf_export", {{"requestId", "bench-" + std::to_string(++request)},
                          {"projectId", project},
                          {"onProgress", "p"},
                          {"options", {{"format", "pdf_searchable"}, {"out_path", out}, {"range", "all"},
                                       {"page_number", "none"}, {"bookmarks", false}, {"image_dpi", dpi}}}},
           std::chrono::seconds(600));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  double first = 0, cached = 0;
  for (auto _ : state) {
    dpi += 0.001;  // rendered afresh: a resolution not asked before, the same pixel size
    first += run();
    cached += run();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_s"] = first / n;
  state.counters["cached_s"] = cached / n;
  state.counters["first_ms_per_page"] = first / n / 20 * 1000;
  state.counters["output_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
  state.counters["source_MiB"] = static_cast<double>(std::filesystem::file_size(source)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SearchableExportOf20PageScan)->Arg(200)->Arg(300)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Word and character error of the 20-page scan's recognition, each page rendered at 300 dpi
// as a batch asks for it, beside the tesseract command on the same page images (when
// installed); words run together count the spaces lost. Errors are edit distances over the
// page's words (or characters) divided by the reference's. PDF_BENCH_KEEP_PAGES=DIR keeps
// each page's image and text there.
void BM_WordErrorOf20PageScan(benchmark::State& state) {
  Session s;
  pt::ScanSpec scan;
  for (int p = 0; p < 20; ++p) scan.pages.push_back(report_lines(p));
  const std::string source = s.home / "bench.pdf";
  pt::write_scan_pdf(source, scan);
  const std::string project = s.call("pdf_open", {{"path", source}})["project_id"];
  s.call("initialize_local_ocr", Json::object());
  const bool peer = std::system("tesseract --version >/dev/null 2>&1") == 0;
  struct Tally {
    std::size_t words = 0, word_errors = 0, chars = 0, char_errors = 0, merged = 0;
    double ms = 0;
    void add(const std::string& ref, const std::string& hyp, double took_ms) {
      const auto r = bench::words_of(ref), h = bench::words_of(hyp);
      words += r.size();
      word_errors += bench::edit_distance(r, h);
      merged += bench::run_together(r, h);
      // Line breaks and runs of spaces count as one space on both sides.
      std::string rs, hs;
      for (const auto& w : r) rs += (rs.empty() ? "" : " ") + w;
      for (const auto& w : h) hs += (hs.empty() ? "" : " ") + w;
      chars += rs.size();
      char_errors += bench::edit_distance(rs, hs);
      ms += took_ms;
    }
  } ours, theirs;
  int request = 0;
  double dpi = 300.0;
  for (auto _ : state) {
    dpi += 0.001;
    for (int p = 0; p < 20; ++p) {
      std::string ref;
      for (const std::string& line : scan.pages[static_cast<std::size_t>(p)]) ref += line + "\n";
      const std::string png = s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", p}, {"dpi", dpi}})["path"];
      auto started = std::chrono::steady_clock::now();
      const Json answer = s.call("recognize_local_ocr_file",
                                 {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}});
      ours.add(ref, answer["text"], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      if (const char* keep = std::getenv("PDF_BENCH_KEEP_PAGES")) {  // for ocr_word_accuracy_bench's scan set
        const std::string name = std::string(keep) + "/scan-" + std::to_string(100 + p).substr(1);
        std::filesystem::copy_file(png, name + ".png", std::filesystem::copy_options::overwrite_existing);
        std::ofstream(name + ".txt") << ref;
      }
      if (!peer) continue;
      started = std::chrono::steady_clock::now();
      std::string other;
      if (std::FILE* out = ::popen(("tesseract '" + png + "' - -l eng 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, out)) > 0;) other.append(buf, got);
        ::pclose(out);
      }
      theirs.add(ref, other, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  }
  auto report = [&](const char* who, const Tally& t) {
    state.counters[std::string(who) + "_word_error"] = static_cast<double>(t.word_errors) / static_cast<double>(t.words);
    state.counters[std::string(who) + "_char_error"] = static_cast<double>(t.char_errors) / static_cast<double>(t.chars);
    state.counters[std::string(who) + "_run_together"] = static_cast<double>(t.merged);
    state.counters[std::string(who) + "_ms_per_page"] = t.ms / (20.0 * static_cast<double>(state.iterations()));
  };
  report("ours", ours);
  if (peer) report("tesseract", theirs);
}
BENCHMARK(BM_WordErrorOf20PageScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A scanned page against a screen page of the same pixels: the scan (one 300 dpi grey JPEG
// of 42 printed lines) rendered at 300 dpi as a batch asks for it, then recognised (arg 0);
// the same lines drawn straight into a PNG of the same pixel size and recognised (arg 1);
// both in turn, iteration by iteration, so that a loaded machine weighs on them alike
// (arg 2: scan_* and screen_* counters).
void BM_ScannedAgainstScreenPageOfSamePixels(benchmark::State& state) {
  Session s;
  pt::ScanSpec scan;
  scan.pages.push_back(report_lines(0));
  const std::string source = s.home / "bench.pdf";
  pt::write_scan_pdf(source, scan);
  const std::string project = s.call("pdf_open", {{"path", source}})["project_id"];
  const bool scanned = state.range(0) != 1, screen = state.range(0) != 0;
  std::string screen_png = s.home / "screen.png";
  if (screen) {
    ocr_engine::testing::TextImage page{2480, 3508, {}};
    double y = 300;
    for (const std::string& line : scan.pages[0]) {
      page.lines.push_back({line, 300, y, 45.8});
      y += 70.8;
    }
    const auto png = ocr_engine::testing::render_png(page);
    std::ofstream(screen_png, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                     static_cast<std::streamsize>(png.size()));
  }
  s.call("initialize_local_ocr", Json::object());
  double dpi = 300.0;
  int request = 0;
  struct Times {
    double render_ms = 0, recognise_ms = 0;
  } scan_times, screen_times;
  auto page = [&](bool from_scan, Times& times) {
    auto started = std::chrono::steady_clock::now();
    std::string png = screen_png;
    if (from_scan) {
      dpi += 0.001;
      png = s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 0}, {"dpi", dpi}})["path"];
    }
    auto rendered = std::chrono::steady_clock::now();
    if (const char* keep = std::getenv("PDF_BENCH_KEEP_PAGES")) {
      std::filesystem::copy_file(png, std::string(keep) + (from_scan ? "/scanned.png" : "/screen.png"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    benchmark::DoNotOptimize(s.call("recognize_local_ocr_file",
                                    {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}}));
    auto done = std::chrono::steady_clock::now();
    times.render_ms += std::chrono::duration<double, std::milli>(rendered - started).count();
    times.recognise_ms += std::chrono::duration<double, std::milli>(done - rendered).count();
  };
  for (auto _ : state) {
    if (scanned) page(true, scan_times);
    if (screen) page(false, screen_times);
  }
  const double n = static_cast<double>(state.iterations());
  auto report = [&](const std::string& prefix, const Times& t) {
    state.counters[prefix + "render_ms"] = t.render_ms / n;
    state.counters[prefix + "recognise_ms"] = t.recognise_ms / n;
    state.counters[prefix + "page_ms"] = (t.render_ms + t.recognise_ms) / n;
  };
  if (scanned != screen) {
    report("", scanned ? scan_times : screen_times);
  } else {
    report("scan_", scan_times);
    report("screen_", screen_times);
  }
}
BENCHMARK(BM_ScannedAgainstScreenPageOfSamePixels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScannedAgainstScreenPageOfSamePixels)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// A scanned page just rendered at 300 dpi, recognised twice in a row: first as the pixels
// the render kept (no PNG decode), then, those taken, from its file decoded; the two in
// turn, iteration by iteration, so that load weighs on both alike.
void BM_DrawnPageAgainstItsFileDecoded(benchmark::State& state) {
  Session s;
  pt::ScanSpec scan;
  scan.pages.push_back(report_lines(0));
  const std::string source = s.home / "bench.pdf";
  pt::write_scan_pdf(source, scan);
  const std::string project = s.call("pdf_open", {{"path", source}})["project_id"];
  s.call("initialize_local_ocr", Json::object());
  double dpi = 300.0, drawn_ms = 0, decoded_ms = 0;
  int request = 0;
  auto recognise = [&](const std::string& png) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.call("recognize_local_ocr_file",
                                    {{"request", {{"path", png}, {"requestId", "bench-" + std::to_string(++request)}}}}));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  for (auto _ : state) {
    dpi += 0.001;
    const std::string png = s.call("pdf_render_page", {{"projectId", project}, {"pageIndex", 0}, {"dpi", dpi}})["path"];
    drawn_ms += recognise(png);
    decoded_ms += recognise(png);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["drawn_recognise_ms"] = drawn_ms / n;
  state.counters["decoded_recognise_ms"] = decoded_ms / n;
}
BENCHMARK(BM_DrawnPageAgainstItsFileDecoded)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// Output of a shell command (its standard output only).
std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, got);
    ::pclose(pipe);
  }
  return out;
}

// Word error of a text against the reference lines.
double word_error(const std::string& text, const std::string& reference) {
  const auto ref = bench::words_of(reference), hyp = bench::words_of(text);
  return static_cast<double>(bench::edit_distance(ref, hyp)) / static_cast<double>(ref.size());
}

// Word error of a PDF's text (as pdftotext reads it) against the reference lines.
double pdf_word_error(const std::string& pdf, const std::string& reference) {
  return word_error(command_output("pdftotext -q '" + pdf + "' -"), reference);
}

// A scan's whole way, per page, end to end: the `pages`-page 300 dpi grey scan opened as a
// project, every page rendered at the default 300 dpi, recognised and its text saved as the
// workspace's batch does it (the next page rendered while the current one is recognised),
// then exported as a searchable PDF at the export's default 200 dpi; the local engine's
// start (its models loaded) is counted apart. Beside it, on the same file, tesseract's way:
// each page rendered at 300 dpi by pdftoppm (as plain pixels: its PNG writer alone takes
// seconds a page) and made a searchable PDF page by tesseract (as
// many pages at once as this process has processors, one thread each), the pages joined by
// qpdf. Both outputs are read back by pdftotext for their word error.
void BM_EndToEndOfScanAgainstTesseract(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  Session s;
  pt::ScanSpec scan;
  std::string reference;
  for (int p = 0; p < pages; ++p) {
    scan.pages.push_back(report_lines(p));
    for (const std::string& line : scan.pages.back()) reference += line + "\n";
  }
  const std::string source = s.home / "scan.pdf";
  pt::write_scan_pdf(source, scan);
  const std::string out = s.home / "out.pdf";
  const bool peer = std::system("tesseract --version >/dev/null 2>&1 && pdftoppm -v >/dev/null 2>&1 && qpdf --version >/dev/null 2>&1") == 0;
  cpu_set_t cpus;
  const int jobs = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  double init_s = 0, render_s = 0, recognise_s = 0, engine_s = 0, save_s = 0, export_s = 0, ours_s = 0, theirs_s = 0;
  int round = 0;
  std::string stored;  // the texts the last round saved, to tell the recogniser's errors from the export's
  for (auto _ : state) {
    ++round;
    const auto started = Clock::now();
    // A copy under a new name each round: a fresh project, nothing in its page cache.
    const std::string copy = s.home / ("scan-" + std::to_string(round) + ".pdf");
    std::filesystem::copy_file(source, copy);
    const std::string project = s.call("pdf_open", {{"path", copy}})["project_id"];
    auto t = Clock::now();
    s.call("initialize_local_ocr", Json::object());
    init_s += since(t);
    auto render_args = [&](int page) { return Json{{"projectId", project}, {"pageIndex", page}, {"dpi", 300}}; };
    int ahead = 0;
    stored.clear();
    for (int p = 0; p < pages; ++p) {
      t = Clock::now();
      if (ahead) s.ipc.reply(ahead, std::chrono::seconds(120));
      const Json rendered = s.call("pdf_render_page", render_args(p));
      const std::string png = rendered["path"];
      ahead = 0;
      if (p + 1 < pages) {
        ahead = ++s.id;
        s.ipc.send_request({{"id", ahead}, {"cmd", "pdf_render_page"}, {"args", render_args(p + 1)}});
      }
      render_s += since(t);
      t = Clock::now();
      const Json answer = s.call("recognize_local_ocr_file",
                                 {{"request", {{"path", png}, {"requestId", "e2e-" + std::to_string(p)}}}},
                                 std::chrono::seconds(120));
      recognise_s += since(t);
      stored += answer["text"].get<std::string>() + "\n";
      engine_s += answer["elapsed_ms"].get<double>() / 1000.0;
      t = Clock::now();
      // Each box's text at its place, as the workspace saves a recognised page.
      Json layout{{"width", rendered["width"]}, {"height", rendered["height"]}, {"lines", Json::array()}};
      for (const Json& block : answer.value("blocks", Json::array())) {
        float l = 1e9f, t0 = 1e9f, r = -1e9f, b = -1e9f;
        for (const Json& pt : block["quad"]) {
          l = std::min(l, pt[0].get<float>()), r = std::max(r, pt[0].get<float>());
          t0 = std::min(t0, pt[1].get<float>()), b = std::max(b, pt[1].get<float>());
        }
        if (r > l && b > t0) layout["lines"].push_back({{"text", block["text"]}, {"box", {l, t0, r, b}}});
      }
      s.call("pdf_save_page_text", {{"projectId", project}, {"pageIndex", p}, {"status", "done"},
                                    {"text", answer["text"]}, {"layout", layout}});
      save_s += since(t);
    }
    t = Clock::now();
    s.call("pdf_export", {{"requestId", "e2e-export-" + std::to_string(round)},
                          {"projectId", project},
                          {"onProgress", "p"},
                          {"options", {{"format", "pdf_searchable"}, {"out_path", out}, {"range", "all"},
                                       {"page_number", "none"}, {"bookmarks", false}, {"image_dpi", 200}}}},
           std::chrono::seconds(900));
    export_s += since(t);
    ours_s += since(started);
    if (!peer) continue;
    const std::string dir = s.home / ("peer-" + std::to_string(round));
    std::filesystem::create_directories(dir);
    const std::string page_way = dir + "/page.sh";  // $1: the page number from 1
    std::ofstream(page_way) << "set -e\nname='" << dir << "'/$(printf %05d \"$1\")\n"
                            << "pdftoppm -q -r 300 -singlefile -f \"$1\" -l \"$1\" '" << copy << "' \"$name\"\n"
                            << "OMP_THREAD_LIMIT=1 tesseract \"$name.ppm\" \"$name\" -l eng pdf >/dev/null 2>&1\n"
                            << "rm -f \"$name.ppm\"\n";
    t = Clock::now();
    std::system(("seq 1 " + std::to_string(pages) + " | xargs -P " + std::to_string(jobs) + " -n 1 sh '" + page_way +
                 "' && qpdf --empty --pages '" + dir + "'/0*.pdf -- '" + dir + "/out.pdf'")
                    .c_str());
    theirs_s += since(t);
  }
  const double n = static_cast<double>(state.iterations()), per_page = n * pages;
  state.counters["ours_s_per_page"] = ours_s / per_page;
  state.counters["ours_render_s"] = render_s / per_page;
  state.counters["ours_recognise_s"] = recognise_s / per_page;
  state.counters["ours_engine_run_s"] = engine_s / per_page;  // of that, the engine's own run
  state.counters["ours_save_s"] = save_s / per_page;
  state.counters["ours_export_s"] = export_s / per_page;
  state.counters["ours_engine_start_s"] = init_s / n;
  state.counters["ours_word_error"] = pdf_word_error(out, reference);
  state.counters["ours_saved_text_word_error"] = word_error(stored, reference);
  state.counters["ours_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
  if (peer) {
    const std::string theirs = s.home / ("peer-" + std::to_string(round) + "/out.pdf");
    state.counters["tesseract_s_per_page"] = theirs_s / per_page;
    state.counters["tesseract_word_error"] = pdf_word_error(theirs, reference);
    state.counters["tesseract_MiB"] = std::filesystem::exists(theirs)
                                          ? static_cast<double>(std::filesystem::file_size(theirs)) / (1024.0 * 1024.0)
                                          : 0.0;
    state.counters["tesseract_jobs"] = jobs;
  }
  if (const char* keep = std::getenv("PDF_BENCH_KEEP_PAGES")) {  // both outputs, to check with qpdf and pdftotext
    std::filesystem::copy_file(out, std::string(keep) + "/ours.pdf", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(std::string(keep) + "/ours-saved.txt") << stored;
    std::filesystem::copy_file(source, std::string(keep) + "/scan.pdf", std::filesystem::copy_options::overwrite_existing);
    const std::string theirs = s.home / ("peer-" + std::to_string(round) + "/out.pdf");
    if (std::filesystem::exists(theirs))
      std::filesystem::copy_file(theirs, std::string(keep) + "/tesseract.pdf", std::filesystem::copy_options::overwrite_existing);
  }
}
BENCHMARK(BM_EndToEndOfScanAgainstTesseract)->Arg(20)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// What one local recognition at a time in the process costs a scan on many processors: the
// 20-page scan's pages rendered at 300 dpi and recognised by `engines` harnesses at once,
// each with its own engine on its own share of this process's processors (every
// `engines`-th page), against one harness on all of them. Not a way the application has:
// the figure beside the batch's one page at a time, with its texts checked against one engine's.
void BM_ScanPagesOnSeveralEngines(benchmark::State& state) {
  const int engines = static_cast<int>(state.range(0)), pages = 20;
  pt::ScanSpec scan;
  std::string reference;
  for (int p = 0; p < pages; ++p) {
    scan.pages.push_back(report_lines(p));
    for (const std::string& line : scan.pages.back()) reference += line + "\n";
  }
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return state.SkipWithError("no processor set");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (static_cast<int>(cpus.size()) < engines) return state.SkipWithError("fewer processors than engines");
  // A harness keeps the processor set it was started with: each starts under its own share.
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::string> projects;
  for (int e = 0; e < engines; ++e) {
    cpu_set_t share;
    CPU_ZERO(&share);
    for (std::size_t i = 0; i < cpus.size(); ++i)
      if (static_cast<int>(i * engines / cpus.size()) == e) CPU_SET(cpus[i], &share);
    sched_setaffinity(0, sizeof share, &share);
    sessions.push_back(std::make_unique<Session>());
    sched_setaffinity(0, sizeof all, &all);
    Session& s = *sessions.back();
    const std::string source = s.home / "scan.pdf";
    pt::write_scan_pdf(source, scan);
    projects.push_back(s.call("pdf_open", {{"path", source}})["project_id"]);
    s.call("initialize_local_ocr", Json::object());
  }
  std::vector<std::string> texts(pages);
  double dpi = 300.0;
  for (auto _ : state) {
    dpi += 0.001;  // nothing from the page cache
    std::vector<std::thread> workers;
    for (int e = 0; e < engines; ++e) {
      workers.emplace_back([&, e] {
        Session& s = *sessions[static_cast<std::size_t>(e)];
        auto render = [&](int p) {
          s.ipc.send_request({{"id", ++s.id}, {"cmd", "pdf_render_page"},
                              {"args", {{"projectId", projects[static_cast<std::size_t>(e)]}, {"pageIndex", p}, {"dpi", dpi}}}});
          return s.id;
        };
        // As the batch does: the next page is rendered while this one is recognised.
        int ahead = render(e);
        for (int p = e; p < pages; p += engines) {
          const Json rendered = s.ipc.reply(ahead, std::chrono::seconds(120));
          if (!rendered.contains("ok")) throw std::runtime_error("pdf_render_page: " + rendered.dump());
          const std::string png = rendered["ok"]["path"];
          if (p + engines < pages) ahead = render(p + engines);
          texts[static_cast<std::size_t>(p)] =
              s.call("recognize_local_ocr_file", {{"request", {{"path", png}, {"requestId", "p" + std::to_string(p)}}}},
                     std::chrono::seconds(120))["text"];
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }
  std::string joined;
  for (const std::string& text : texts) joined += text + "\n";
  state.counters["s_per_page"] = benchmark::Counter(pages * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["processors_each"] = static_cast<double>(cpus.size()) / engines;
  state.counters["word_error"] = word_error(joined, reference);
  static std::vector<std::string> one_engine;  // the texts of the row with one engine, which runs first
  if (engines == 1) one_engine = texts;
  if (!one_engine.empty()) state.counters["same_texts_as_one_engine"] = texts == one_engine ? 1 : 0;
}
BENCHMARK(BM_ScanPagesOnSeveralEngines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The tessmark-ipc this process started (the only child of that name).
pid_t harness_pid() {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(tessmark-ipc)") == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid()) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

// The peak resident size of `pid` in MiB since the last reset_peak_memory.
double peak_memory_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}
void reset_peak_memory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A 300-page scanned project exported as a searchable PDF at 200 dpi from the page cache
// (the first export, untimed, renders the pages): the time and how far the harness's
// resident memory rises above what it held before the export.
void BM_SearchableExport300ScannedPagesMemory(benchmark::State& state) {
  Session s;
  const std::string project = recognised_project(s, 300, true);
  const std::string out = s.home / "out.pdf";
  int request = 0;
  auto run = [&] {
    s.call("pdf_export", {{"requestId", "bench-" + std::to_string(++request)},
                          {"projectId", project},
                          {"onProgress", "p"},
                          {"options", {{"format", "pdf_searchable"}, {"out_path", out}, {"range", "all"},
                                       {"page_number", "visible"}, {"image_dpi", 200.0}}}},
           std::chrono::seconds(900));
  };
  run();
  const pid_t harness = harness_pid();
  double peak = 0.0, before = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_memory(harness);
    before = std::max(before, peak_memory_mib(harness));
    state.ResumeTiming();
    run();
    peak = std::max(peak, peak_memory_mib(harness));
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rise_MiB"] = peak - before;
  state.counters["output_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SearchableExport300ScannedPagesMemory)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace tessmark

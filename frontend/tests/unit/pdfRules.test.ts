import { describe, expect, it } from "vitest";
import { activePreprocess, bookmarkTree, exportablePages, highlightParts, isSuspect, openFailure, openingRange, projectLabel, proposedExportName, readExportPreset, scrollToShow, visibleRows } from "../../src/features/pdf/pdfRules";

describe("pdf workspace rules", () => {
  it("marks failed pages and short unverified texts as suspect", () => {
    const page = (status: string, chars: number, verified: boolean) => ({ status, char_count: chars, verified, prompt_name: null, updated_at: 0 });
    expect(isSuspect(page("done", 19, false))).toBe(true);
    expect(isSuspect(page("done", 19, true))).toBe(false);
    expect(isSuspect(page("done", 20, false))).toBe(false);
    expect(isSuspect(page("failed", 500, true))).toBe(true);
    expect(isSuspect(undefined)).toBe(false);
  });

  it("builds the bookmark tree from levels, untitled items named by page", () => {
    const tree = bookmarkTree(
      [
        { title: "A", page_index: 0, level: 0 },
        { title: "A.1", page_index: 1, level: 1 },
        { title: "", page_index: 4, level: 2 },
        { title: "A.2", page_index: 2, level: 1 },
        { title: "B", page_index: 3, level: 0 },
      ],
      (n) => `第 ${n} 页`,
    );
    expect(tree.map((n) => n.title)).toEqual(["A", "B"]);
    expect(tree[0].children.map((n) => n.title)).toEqual(["A.1", "A.2"]);
    expect(tree[0].children[0].children[0].title).toBe("第 5 页");
  });

  it("names open failures by the back end's codes and cuts the detail", () => {
    expect(openFailure("打开 PDF 失败：PasswordError: x").kind).toBe("password");
    expect(openFailure("打开 PDF 失败：FormatError: y").kind).toBe("format");
    const other = openFailure(`a\n\n b ${"x".repeat(300)}`);
    expect(other.kind).toBe("other");
    expect(other.detail.startsWith("a b ")).toBe(true);
    expect(other.detail.length).toBe(200);
  });

  it("labels projects and splits highlighted ranges in UTF-16 units", () => {
    expect(projectLabel({ project_id: "p", title: null, source_path: "/x/y/report.pdf", page_count: 9, done_count: 2, created_at: 0, storage_revision: 0 })).toBe("report.pdf (2/9)");
    expect(highlightParts("😀ab ab", [[2, 4], [5, 7]])).toEqual([
      { text: "😀", hit: false },
      { text: "ab", hit: true },
      { text: " ", hit: false },
      { text: "ab", hit: true },
    ]);
  });

  it("uses the preprocess switches only when one is on", () => {
    expect(activePreprocess(undefined)).toBeNull();
    expect(activePreprocess({ grayscale: false, binarize: false, adaptive_threshold: false, denoise: false, contrast: false })).toBeNull();
    expect(activePreprocess({ denoise: true, contrast: "yes" })).toEqual({
      grayscale: false, binarize: false, adaptive_threshold: false, denoise: true, contrast: false,
    });
  });

  it("draws only the rows in view of a long list, with a margin, and never past its ends", () => {
    // 300 rows of 58 px in a 580 px viewport: ten rows show, six more each way.
    expect(visibleRows(0, 580, 58, 300)).toEqual({ from: 0, to: 16 });
    expect(visibleRows(249 * 58, 580, 58, 300)).toEqual({ from: 243, to: 265 });
    expect(visibleRows(290 * 58, 580, 58, 300)).toEqual({ from: 284, to: 300 });
    // A part-scrolled row counts at both edges.
    expect(visibleRows(30, 100, 58, 300, 0)).toEqual({ from: 0, to: 3 });
    // Scrolled past the end (the list shrank under a filter): the last rows, not an empty slice.
    expect(visibleRows(10000, 580, 58, 5, 0)).toEqual({ from: 0, to: 5 });
    expect(visibleRows(10000, 580, 58, 100, 0)).toEqual({ from: 90, to: 100 });
    expect(visibleRows(0, 580, 58, 0)).toEqual({ from: 0, to: 0 });
  });

  it("scrolls a row into view only when it is not fully shown", () => {
    expect(scrollToShow(5, 0, 580, 58)).toBeNull();
    expect(scrollToShow(9, 0, 580, 58)).toBeNull();
    expect(scrollToShow(10, 0, 580, 58)).toBe(58);
    expect(scrollToShow(3, 300, 580, 58)).toBe(174);
    expect(scrollToShow(249, 0, 580, 58)).toBe(250 * 58 - 580);
  });

  it("counts exportable pages per range: pages with text, verified ones, checked ones", () => {
    const state = (status: string, verified: boolean, has_text?: boolean) => ({ status, verified, has_text });
    const states = { "0": state("done", true), "1": state("failed", true), "2": state("done", false), "3": state("failed", false, true), "5": state("done", true) };
    const cases: Array<[Parameters<typeof exportablePages>[0], number[], number[]]> = [
      ["all", [], [0, 2, 3]],
      ["verified", [], [0]],
      ["custom", [9, 3, 1, 3, 0], [0, 3]],
    ];
    for (const [range, checked, expected] of cases) expect(exportablePages(range, states, 5, checked)).toEqual(expected);
  });

  it("opens on checked pages, else on the preset's range while it still applies", () => {
    expect(openingRange("all", true, false)).toBe("custom");
    expect(openingRange("verified", false, false)).toBe("all");
    expect(openingRange("verified", false, true)).toBe("verified");
    expect(openingRange("custom", false, true)).toBe("all");
  });

  it("proposes the title without .pdf, else the file's name, else export", () => {
    expect(proposedExportName("Report.PDF", "/a/b.pdf", "md")).toBe("Report.md");
    expect(proposedExportName("  ", "/a/scan.pdf", "pdf")).toBe("scan.pdf");
    expect(proposedExportName(null, undefined, "txt")).toBe("export.txt");
  });

  it("reads the stored preset, every unusable field at its default", () => {
    expect(readExportPreset(undefined)).toEqual({ format: "pdf_text", range: "all", page_number: "visible", page_start: 1, roman_prefix: 0, bookmarks: true, image_dpi: 200 });
    expect(readExportPreset({ format: "md", range: "verified", page_number: "none", page_start: 0, roman_prefix: 2, bookmarks: false, image_dpi: 1.5 }))
      .toEqual({ format: "md", range: "verified", page_number: "none", page_start: 1, roman_prefix: 2, bookmarks: false, image_dpi: 200 });
  });
});

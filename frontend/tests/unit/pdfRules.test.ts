import { describe, expect, it } from "vitest";
import { activePreprocess, bookmarkTree, highlightParts, isSuspect, openFailure, projectLabel } from "../../src/features/pdf/pdfRules";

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
});

// Rules of the record previews: the fit an image opens in, zoom limits and the Ctrl+wheel step,
// file sizes, which path a file reference shows, relocation error texts, and hover closing.
import { afterEach, describe, expect, it, vi } from "vitest";
import { clampZoom, resolveFit, wheelFactor, zoomAround, zoomLabel } from "../../src/features/record-preview/imageZoom";
import { formatFileSize } from "../../src/records/recordTime";
import { checkPathPreview, referenceLocations, relocationErrorKey } from "../../src/record-lists/pathReference";
import { isImagePath } from "../../src/record-lists/copy";
import { hoverPreview, leavePreview, peekPreview, pinPreview, previewState, resetPreviewForTests, HOVER_CLOSE_MS, PEEK_DELAY_MS } from "../../src/record-lists/previewStore";

describe("image fit and zoom", () => {
  it.each([
    [400, 900, "width"],
    [400, 800, "width"],
    [400, 700, "contain"],
    [1200, 300, "contain"],
    [0, 0, "contain"],
  ])("%i x %i opens in %s", (w, h, fit) => {
    expect(resolveFit("auto", w, h)).toBe(fit);
  });

  it("an explicit fit is kept", () => {
    expect(resolveFit("contain", 100, 1000)).toBe("contain");
  });

  it.each([
    // delta, mode, viewport height -> factor
    [-240, 0, 500, 1.15],
    [-120, 0, 500, 1.15],
    [120, 0, 500, 1 / 1.15],
    [-60, 0, 500, Math.sqrt(1.15)],
    [-3, 1, 500, 1.15], // 3 lines = 120 px
    [-1, 1, 500, Math.pow(1.15, 40 / 120)],
    [-1, 2, 50, 1.15], // a page is at least 120 px, clamped to 120
    [0, 0, 500, 1],
  ])("a wheel delta %i (mode %i) zooms by %f", (delta, mode, height, factor) => {
    expect(wheelFactor(delta, mode, height)).toBeCloseTo(factor, 10);
  });

  it("zoom stays within 0.1 (1 in width mode) and 10", () => {
    expect(clampZoom(0.05, "contain")).toBe(0.1);
    expect(clampZoom(0.5, "width")).toBe(1);
    expect(clampZoom(12, "width")).toBe(10);
    expect(clampZoom(Number.NaN, "contain")).toBe(1);
  });

  it("zooming around the pointer keeps the point under it", () => {
    const next = zoomAround({ left: 100, top: 50 }, { x: 20, y: 30 }, 1, 2);
    // The image point under the pointer was (120, 80) at zoom 1, (240, 160) at zoom 2.
    expect(next).toEqual({ left: 220, top: 130 });
    expect(zoomLabel("Fit width", 1.15 * 1.15)).toBe("Fit width · 132%");
  });
});

describe("file references", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [262144, "256.0 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it("the shown file: the backup for received references, else the original with a differing backup beside it", () => {
    expect(referenceLocations({ id: "a", original_path: "/x/f.txt", backup_path: "/data/b.txt", lanSyncReceived: true })).toEqual({ file: "/data/b.txt", backup: null });
    expect(referenceLocations({ id: "a", original_path: "/x/f.txt", backup_path: null, lanTransferReceived: true })).toEqual({ file: "/x/f.txt", backup: null });
    expect(referenceLocations({ id: "a", original_path: "/x/f.txt", backup_path: "/data/b.txt" })).toEqual({ file: "/x/f.txt", backup: "/data/b.txt" });
    // The same file written differently is not shown twice.
    expect(referenceLocations({ id: "a", original_path: "/x/f.txt", backup_path: "/x//./y/../f.txt" })).toEqual({ file: "/x/f.txt", backup: null });
  });

  it.each([
    ["PATH_RELOCATION_EXPIRED: token", "path_ref_relocate_stale"],
    ["关系已变化 PATH_RELOCATION_RECORD_CHANGED", "path_ref_relocate_stale"],
    ["PATH_RELOCATION_SOURCE_PRESENT", "path_ref_relocate_stale"],
    ["PATH_RELOCATION_UNSAFE_PATH", "path_ref_relocate_unsupported"],
    ["PATH_RELOCATION_UNSUPPORTED", "path_ref_relocate_unsupported"],
    ["PATH_RELOCATION_SOURCE_UNREADABLE: EACCES", "path_ref_relocate_source_unreadable"],
    ["disk on fire", "path_ref_relocate_failed"],
  ])("relocation error %s shows %s", (error, key) => {
    expect(relocationErrorKey(error)).toBe(key);
  });

  it("preview answers are checked", () => {
    expect(checkPathPreview({ kind: "text", path: "/a", text: "x", size: 1048576, fromBackup: false, truncated: true, canRelocate: false })).toMatchObject({ kind: "text", truncated: true, size: 1048576 });
    expect(() => checkPathPreview({ kind: "video" })).toThrow();
    expect(() => checkPathPreview(null)).toThrow();
  });

  it.each([
    ["/a/B.PNG", true],
    ["/a/photo.jpeg", true],
    ["/a/scan.TIFF", true],
    ["/a/notes.txt", false],
    ["/a/.png", false],
    ["/a/png", false],
    [null, false],
  ])("%s is an image path: %s", (path, image) => {
    expect(isImagePath(path)).toBe(image);
  });
});

describe("hover previews", () => {
  afterEach(() => {
    vi.useRealTimers();
    resetPreviewForTests();
  });

  it("close 280 ms after the pointer leaves unless it comes back; a pinned preview stays", () => {
    vi.useFakeTimers();
    const a = { kind: "ocr" as const, id: "a", record: { id: "a" } };
    const b = { kind: "ocr" as const, id: "b", record: { id: "b" } };
    hoverPreview(a);
    leavePreview();
    vi.advanceTimersByTime(HOVER_CLOSE_MS - 1);
    hoverPreview(b);
    vi.advanceTimersByTime(HOVER_CLOSE_MS);
    expect(previewState().target?.id).toBe("b");
    leavePreview();
    vi.advanceTimersByTime(HOVER_CLOSE_MS);
    expect(previewState().target).toBeNull();

    pinPreview(a, [a, b]);
    hoverPreview(b);
    leavePreview();
    vi.advanceTimersByTime(HOVER_CLOSE_MS * 2);
    expect(previewState()).toMatchObject({ pinned: true, target: { id: "a" } });
  });

  it("peeks after the pause with the neighbours; leaving first or opening cancels it; focus peeks at once", () => {
    vi.useFakeTimers();
    const a = { kind: "paste" as const, id: "a", record: { id: "a" } };
    const b = { kind: "path_ref" as const, id: "b", record: { id: "b" } };
    peekPreview(a, [a, b]);
    vi.advanceTimersByTime(PEEK_DELAY_MS - 1);
    expect(previewState().target).toBeNull();
    vi.advanceTimersByTime(1);
    expect(previewState()).toMatchObject({ pinned: false, target: { id: "a" }, strip: [a, b] });

    // Passing over a row: the pointer leaves before the pause ends, nothing new is shown.
    peekPreview(b, [a, b]);
    leavePreview();
    vi.advanceTimersByTime(PEEK_DELAY_MS);
    expect(previewState().target?.id).toBe("a");
    vi.advanceTimersByTime(HOVER_CLOSE_MS);
    expect(previewState().target).toBeNull();

    peekPreview(b, [], 0);
    expect(previewState().target?.id).toBe("b");

    // Opening another record while a peek waits: the peek never replaces the opened one.
    peekPreview(a, []);
    pinPreview(b, [a, b]);
    vi.advanceTimersByTime(PEEK_DELAY_MS * 2);
    expect(previewState()).toMatchObject({ pinned: true, target: { id: "b" } });
    peekPreview(a, [], 0);
    expect(previewState().target?.id).toBe("b");
  });
});

// Classification of front-end failures, the in-flight cap and the developer-tools guard.
import { afterAll, afterEach, describe, expect, it } from "vitest";
import { classifyError, isDevtoolsCombination, reportFrontendError, reportingCounters, resetReporting, type DiagnosticEvent } from "../../src/boot/errors";

afterEach(() => resetReporting(() => Promise.resolve()));
// The files of a run share one module graph: the next file finds the real command call again.
afterAll(() => resetReporting());

describe("classification", () => {
  it("classifies by the first matching rule on the lower-cased text", () => {
    const cases: Array<[unknown, string]> = [
      [new Error("Aborted By User"), "cancelled"],
      [Object.assign(new Error("x"), { name: "AbortError" }), "cancelled"],
      ["  aborted ", "cancelled"],
      ["request timed out after a database error", "timeout"],
      ["No space left on device", "disk_full"],
      ["拒绝访问", "permission_denied"],
      ["Failed to fetch", "network"],
      ["SQLITE_BUSY", "database"],
      ["找不到文件", "not_found"],
      ["could not parse", "invalid_data"],
      ["engine not initialized", "resource_unavailable"],
      [new TypeError("x is not a function"), "type_error"],
      [new ReferenceError("y"), "reference_error"],
      [{ message: 42 }, "unknown"],
      [null, "unknown"],
    ];
    for (const [error, kind] of cases) expect(classifyError("frontend_error", error).errorKind, String(error)).toBe(kind);
  });

  it("finds HTTP status and OS codes in the text", () => {
    expect(classifyError("frontend_error", "HTTP status: 503 Service")).toEqual({ operation: "frontend_error", errorKind: "http", httpStatus: 503 });
    expect(classifyError("frontend_error", "status 5031")).toEqual({ operation: "frontend_error", errorKind: "unknown" });
    expect(classifyError("frontend_error", "write failed (os error 5)")).toEqual({ operation: "frontend_error", errorKind: "unknown", osCode: 5 });
    expect(classifyError("frontend_error", { message: "x", status: 404 }).httpStatus).toBe(404);
  });

  it("keeps valid details only and maps unknown operations", () => {
    for (const durationMs of [-1, 1.5, 604_800_001, "5"]) {
      expect(classifyError("history_load", "x", { durationMs }).durationMs).toBeUndefined();
    }
    expect(classifyError("history_load", "x", { durationMs: 604_800_000, ocrEngine: "ollama" })).toEqual({
      operation: "history_load", errorKind: "unknown", durationMs: 604_800_000, ocrEngine: "ollama",
    });
    expect(classifyError("no_such_operation", "x").operation).toBe("frontend_error");
    expect(classifyError("x", "x", { ocrEngine: "tesseract" }).ocrEngine).toBeUndefined();
  });

  it("reads only the first 4,096 characters and survives hostile errors", () => {
    expect(classifyError("x", `${"a".repeat(4096)} timeout`).errorKind).toBe("unknown");
    const hostile = new Proxy({}, { get() { throw new Error("boom"); } });
    expect(classifyError("x", hostile, hostile)).toEqual({ operation: "frontend_error", errorKind: "unknown" });
  });
});

describe("sending", () => {
  it("never sends message text and never reports cancellations", () => {
    const sent: DiagnosticEvent[] = [];
    resetReporting(async (event) => void sent.push(event));
    reportFrontendError("frontend_error", new Error("secret-token-123 timed out"));
    reportFrontendError("frontend_error", new Error("operation was aborted"));
    expect(sent).toEqual([{ operation: "frontend_error", errorKind: "timeout" }]);
    expect(JSON.stringify(sent)).not.toContain("secret");
  });

  it("drops reports beyond 16 in flight and carries the count on the next one", async () => {
    const pending: Array<{ resolve: () => void; reject: () => void }> = [];
    const sent: DiagnosticEvent[] = [];
    resetReporting((event) => {
      sent.push(event);
      return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    });
    for (let i = 0; i < 18; i++) reportFrontendError("frontend_error", "x");
    expect(sent).toHaveLength(16);
    expect(reportingCounters()).toEqual({ inFlight: 16, dropped: 2 });
    pending.splice(0).forEach((p) => p.resolve());
    await Promise.resolve();
    await Promise.resolve();
    reportFrontendError("frontend_error", "x");
    expect(sent[16].clientDroppedEvents).toBe(2);
    pending[0].reject();
    await Promise.resolve();
    await Promise.resolve();
    expect(reportingCounters()).toEqual({ inFlight: 0, dropped: 3 });
  });

  it("counts a sender that throws at once as dropped", () => {
    resetReporting(() => {
      throw new Error("no transport");
    });
    expect(() => reportFrontendError("frontend_error", "x")).not.toThrow();
    expect(reportingCounters()).toEqual({ inFlight: 0, dropped: 1 });
  });
});

describe("developer-tools guard", () => {
  const key = (code: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {}) => ({
    code, key: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
  });
  it("guards F12 and the inspector combinations only", () => {
    expect(isDevtoolsCombination(key("F12"))).toBe(true);
    expect(isDevtoolsCombination(key("F12", { altKey: true }))).toBe(true);
    for (const c of ["KeyI", "KeyJ", "KeyC"]) {
      expect(isDevtoolsCombination(key(c, { ctrlKey: true, shiftKey: true }))).toBe(true);
      expect(isDevtoolsCombination(key(c, { metaKey: true, altKey: true }))).toBe(true);
    }
    expect(isDevtoolsCombination(key("KeyI", { ctrlKey: true, shiftKey: true, altKey: true }))).toBe(false);
    expect(isDevtoolsCombination(key("KeyC", { ctrlKey: true }))).toBe(false);
    expect(isDevtoolsCombination({ ...key(""), key: "F12" })).toBe(true);
  });
});

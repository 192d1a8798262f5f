// The update check store, the guide's starting settings, the licences grouping and the Zen counter.
import { beforeEach, describe, expect, it } from "vitest";
import { connectIpc } from "../../src/ipc";
import type { Envelope, Transport } from "../../src/ipc/transport";
import { automaticUpdateCheck, requestUpdateCheck, resetUpdateCheckForTests, updateCheckState, updateLanguageFor } from "../../src/features/settings/updateCheck";
import { featuresFor, startingChanges } from "../../src/features/main-window/onboardingRules";
import { groupComponents, type LicenseComponent } from "../../src/features/settings/tabs/licenseCatalogue";
import { fishStatus, FRESH_FISH, press } from "../../src/features/settings/tabs/patientFish";

class UpdateServer implements Transport {
  calls = 0;
  answers: Envelope[] = [];
  release: (() => void) | null = null;
  async post(request: Record<string, unknown>): Promise<Envelope> {
    if (request.cmd !== "check_app_update") return { err: "unexpected" };
    this.calls += 1;
    await new Promise<void>((resolve) => (this.release = resolve));
    return this.answers.shift() ?? { err: "update_check_unavailable" };
  }
  async postRaw(): Promise<Envelope> {
    return { err: "unexpected" };
  }
  start() {}
}

const result = (over: Record<string, unknown>) => ({
  language: "en", currentVersion: "6.33.0", latestVersion: "6.34.0", updateAvailable: true, releases: [], notesComplete: false, ...over,
});

describe("update check store", () => {
  let server: UpdateServer;
  beforeEach(() => {
    resetUpdateCheckForTests();
    server = new UpdateServer();
    connectIpc(server);
  });

  it("maps answers to statuses and keeps the last result on failure", async () => {
    // The back end's bare codes never reach the view as text.
    const steps: Array<[Envelope, string, string | null]> = [
      [{ ok: result({}) }, "available", null],
      [{ ok: result({ updateAvailable: false, latestVersion: "6.33.0" }) }, "current", null],
      [{ ok: result({ updateAvailable: false, latestVersion: null }) }, "unavailable", null],
      [{ err: "update_check_unavailable" }, "unavailable", null],
      [{ err: "invalid_update_manifest" }, "error", null],
      [{ ok: result({ language: "zh" }) }, "error", "Update response language mismatch"],
    ];
    for (const [answer, status, error] of steps) {
      server.answers.push(answer);
      const done = requestUpdateCheck("en", true);
      expect(updateCheckState("en").status).toBe("checking");
      await Promise.resolve();
      server.release!();
      await done;
      expect(updateCheckState("en").status).toBe(status);
      expect(updateCheckState("en").error).toBe(error);
    }
    expect(updateCheckState("en").result?.latestVersion).toBeNull();
  });

  it("runs the automatic check once per language, and a manual check joins it", async () => {
    server.answers.push({ ok: result({}) });
    automaticUpdateCheck("en", true);
    automaticUpdateCheck("en", true);
    const joined = requestUpdateCheck("en", true);
    await Promise.resolve();
    server.release!();
    await joined;
    expect(server.calls).toBe(1);
    expect(updateCheckState("en").status).toBe("available");
  });

  it("discards an automatic check switched off while it runs", async () => {
    server.answers.push({ ok: result({}) });
    automaticUpdateCheck("zh", true);
    automaticUpdateCheck("zh", false);
    await Promise.resolve();
    server.release!();
    await requestUpdateCheck("zh", false).catch(() => {});
    expect(updateCheckState("zh").status).not.toBe("available");
  });

  it("takes the update language of the interface language", () => {
    expect(updateLanguageFor("en_US")).toBe("en");
    expect(updateLanguageFor("zh_CN")).toBe("zh");
    expect(updateLanguageFor("fr")).toBe("zh");
  });
});

describe("guide rules", () => {
  it("research and office start on images with OCR and clipboard collection on", () => {
    const current = { startup_page: "paste", ocr_enabled: false, screenshot_dedup_enabled: false, clipboard_collection_enabled: false };
    expect(startingChanges(["research", "office"], current)).toEqual([
      { key: "startup_page", value: "image" },
      { key: "ocr_enabled", value: true },
      { key: "clipboard_collection_enabled", value: true },
    ]);
    expect(startingChanges(["writer"], { ...current, clipboard_collection_enabled: true })).toEqual([]);
  });

  it("offers each feature once, in role order", () => {
    expect(featuresFor([])).toEqual(["ocr", "collect", "mirror", "devices"]);
    expect(featuresFor(["office", "research"])).toEqual(["ocr", "pdf", "mirror", "organize", "collect", "devices"]);
  });
});

describe("licences list", () => {
  const component = (over: Partial<LicenseComponent>): LicenseComponent => ({
    ecosystem: "npm", name: "a", version: "1.0.0", licenseExpression: "MIT", sourceArchive: null, sourceUrl: null,
    platforms: ["Linux"], authors: [], materials: [], ...over,
  });

  it("keeps this platform's components, groups versions and strips e-mail addresses", () => {
    const groups = groupComponents({
      components: [
        component({ version: "1.10.0", authors: ["Ann <ann@example.org>"] }),
        component({ version: "1.9.0", authors: ["Ann"] }),
        component({ name: "other-os-only", platforms: ["macOS"] }),
      ],
      materials: [],
    });
    expect(groups.map((g) => g.name)).toEqual(["a"]);
    expect(groups[0].authors).toEqual(["Ann"]);
    expect(groups[0].versions.map((v) => v.version)).toEqual(["1.9.0", "1.10.0"]);
  });
});

describe("Zen counter", () => {
  it("shows the burst text in a streak of six, but a milestone wins", () => {
    let state = FRESH_FISH;
    const statuses: Array<string | null> = [];
    for (let i = 0; i < 6; i++) {
      state = press(state, i * 100);
      statuses.push(fishStatus(state));
    }
    expect(statuses).toEqual(["patient_fish_1", "patient_fish_1", "patient_fish_1", "patient_fish_1", "patient_fish_5", "patient_fish_burst"]);
    state = press(state, 10_000);
    expect(fishStatus(state)).toBe("patient_fish_5");
  });
});

// The text a LAN sync error shows: codes by group and alone, the data-format prefix, a detail
// after the code, near misses (a sentence, the text kept for the details), and the empty text.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { syncErrorDetail, syncErrorKey, syncErrorText } from "../../src/features/lan-sync/syncErrors";
import { translator } from "../../src/i18n/catalogue";
import en from "../../src/i18n/en_US.json";
import zh from "../../src/i18n/zh_CN.json";

// Every code the back end can answer with, from its one table.
const backEndCodes = [...readFileSync(new URL("../../../src/lan_sync/wire/failure_code.cpp", import.meta.url), "utf8")
  .matchAll(/"(SYNC_[A-Z0-9_]+)"/g)].map((m) => m[1]);

const cases: Array<[string, string | null]> = [
  ["SYNC_PEER_UNREACHABLE", "lan_sync_error_network"],
  ["SYNC_PEER_UNREACHABLE: Connection refused", "lan_sync_error_network"],
  ["数据格式错误：数据格式错误：SYNC_AUTH_FAILED: bad tag", "lan_sync_error_auth"],
  ["SYNC_INVITE_CONNECT_FAILED", "lan_sync_error_invite_unreachable"],
  ["SYNC_PAIR_DEVICE_BUSY", "lan_sync_error_pair_busy"],
  ["SYNC_DISCOVERY_LISTEN_FAILED", "lan_sync_error_discovery"],
  ["SYNC_STOPPED", "lan_sync_error_expired"],
  ["SYNC_PAIR_DEVICE_BUSYX", null],
  ["sync_pair_device_busy", null],
  [" SYNC_TIMEOUT", null],
  ["SYNC_NOT_A_CODE", null],
];

describe("LAN sync error texts", () => {
  it("maps each code to its message and leaves anything else alone", () => {
    for (const [text, key] of cases) expect(syncErrorKey(text), text).toBe(key);
  });
  it("shows the mapped text, a sentence for anything unknown and the hint for an empty one", () => {
    const t = translator("zh_CN");
    expect(syncErrorText(t, "数据格式错误：SYNC_AUTH_FAILED: x")).toBe("无法验证同步组邀请，请重新复制当前同步组的邀请后加入。");
    // Never a bare code on screen: a sentence with what to do (the code goes in a details line).
    expect(syncErrorText(t, "SYNC_SOMETHING_NEW")).toBe("局域网同步未能完成这一步。请重试；如仍失败，请在两台设备上重启应用。");
    expect(syncErrorText(translator("en_US"), "Connection refused")).toBe(translator("en_US")("lan_sync_error_unknown"));
    expect(syncErrorDetail(" SYNC_PEER_UNREACHABLE: Connection refused ")).toBe("SYNC_PEER_UNREACHABLE: Connection refused");
    expect(syncErrorDetail("")).toBeNull();
    expect(syncErrorText(t, "")).toBe("请检查网络连接后重试。");
  });
  it("has a sentence of its own in both languages for every code the back end can answer with", () => {
    expect(backEndCodes.length).toBeGreaterThan(90);
    const missing = backEndCodes.filter((code) => {
      const key = syncErrorKey(code);
      if (!key) return true;
      const texts = [(en as Record<string, string>)[key], (zh as Record<string, string>)[key]];
      return texts.some((text) => !text || text === key || /SYNC_/.test(text)) || !/[\u4e00-\u9fff]/.test(texts[1]);
    });
    expect(missing).toEqual([]);
  });
});

// The text a LAN sync error shows: codes by group and alone, the data-format prefix, a detail
// after the code, near misses that show as they came, and the empty text.
import { describe, expect, it } from "vitest";
import { syncErrorKey, syncErrorText } from "../../src/features/lan-sync/syncErrors";
import { translator } from "../../src/i18n/catalogue";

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
  it("shows the mapped text, the raw text of an unknown code and the hint for an empty one", () => {
    const t = translator("zh_CN");
    expect(syncErrorText(t, "数据格式错误：SYNC_AUTH_FAILED: x")).toBe("无法验证同步组邀请，请重新复制当前同步组的邀请后加入。");
    expect(syncErrorText(t, "SYNC_SOMETHING_NEW")).toBe("SYNC_SOMETHING_NEW");
    expect(syncErrorText(t, "")).toBe("请检查网络连接后重试。");
  });
});

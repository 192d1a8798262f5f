import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { translator } from "../../src/i18n/catalogue";
import { TransferDetails } from "../../src/features/ai-history/ChangeRows";

const t = translator("zh_CN");
const files = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `file-${i + 1}.pdf`, phase: "sent" }));
const html = (activity: Parameters<typeof TransferDetails>[0]["activity"]) => renderToStaticMarkup(createElement(TransferDetails, { t, activity }));

describe("transfer details", () => {
  it("lists the first 10 files and offers the rest", () => {
    const out = html({ outcome: "transferring", files: files(12), filesTruncated: true });
    expect(out).toContain("file-10.pdf");
    expect(out).not.toContain("file-11.pdf");
    expect(out).toContain("继续显示文件（还有 2 个）");
    expect(out).toContain("此处最多保留前 100 个文件的明细。");
  });

  it("says when no files were recorded and offers no more", () => {
    const out = html({ files: [] });
    expect(out).toContain("没有记录文件明细。");
    expect(out).not.toContain("继续显示文件");
    expect(out).not.toContain("此处最多保留");
  });
});

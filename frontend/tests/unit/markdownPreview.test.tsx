import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import MarkdownPreview from "../../src/markdown-preview/MarkdownPreview";

const html = (content: string, streaming = false) => renderToStaticMarkup(createElement(MarkdownPreview, { content, streaming }));

describe("markdown preview", () => {
  it("keeps tables and allowed raw tags and drops scripts, handlers, image sources and script links", () => {
    const out = html([
      "| a | b |\n| --- | --- |\n| 1 | 2 |",
      '<img src="x" alt="alt text" onerror="steal()">',
      "![pic](https://example.com/p.png)",
      "[bad](javascript:steal()) [web](https://example.com) [mail](mailto:a@b.c) [chat](irc://x)",
      "<script>steal()</script><mark>hi</mark><picture><span>inside</span></picture>",
    ].join("\n\n"));
    expect(out).toContain("<table>");
    expect(out).toContain("<td>2</td>");
    expect(out).not.toMatch(/onerror|steal|<script|src=/);
    expect(out).toContain('alt="alt text"');
    expect(out).toContain('href="https://example.com"');
    expect(out).toContain('href="mailto:a@b.c"');
    expect(out).toContain(`<a rel="noreferrer">bad</a>`);
    expect(out).toContain(`<a rel="noreferrer">chat</a>`);
    expect(out).toContain("<mark>hi</mark>");
    expect(out).not.toContain("<picture>");
    expect(out).toContain("inside");
  });

  it("renders math, shows a broken formula as its source, and breaks soft lines", () => {
    const out = html("$x^2$ and\nnext\n\n$$\\frac{1}{$$");
    expect(out).toContain("katex");
    expect(out).toContain("<br/>");
    expect(out).toContain("var(--text-secondary)");
  });

  it("shows a long stream as plain text until it ends", () => {
    const long = "# h\n" + "a".repeat(496);
    expect(html("# h\n" + "a".repeat(495), true)).toContain("<h1>");
    expect(long.length).toBe(500);
    expect(html(long, true)).toContain('class="streaming-pre"');
    expect(html(long, true)).toContain("streaming-cursor");
    expect(html(long, false)).toContain("<h1>");
  });
});

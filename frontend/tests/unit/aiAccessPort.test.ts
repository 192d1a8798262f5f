import { describe, expect, it } from "vitest";
import { parsePort } from "../../src/features/ai-access/api";

describe("parsePort", () => {
  it.each([
    ["1024", 1024],
    ["65535", 65535],
    ["08080", 8080],
    ["1023", null],
    ["65536", null],
    ["", null],
    ["80a", null],
    ["-1024", null],
  ])("%s reads as %s", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

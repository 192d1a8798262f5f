// Command names and message keys are types: a view that names a command the back end does not
// have, or a text key that is not in the list, does not build. Checked by compiling small
// snippets against the real sources; the generator's reading of its sources is checked here too
// (and against the compiled command table by the back end's frontend_command_table_tests).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import type TypeScript from "typescript";
import { describe, expect, it } from "vitest";
import { COMMAND_TABLE, parseCommandTable, parseMessageKeys } from "../../scripts/generate-types.mjs";

// Required, not imported: an import of the compiler's 9 MB CommonJS file first scans it for its
// export names, which took longer than loading it.
const ts: typeof TypeScript = createRequire(import.meta.url)("typescript");

const here = fileURLToPath(new URL(".", import.meta.url));
const snippetPath = `${here}snippet.ts`;

/** Compiles one module beside the tests with the project's options; answers its error messages. */
function compileErrors(program: TypeScript.Program): Map<string, string[]> {
  const byLine = new Map<string, string[]>();
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const file = d.file?.fileName ?? "";
    if (file !== snippetPath) {
      byLine.set("elsewhere", [...(byLine.get("elsewhere") ?? []), `${file}: ${ts.flattenDiagnosticMessageText(d.messageText, "\n")}`]);
      continue;
    }
    const line = String(d.file!.getLineAndCharacterOfPosition(d.start ?? 0).line + 1);
    byLine.set(line, [...(byLine.get(line) ?? []), ts.flattenDiagnosticMessageText(d.messageText, "\n")]);
  }
  return byLine;
}

function programFor(source: string): TypeScript.Program {
  const configPath = fileURLToPath(new URL("../../tsconfig.json", import.meta.url));
  const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: () => {} })!;
  const host = ts.createCompilerHost(config.options);
  const readFile = host.readFile.bind(host);
  const getSourceFile = host.getSourceFile.bind(host);
  host.readFile = (name) => (name === snippetPath ? source : readFile(name));
  host.fileExists = (name) => name === snippetPath || ts.sys.fileExists(name);
  host.getSourceFile = (name, version, onError) =>
    name === snippetPath ? ts.createSourceFile(name, source, version) : getSourceFile(name, version, onError);
  return ts.createProgram([snippetPath], config.options, host);
}

describe("typed names", () => {
  it("accept the back end's commands and listed keys, and refuse anything else", () => {
    const lines = [
      `import { invoke } from "../../src/ipc";`,
      `import { translator } from "../../src/i18n/catalogue";`,
      `const t = translator("en_US");`,
      `export const fine = [invoke("get_administrator_status"), invoke("set_topmost", { topmost: true }), invoke("save_settings", { settingsData: {} }), t("retry"), t("main_window_failed")];`,
      `export const answer: Promise<boolean> = invoke("get_administrator_status");`,
      `export const a = invoke("no_such_command");`,
      `export const b = t("no_such_key");`,
      `export const c = invoke("set_topmost");`,
      `export const d = invoke("set_topmost", { topmost: "yes" });`,
      `export const e: Promise<string> = invoke("get_administrator_status");`,
    ];
    const errors = compileErrors(programFor(lines.join("\n")));
    expect(errors.get("elsewhere")).toBeUndefined();
    expect([...errors.keys()].sort()).toEqual(["10", "6", "7", "8", "9"]);
    expect(errors.get("6")!.join()).toContain('"no_such_command"');
    expect(errors.get("7")!.join()).toContain('"no_such_key"');
  }, 120_000);
});

describe("the generator's sources", () => {
  it("reads every entry of the back end's command table", () => {
    const commands = parseCommandTable(readFileSync(COMMAND_TABLE, "utf8"));
    expect(commands).toHaveLength(362);
    expect(commands[0]).toEqual({ name: "load_settings", mode: "async" });
    expect(commands.filter((c: { mode: string }) => c.mode === "sync")).toHaveLength(68);
  });

  it.each([
    ["a line in another shape", 'constexpr CommandSpec kTable[] = {\n    {"a_b", Mode::kSync},\n    {"c_d", Mode::kLater},\n};', /line 2 of kTable/],
    ["a name listed twice", 'constexpr CommandSpec kTable[] = {\n    {"a_b", Mode::kSync},\n    {"a_b", Mode::kAsync},\n};', /a_b listed twice/],
    ["no table", "int x;", /kTable not found/],
    ["an empty table", "constexpr CommandSpec kTable[] = {\n    // nothing\n};", /no entries/],
  ])("refuses a command table with %s", (_name, source, error) => {
    expect(() => parseCommandTable(source)).toThrow(error);
  });

  it("refuses a key list with a malformed or repeated key", () => {
    expect(parseMessageKeys("b\n\na_c\nlan_sync_content_clipboardCollected\n")).toEqual(["b", "a_c", "lan_sync_content_clipboardCollected"]);
    expect(() => parseMessageKeys("a b\n")).toThrow(/not a key/);
    expect(() => parseMessageKeys("a\na\n")).toThrow(/twice/);
  });
});

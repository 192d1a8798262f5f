// The main window's page in headless Chromium through the loopback test bridge:
// appearance tokens on the document root, the first frame's colours before any module runs,
// failed calls shown as notices, the failure views when modules cannot load, and error
// reports that carry a classification only. Prints one line per check.
import { failureCount, launchChromium, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: frame_page.mjs URL");
  process.exit(2);
}

const ACCENTS = {
  emerald: { light: "#0c7b60", dark: "#2ab890", soft: "#dff5ec" },
  ocean: { light: "#1d5fd1", dark: "#55a2ff", soft: "#e8f1ff" },
  indigo: { light: "#4f46e5", dark: "#829fff", soft: "#eeefff" },
  violet: { light: "#7a3fc1", dark: "#c58cff", soft: "#f4edfb" },
  berry: { light: "#ad2770", dark: "#ef7fba", soft: "#faeaf2" },
};
const BASE = {
  light: { hover: "#137f66", active: "#0b6f57", soft: "#dff5ec", panel: "#ffffff", elevated: "#ffffff", bg: "#f5f7fa" },
  dark: { hover: "#38c49a", active: "#229c7a", soft: "rgba(42, 184, 144, 0.12)", panel: "#20242b", elevated: "#272c34", bg: "#15181d" },
};
const rgb = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
const mix = (a, b, w) => `#${rgb(a).map((x, i) => Math.round(x * w + rgb(b)[i] * (1 - w)).toString(16).padStart(2, "0")).join("")}`;
const alpha = (c, a) => `rgba(${rgb(c).join(", ")}, ${a})`;

function expected(theme, accent, surface) {
  const a = ACCENTS[accent][theme];
  const base = BASE[theme];
  const emerald = accent === "emerald";
  const tones = surface === "classic"
    ? { workspace: base.panel, dense: base.panel, elevated: base.elevated }
    : { workspace: alpha(base.panel, 0.74), dense: alpha(base.panel, 0.98), elevated: alpha(base.elevated, 0.96) };
  return {
    "data-theme": theme,
    "data-accent-color": accent,
    "data-surface-style": surface,
    "--primary": a,
    "--primary-hover": emerald ? base.hover : mix(a, "#ffffff", 0.94),
    "--primary-active": emerald ? base.active : mix(a, "#000000", 0.88),
    "--primary-soft": emerald ? base.soft : theme === "light" ? ACCENTS[accent].soft : alpha(a, 0.12),
    "--focus-boundary": a,
    "--focus-ring-color": alpha(a, theme === "light" ? 0.3 : 0.34),
    "--appearance-workspace": tones.workspace,
    "--appearance-dense": tones.dense,
    "--appearance-elevated": tones.elevated,
    "--bg": base.bg,
  };
}

const browser = await launchChromium();

/** Opens the page and records every command the page sends through the bridge. */
async function openPage({ block = [], failCommands = [], context = null } = {}) {
  const page = await (context ?? browser).newPage({ viewport: { width: 1100, height: 750 } });
  const calls = [];
  page.on("console", (m) => console.error(`page: ${m.text()}`));
  for (const pattern of block) await page.route(pattern, (route) => route.abort());
  await page.route("**/__ipc/invoke", async (route) => {
    const body = route.request().postData() ?? "";
    let request = {};
    try {
      request = JSON.parse(body);
    } catch {}
    calls.push({ body, request });
    if (failCommands.includes(request.cmd)) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "refused by the test" }) });
    return route.continue();
  });
  await page.goto(url);
  return { page, calls };
}

const diagnostics = (calls) => calls.filter((c) => c.request.cmd === "record_app_diagnostic").map((c) => c.request.args.event);


try {
  // Appearance: every accent and surface style, in both themes, lands on the root.
  {
    const { page } = await openPage();
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    let mismatches = [];
    for (const theme of ["light", "dark"]) {
      for (const accent of Object.keys(ACCENTS)) {
        for (const surface of ["glass", "classic"]) {
          const seen = await page.evaluate(async ([theme, accent, surface, names]) => {
            window.dispatchEvent(new CustomEvent("tessmark-test:frame-settings", { detail: { theme, accent_color: accent, surface_style: surface } }));
            const root = document.documentElement;
            for (let i = 0; i < 100 && !(root.dataset.theme === theme && root.dataset.accentColor === accent && root.dataset.surfaceStyle === surface); i++) {
              await new Promise((r) => setTimeout(r, 20));
            }
            const style = getComputedStyle(root);
            return Object.fromEntries(names.map((n) => [n, n.startsWith("data-") ? root.getAttribute(n) : (root.style.getPropertyValue(n) || style.getPropertyValue(n)).trim()]));
          }, [theme, accent, surface, Object.keys(expected(theme, accent, surface))]);
          const want = expected(theme, accent, surface);
          for (const [name, value] of Object.entries(want)) {
            if (seen[name] !== value) mismatches.push(`${theme}/${accent}/${surface} ${name}: ${seen[name]} != ${value}`);
          }
        }
      }
    }
    verify(mismatches.length === 0, "appearance tokens: 2 themes x 5 accents x 2 surface styles", mismatches.slice(0, 5).join("; "));
    const normalised = await page.evaluate(async () => {
      window.dispatchEvent(new CustomEvent("tessmark-test:frame-settings", { detail: { theme: "light", accent_color: "teal", surface_style: "matte" } }));
      await new Promise((r) => setTimeout(r, 200));
      const root = document.documentElement;
      return [root.dataset.accentColor, root.dataset.surfaceStyle, root.style.getPropertyValue("--primary")].join(" ");
    });
    verify(normalised === "emerald glass #0c7b60", "unknown accent and surface style normalised", normalised);
    await page.close();
  }

  // Error reports: the classification leaves the page, the message text never does.
  {
    const { page, calls } = await openPage();
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error("MARKER-7f3a request timed out");
      });
      Promise.reject(new Error("MARKER-91c2 permission denied"));
    });
    await until(() => diagnostics(calls).length >= 2, "two diagnostics");
    const events = diagnostics(calls).map((e) => JSON.stringify(e)).sort();
    const expectedEvents = [
      JSON.stringify({ operation: "frontend_error", errorKind: "timeout" }),
      JSON.stringify({ operation: "unhandled_rejection", errorKind: "permission_denied" }),
    ].sort();
    verify(JSON.stringify(events) === JSON.stringify(expectedEvents), "error reports carry operation and kind", events.join(" "));
    verify(!calls.some((c) => c.body.includes("MARKER")), "no message text left the page");
    await page.close();
  }

  // The first frame, before any module runs: a new user's light page with a light splash; after
  // the window has shown a dark look, the next start's first frame is dark.
  {
    const context = await browser.newContext({ colorScheme: "light" });
    // The page with every script module refused: what the entry page alone paints.
    const firstFrame = async () => {
      const { page } = await openPage({ context, block: [/\/assets\/.*\.js$/] });
      await page.waitForSelector(".boot-card");
      const seen = await page.evaluate(() => {
        const root = document.documentElement;
        return [root.dataset.theme, root.dataset.accentColor, root.dataset.surfaceStyle, getComputedStyle(document.body).backgroundColor,
          getComputedStyle(document.querySelector(".boot-card")).backgroundColor].join(" ");
      });
      await page.close();
      return seen;
    };
    const first = await firstFrame();
    verify(first === "light emerald glass rgb(245, 247, 250) rgba(255, 255, 255, 0.9)", "first frame of a new user: light page and splash", first);

    const { page } = await openPage({ context });
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await until(() => page.evaluate(() => localStorage.getItem("tessmark.appearance") !== null), "the remembered appearance");
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark-test:frame-settings", { detail: { theme: "dark", accent_color: "ocean", surface_style: "classic" } })));
    await until(() => page.evaluate(() => JSON.parse(localStorage.getItem("tessmark.appearance")).theme === "dark"), "the dark look remembered");
    await page.close();
    const next = await firstFrame();
    verify(next === "dark ocean classic rgb(21, 24, 29) rgba(22, 27, 34, 0.9)", "first frame after a dark look: dark page and splash", next);
    // Settings that cannot be read leave the window in that look rather than the default one.
    const unread = await openPage({ context, failCommands: ["load_settings"] });
    await unread.page.waitForSelector(".failure-notice", { timeout: 60000 });
    const kept = await unread.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.accentColor].join(" "));
    verify(kept === "dark ocean", "unreadable settings keep the remembered look", kept);
    await unread.page.close();
    await context.close();
  }

  // Failed calls: each shows a notice with the error's text and is reported (classification only).
  {
    const { page, calls } = await openPage({ failCommands: ["load_settings", "set_topmost", "shell:window.minimize"] });
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    const notice = (title) => page.waitForFunction((title) => [...document.querySelectorAll(".failure-notice")]
      .some((n) => n.textContent.includes(title) && n.textContent.includes("refused by the test")), title, { timeout: 60000 });
    await notice("设置读取失败");
    await page.click(".topbar .window-pin");
    await notice("置顶窗口");
    verify(await page.getAttribute(".topbar .window-pin", "aria-pressed") === "false", "a refused pin leaves the window unpinned");
    await page.click(".topbar .window-minimize");
    await notice("最小化");
    await until(() => diagnostics(calls).length >= 3, "three diagnostics");
    const operations = diagnostics(calls).map((e) => e.operation).sort();
    verify(JSON.stringify(operations) === JSON.stringify(["frontend_error", "frontend_error", "settings_load"]), "failed calls shown as notices and reported", operations.join(","));
    await page.close();
  }

  // A drawer's view module that cannot load: the drawer opens with the panel's load error.
  {
    const { page } = await openPage({ block: [/\/assets\/StatisticsView-[^/]+\.js$/] });
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await page.click("[data-topbar-action=stats]");
    await page.waitForSelector(".drawer-stats .lazy-panel-error", { timeout: 60000 });
    const text = (await page.textContent(".drawer-stats .lazy-panel-error")).replace(/\s+/g, "");
    verify(text.includes("功能模块加载失败") && text.includes("重试"), "a view that cannot load shows the panel error", text);
    await page.close();
  }

  // The main module cannot load: the failure view, one frontend_render report, working actions.
  {
    const { page, calls } = await openPage({ block: [/\/assets\/App-[^/]+\.js$/], failCommands: ["open_capture_diagnostics_folder", "hide_main_window"] });
    await page.waitForSelector(".main-window-failure .ant-alert", { timeout: 60000 });
    const text = await page.textContent(".main-window-failure");
    verify(text.includes("Tessmark 界面出现错误") && text.includes("可以重新加载界面，或打开日志目录排查原因。"), "failure view shown", text);
    const buttons = await page.$$eval(".main-window-failure button", (b) => b.map((x) => x.textContent.replace(/\s+/g, "")));
    verify(JSON.stringify(buttons) === JSON.stringify(["重新加载界面", "打开日志目录", "隐藏到托盘"]), "failure view actions", buttons.join(","));
    await until(() => diagnostics(calls).length >= 1, "the render diagnostic");
    const renders = diagnostics(calls).filter((e) => e.operation === "frontend_render");
    verify(renders.length === 1, "one frontend_render report", JSON.stringify(diagnostics(calls)));
    await page.click("[data-action=open-log-directory]");
    await page.waitForFunction(() => document.querySelector(".main-window-failure").textContent.includes("无法打开日志目录"));
    await page.click("[data-action=hide-to-tray]");
    await page.waitForFunction(() => document.querySelector(".main-window-failure").textContent.includes("无法将窗口隐藏到托盘，请稍后重试。"));
    verify(true, "failed actions change the description");
    await page.close();
  }

  // Neither module loads: the static screen in the document's language.
  {
    const { page, calls } = await openPage({ block: [/\/assets\/App-[^/]+\.js$/, /\/assets\/MainWindowFailure-[^/]+\.js$/] });
    await page.waitForSelector("main.main-window-failure[role=alert] p", { timeout: 60000 });
    const text = await page.textContent(".main-window-failure");
    verify(text === "Tessmark 界面出现错误重新加载界面", "static failure screen", text);
    await until(() => diagnostics(calls).length >= 1, "the render diagnostic");
    verify(diagnostics(calls).every((e) => e.operation === "frontend_render"), "static screen reported as frontend_render");
    await page.close();
  }
} catch (error) {
  verify(false, String(error));
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

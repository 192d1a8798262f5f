// The PDF workspace's page list on a 300-page project, measured in Chromium through the test
// bridge: from the import click to the first row on screen, and scrolling the whole list one
// viewport at a time (frame time per step, long tasks, the most rows drawn at once). A
// figure-printing script, not a test.
//
//   node bench/pdf_projects/page_list_browser.mjs BUILD_DIR [PAGES=300]
// Needs xvfb-run, dbus-run-session, /usr/bin/chromium and the front end's node_modules.
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { launchChromium, markFirstAndLongTasks, median, ms, source, startSeededApp } from "../content_browser/seeded_app.mjs";

const build = resolve(process.argv[2] ?? join(source, "build"));
const pages = Number(process.argv[3] ?? 300);

/** A plain PDF of `count` A4 pages, each with one line of Helvetica text. */
function writeTextPdf(path, count) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let i = 1; i <= count; i++) {
    const stream = `BT /F1 24 Tf 72 760 Td (Bench page ${i}) Tj ET`;
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${objects.length} 0 R >>`);
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${count} >>`;
  let out = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = Buffer.byteLength(out);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, out, "latin1");
}

let running = null;
let browser = null;
try {
  running = await startSeededApp(build, 0);
  // An empty store would open the first-start guide over the window.
  const guide = await running.bridge.invoke("get_onboarding");
  await running.bridge.invoke("save_onboarding", { preferences: { ...guide.preferences, completed: true }, revision: guide.revision });
  const pdf = join(running.home, "long.pdf");
  writeTextPdf(pdf, pages);
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await markFirstAndLongTasks(page, ".pdf-page-list .pdf-page-item");

  const firstRows = [];
  for (let run = 0; run < 3; run++) {
    await page.goto(running.url);
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await page.locator(".topbar-navigation .ant-segmented-item").nth(1).click();
    await page.waitForSelector(".pdf-workspace", { timeout: 60000 });
    await page.fill(".pdf-path-input", pdf);
    const clicked = await page.evaluate(() => performance.now());
    await page.click(".pdf-import");
    await page.waitForSelector(`.pdf-page-list[data-rows='${pages}'] .pdf-page-item`, { timeout: 120000 });
    firstRows.push((await page.evaluate(() => window.__bench.first)) - clicked);
    if (run < 2) await page.reload();
  }
  console.log(`import click to the first row of ${pages} pages (open included): median ${ms(median(firstRows))} (of 3)`);

  // Scroll from top to bottom one viewport per step; each step waits for the next two frames.
  // The first pass asks for every thumbnail; the second asks again for those the 96-entry
  // thumbnail cache let go.
  for (const pass of ["first pass", "second pass"]) {
    const scroll = await page.evaluate(async () => {
      const list = document.querySelector(".pdf-page-list");
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const steps = [];
      let mostRows = 0;
      const since = performance.now();
      for (let top = 0; top < list.scrollHeight; top += list.clientHeight) {
        const start = performance.now();
        list.scrollTop = top;
        await frame();
        steps.push(performance.now() - start);
        mostRows = Math.max(mostRows, document.querySelectorAll(".pdf-page-item").length);
      }
      const longTasks = window.__bench.longTasks.filter((t) => t.at >= since);
      return { steps, mostRows, longTasks: longTasks.length, longest: Math.max(0, ...longTasks.map((t) => t.duration)) };
    });
    const sorted = [...scroll.steps].sort((a, b) => a - b);
    console.log(
      `scrolling the list (${pass}), ${scroll.steps.length} viewport steps: median ${ms(median(sorted))}, slowest ${ms(sorted[sorted.length - 1])} per step; ` +
        `at most ${scroll.mostRows} rows drawn; ${scroll.longTasks} long tasks (longest ${ms(scroll.longest)})`,
    );
  }
} finally {
  await browser?.close();
  running?.stop();
}

// Builds third-party-licenses.json, the licences list of the About tab, from the metadata of what
// the program ships or links: the front end's npm packages (production ones of its lockfile), the
// native build's npm packages (the OCR runtime and models) and the Debian packages the executable
// links or ships (debian-components.txt), each with its licence texts.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const FRONTEND = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ROOT = path.resolve(FRONTEND, "..");
const PLATFORM = "Linux";
const MATERIAL_FILE = /^(licen[cs]e|copying|notice|copyright)([.-].*)?$/i;

function readJson(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}

function authorsOf(meta) {
  const list = [meta.author, ...(meta.contributors ?? []), ...(meta.maintainers ?? [])].filter(Boolean);
  return [...new Set(list.map((a) => (typeof a === "string" ? a : [a.name, a.email ? `<${a.email}>` : ""].filter(Boolean).join(" "))))];
}

function kindOf(file) {
  if (/notice/i.test(file)) return "notice";
  if (/copyright/i.test(file)) return "copyright";
  return "license";
}

function sourceUrlOf(meta) {
  const repo = typeof meta.repository === "string" ? meta.repository : meta.repository?.url;
  if (!repo) return meta.homepage ?? null;
  return repo.replace(/^git\+/, "").replace(/\.git$/, "").replace(/^github:/, "https://github.com/");
}

/** The production packages of one npm lockfile, with the licence files found in each. */
function npmComponents(dir, materials) {
  const lock = readJson(path.join(dir, "package-lock.json"));
  const out = [];
  for (const [where, entry] of Object.entries(lock.packages ?? {})) {
    if (!where || entry.dev || entry.optional) continue;
    const folder = path.join(dir, where);
    const metaFile = path.join(folder, "package.json");
    if (!existsSync(metaFile)) continue;
    const meta = readJson(metaFile);
    const name = meta.name ?? where.replace(/^.*node_modules\//, "");
    const files = readdirSync(folder).filter((f) => MATERIAL_FILE.test(f));
    const refs = files.map((file) => {
      const id = `npm:${name}@${meta.version}:${file}`;
      materials.set(id, readFileSync(path.join(folder, file), "utf8"));
      return { materialId: id, title: file, kind: kindOf(file), sourceFile: `${where}/${file}` };
    });
    const license = typeof meta.license === "string" ? meta.license : meta.license?.type ?? entry.license ?? "UNKNOWN";
    out.push({
      ecosystem: "npm", name, version: meta.version, licenseExpression: license,
      sourceArchive: entry.resolved ?? null, sourceUrl: sourceUrlOf(meta), platforms: [PLATFORM], authors: authorsOf(meta), materials: refs,
    });
  }
  return out;
}

function dpkgVersion(pkg) {
  try {
    return execFileSync("dpkg-query", ["-W", "-f=${Version}", pkg], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return null;
  }
}

/** The Debian packages listed, as installed here: version and the copyright file's licences. */
function debianComponents(materials) {
  const list = readFileSync(path.join(FRONTEND, "scripts", "debian-components.txt"), "utf8")
    .split("\n").map((l) => l.replace(/#.*/, "").trim()).filter(Boolean);
  const out = [];
  for (const pkg of list) {
    const version = dpkgVersion(pkg);
    const file = `/usr/share/doc/${pkg}/copyright`;
    if (!version || !existsSync(file)) continue;
    const text = readFileSync(file, "utf8");
    const licenses = [...new Set([...text.matchAll(/^License:\s*(\S.*)$/gm)].map((m) => m[1].trim()))];
    const source = text.match(/^Source:\s*(\S+)/m)?.[1] ?? null;
    const id = `deb:${pkg}@${version}:copyright`;
    materials.set(id, text);
    out.push({
      ecosystem: "debian", name: pkg, version, licenseExpression: licenses.slice(0, 3).join(" AND ") || "See copyright",
      sourceArchive: null, sourceUrl: source && /^https?:/.test(source) ? source : null, platforms: [PLATFORM],
      authors: [], materials: [{ materialId: id, title: "copyright", kind: "copyright", sourceFile: file }],
    });
  }
  return out;
}

export function thirdPartyLicenses() {
  const materials = new Map();
  const components = [
    ...npmComponents(FRONTEND, materials),
    ...(existsSync(path.join(ROOT, "package-lock.json")) ? npmComponents(ROOT, materials) : []),
    ...debianComponents(materials),
  ];
  return {
    schemaVersion: 1,
    generatedBy: "frontend/scripts/third-party-licenses.mjs",
    components,
    materials: [...materials].map(([id, text]) => ({ id, text })),
  };
}

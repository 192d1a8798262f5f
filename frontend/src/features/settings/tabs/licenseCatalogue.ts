// The licences list as the About tab shows it: components of this platform grouped by ecosystem
// and name, with their licences, authors, versions and materials.
export interface LicenseMaterialRef {
  materialId: string;
  title: string;
  kind: "license" | "notice" | "copyright";
  sourceFile: string;
}
export interface LicenseComponent {
  ecosystem: string;
  name: string;
  version: string;
  licenseExpression: string;
  sourceArchive: string | null;
  sourceUrl: string | null;
  platforms: string[];
  authors: string[];
  materials: LicenseMaterialRef[];
}
export interface LicenseCatalogue {
  components: LicenseComponent[];
  materials: Array<{ id: string; text: string }>;
}

export interface LicenseGroup {
  key: string;
  ecosystem: string;
  name: string;
  licenses: string[];
  authors: string[];
  versions: Array<{ version: string; license: string; source: string | null }>;
  materials: Array<LicenseMaterialRef & { versions: string[] }>;
}

export const PLATFORM = "Linux";
export const PAGE_SIZE = 15;

/** "Name <mail>" shows as Name. */
export const authorName = (author: string) => author.replace(/\s*<[^>]*>\s*/g, " ").trim();

function compareVersions(a: string, b: string): number {
  return a.localeCompare(b, undefined, { numeric: true });
}

export function groupComponents(catalogue: LicenseCatalogue): LicenseGroup[] {
  const groups = new Map<string, LicenseGroup>();
  for (const c of catalogue.components) {
    if (!c.platforms.includes(PLATFORM)) continue;
    const key = `${c.ecosystem}\u0000${c.name}`;
    let g = groups.get(key);
    if (!g) {
      g = { key, ecosystem: c.ecosystem, name: c.name, licenses: [], authors: [], versions: [], materials: [] };
      groups.set(key, g);
    }
    if (!g.licenses.includes(c.licenseExpression)) g.licenses.push(c.licenseExpression);
    for (const a of c.authors.map(authorName).filter(Boolean)) if (!g.authors.includes(a)) g.authors.push(a);
    const source = c.sourceArchive ?? c.sourceUrl;
    if (!g.versions.some((v) => v.version === c.version && v.license === c.licenseExpression && v.source === source)) {
      g.versions.push({ version: c.version, license: c.licenseExpression, source });
    }
    for (const m of c.materials) {
      const known = g.materials.find((x) => x.materialId === m.materialId);
      if (known) known.versions.push(c.version);
      else g.materials.push({ ...m, versions: [c.version] });
    }
  }
  for (const g of groups.values()) g.versions.sort((a, b) => compareVersions(a.version, b.version));
  return [...groups.values()];
}

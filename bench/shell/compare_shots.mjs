// Compares two folders of PNG screenshots (view_shots.py) pixel by pixel: per file "same", or the
// count, bounding box and largest channel difference of the pixels that differ.
// usage: node compare_shots.mjs DIR_A DIR_B
import fs from "node:fs"; import zlib from "node:zlib"; import path from "node:path";
function png(p) {
  const d = fs.readFileSync(p); let pos = 8, w, h, ct; const idat = [];
  while (pos < d.length) { const n = d.readUInt32BE(pos), k = d.toString("latin1", pos + 4, pos + 8), b = d.subarray(pos + 8, pos + 8 + n); pos += 12 + n;
    if (k === "IHDR") { w = b.readUInt32BE(0); h = b.readUInt32BE(4); ct = b[9]; } else if (k === "IDAT") idat.push(b); }
  const ch = ct === 6 ? 4 : 3, stride = w * ch, raw = zlib.inflateSync(Buffer.concat(idat)), out = new Uint8Array(h * stride);
  for (let y = 0; y < h; y++) { const f = raw[y * (stride + 1)], o = y * stride, r = y * (stride + 1) + 1;
    for (let x = 0; x < stride; x++) { const a = x >= ch ? out[o + x - ch] : 0, b = y ? out[o - stride + x] : 0, c = x >= ch && y ? out[o - stride + x - ch] : 0;
      let pr = 0; if (f === 1) pr = a; else if (f === 2) pr = b; else if (f === 3) pr = (a + b) >> 1; else if (f === 4) { const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c); pr = pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      out[o + x] = (raw[r + x] + pr) & 255; } }
  return { w, h, ch, px: out };
}
const [a, b] = process.argv.slice(2);
for (const f of fs.readdirSync(a).sort()) { if (!f.endsWith(".png") || !fs.existsSync(path.join(b, f))) continue;
  const A = png(path.join(a, f)), B = png(path.join(b, f));
  if (A.w !== B.w || A.h !== B.h) { console.log(f, "SIZE"); continue; }
  let n = 0, x0 = 1e9, x1 = -1, y0 = 1e9, y1 = -1, md = 0;
  for (let y = 0; y < A.h; y++) for (let x = 0; x < A.w; x++) { let diff = false; for (let c = 0; c < 3; c++) { const dd = Math.abs(A.px[(y * A.w + x) * A.ch + c] - B.px[(y * B.w + x) * B.ch + c]); if (dd) { diff = true; md = Math.max(md, dd); } }
    if (diff) { n++; x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y); } }
  console.log(f, n ? `DIFF ${n} px box x ${x0}-${x1} y ${y0}-${y1} maxdelta ${md}` : "same");
}

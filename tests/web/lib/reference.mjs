// Screenshots compared with the reference pictures in tests/web/reference/: the share of pixels
// that differ noticeably, measured in the browser's own decoder (font rendering differs a little
// between machines, so a small share is allowed). VELKIN_UPDATE_REFERENCE=1 writes them anew.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const referenceDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'reference');
// share of pixels allowed to differ
export const TOLERANCE = 0.02;

// The share of pixels that differ noticeably between two PNG pictures (1 when their sizes differ).
export async function pictureDifference(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const load = (b64) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = reject;
      img.src = 'data:image/png;base64,' + b64;
    });
    const [ia, ib] = await Promise.all([load(x), load(y)]);
    if (ia.width !== ib.width || ia.height !== ib.height) return 1;
    const pixels = (img) => {
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, img.width, img.height).data;
    };
    const pa = pixels(ia);
    const pb = pixels(ib);
    let off = 0;
    for (let i = 0; i < pa.length; i += 4) {
      if (Math.abs(pa[i] - pb[i]) + Math.abs(pa[i + 1] - pb[i + 1]) + Math.abs(pa[i + 2] - pb[i + 2]) > 48) off++;
    }
    return off / (pa.length / 4);
  }, [a.toString('base64'), b.toString('base64')]);
}

// Asserts that `picture` matches reference/NAME.png (written first when missing or asked for);
// a mismatch leaves NAME.actual.png beside it.
export async function matchesReference(page, picture, name) {
  const file = join(referenceDir, `${name}.png`);
  if (!existsSync(file) || process.env.VELKIN_UPDATE_REFERENCE) {
    mkdirSync(referenceDir, { recursive: true });
    writeFileSync(file, picture);
  }
  const off = await pictureDifference(page, picture, readFileSync(file));
  if (off > TOLERANCE) writeFileSync(join(referenceDir, `${name}.actual.png`), picture);
  assert.ok(off <= TOLERANCE, `${(off * 100).toFixed(2)} % of the pixels differ from ${file}`);
}

// Draws the application icon's PNG sizes from web/icons/app-icon.svg with headless chromium, so
// the committed pictures can be made again from their source:
//
//   node webbuild/make-icons.mjs            (chromium from PATH, or VELKIN_CHROMIUM)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const icons = path.join(here, "..", "web", "icons");
const require = createRequire(path.join(here, "node_modules", "noop.js"));
const { chromium } = require("playwright-core");
const browserPath = process.env.VELKIN_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const svg = fs.readFileSync(path.join(icons, "app-icon.svg"), "utf8");

// name, size, and for the maskable one the share of the size the drawing may fill
const outputs = [
  ["favicon-16.png", 16, 1], ["favicon-32.png", 32, 1], ["apple-touch-icon.png", 180, 1],
  ["icon-192.png", 192, 1], ["icon-512.png", 512, 1], ["maskable-512.png", 512, 0.8],
];

const browser = await chromium.launch({ executablePath: browserPath, headless: true });
const page = await browser.newPage();
for (const [name, size, fill] of outputs) {
  await page.setViewportSize({ width: size, height: size });
  const inner = Math.round(size * fill);
  const pad = (size - inner) / 2;
  const background = fill < 1 ? "#4f46e5" : "transparent";
  await page.setContent(`<html><body style="margin:0;background:${background}"><div style="padding:${pad}px;width:${inner}px;height:${inner}px">${svg.replace("<svg ", `<svg width="${inner}" height="${inner}" `)}</div></body></html>`);
  await page.screenshot({ path: path.join(icons, name), omitBackground: fill === 1, clip: { x: 0, y: 0, width: size, height: size } });
}
await browser.close();

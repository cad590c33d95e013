// Stand-in for the page harness while it is built: one Chromium, one page,
// the four page files and the fixtures served from 127.0.0.1.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"};
let server, browser;

export async function openPage() {
  server = http.createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    const f = ["/ui.js", "/style.css"].includes(p) ? path.join(here, "../../ui", p) : path.join(here, "fixtures", p.replace(/^\/fixtures\//, ""));
    if (!fs.existsSync(f)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {"content-type": types[path.extname(f)] ?? "application/octet-stream",
      "content-security-policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'"});
    res.end(fs.readFileSync(f));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  browser = await chromium.launch({executablePath: "/usr/bin/chromium", args: ["--no-sandbox"]});
  const ctx = await browser.newContext({viewport: {width: 1040, height: 720}});
  await ctx.clock.install();
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.fixtureUrl = (name) => `http://127.0.0.1:${server.address().port}/fixtures/${name}`;
  page.shot = async (name) => {
    if (!process.env.PAGE_SHOTS) return;
    fs.mkdirSync(process.env.PAGE_SHOTS, {recursive: true});
    await page.screenshot({path: path.join(process.env.PAGE_SHOTS, `${name}.png`), fullPage: true});
  };
  page.errors = errors;
  return page;
}

export async function closeAll() {
  await browser?.close();
  server?.close();
}

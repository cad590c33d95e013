// The page harness: one browser, one context and one page for every page
// test of the run; each test gets a fresh fake native end and a fresh
// navigation. See tests/page/README.md for the API.

import { test } from "node:test";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  accessSync,
  appendFileSync,
  constants,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, isAbsolute, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { Contract } from "./contract.mjs";
import { Fake, SITE_ROOT } from "./fake.mjs";
import { PageServer, PAGE_FILES } from "./server.mjs";
import * as fixtures from "./fixtures.mjs";

export { fixtures, SITE_ROOT, PAGE_FILES };

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = join(here, "..");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the suite through ctest -L page)`);
  return value;
}

// Chromium's flags, as tests/browser starts it.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-dev-shm-usage",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
];

export const VIEWPORT = { width: 1040, height: 720 };
// The page clock starts here for the whole run.
export const CLOCK_START = new Date("2026-01-05T09:00:00Z");

let shared = null; // the run's one browser, server and page

// chromium from PATH (absolute entries only), or CHROMIUM.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    if (!isAbsolute(dir)) continue;
    const file = join(dir, "chromium");
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {
      // Not here.
    }
  }
  throw new Error("chromium is not on PATH");
}

const appDir = join(pageDir, "..", "..", "ui", "app");
const bundleApp = join(pageDir, "..", "..", "platform", "embed", "bundle-app");

function bundle(entry, out) {
  try {
    execFileSync(bundleApp, [entry, out], { stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    throw new Error(`bundle-app ${entry} failed:\n${e.stderr || e.message}`);
  }
  return readFileSync(out);
}

// The test entry: ui/app/start.js first, so the modules run in the shipped
// order, then every module's namespace to expose.js.
function testEntry(files) {
  const ordered = ["start.js", ...files.filter((f) => f !== "start.js")];
  const quote = JSON.stringify;
  return [
    ...ordered.map((f, i) => `import * as m${i} from ${quote(join(appDir, f))};`),
    `import { expose } from ${quote(join(here, "expose.js"))};`,
    `expose([${ordered.map((f, i) => `[${quote(f)}, m${i}]`).join(", ")}]);`,
    "",
  ].join("\n");
}

// The shipped bundle as ui/app/ is now, and the test bundle the harness
// serves in its place.
function bundles() {
  const files = readdirSync(appDir).filter((f) => f.endsWith(".js")).sort();
  const dir = mkdtempSync(join(tmpdir(), "orvek-page-bundle-"));
  try {
    const shipped = bundle(join(appDir, "start.js"), join(dir, "app.js"));
    writeFileSync(join(dir, "test-entry.js"), testEntry(files));
    const test = bundle(join(dir, "test-entry.js"), join(dir, "test-app.js"));
    return { shipped, test };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A script's hash source, as the embed step writes it into the policy.
function scriptDigest(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

async function startShared() {
  const buildDir = required("ORVEK_BUILD_DIR");
  const tool = required("ORVEK_PAGE_TOOL");
  const mediaDir = required("ORVEK_MEDIA_DIR");
  const contractPath = process.env.ORVEK_WINDOW_CONTRACT || join(buildDir, "window-contract.json");
  const filesDir = join(buildDir, "page", "files");
  execFileSync(tool, ["page", filesDir], { stdio: ["ignore", "ignore", "inherit"] });
  const native = JSON.parse(execFileSync(tool, ["fixtures"], { encoding: "utf8" }));
  const files = {};
  for (const path of PAGE_FILES) files[path] = readFileSync(join(filesDir, path.slice(1)));
  // The page comes from the build (the page tool's embedded table, bundled
  // from ui/app/ by the build); one built before the modules last changed
  // would test an older page.
  const app = bundles();
  if (!files["/app.js"].equals(app.shipped)) {
    throw new Error("the page tool's app.js is not ui/app/ as it is now: build first");
  }
  // The harness's own site root, where the embed step writes a build's.
  const index = files["/index.html"].toString("utf8");
  const meta = /<meta name="orvek-site" content="[^"]*">/;
  if (!meta.test(index)) throw new Error("index.html has no orvek-site meta");
  files["/index.html"] = Buffer.from(index.replace(meta, `<meta name="orvek-site" content="${SITE_ROOT}">`));
  // The test bundle in the shipped one's place, allowed by its digest as the
  // shipped one is.
  const shippedDigest = scriptDigest(files["/app.js"]);
  const builtPolicy = readFileSync(join(filesDir, "policy.txt"), "utf8");
  if (!builtPolicy.includes(shippedDigest)) throw new Error("policy.txt does not allow app.js by its digest");
  const policy = builtPolicy.replace(shippedDigest, scriptDigest(app.test));
  files["/app.js"] = app.test;
  const bridge = readFileSync(join(filesDir, "bridge.js"), "utf8");

  const replayLog = join(buildDir, "page", "replay.jsonl");
  mkdirSync(dirname(replayLog), { recursive: true });
  writeFileSync(replayLog, "");

  const executablePath = findChromium();
  const server = new PageServer({ files, policy });
  await server.start();
  const s = {
    buildDir,
    tool,
    mediaDir,
    native,
    server,
    policy: server.filledPolicy,
    contract: new Contract(contractPath, join(pageDir, "page-contract.json")),
    replayLog,
    current: null, // the running test's state
  };

  try {
    s.browser = await chromium.launch({ executablePath, args: CHROMIUM_ARGS });
  } catch (e) {
    await server.stop();
    throw e;
  }
  s.context = await s.browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1, locale: "en-US" });
  // Benchmarks time the page on its own clock and frames (ORVEK_PAGE_REAL_CLOCK):
  // the installed clock ticks in whole milliseconds and fakes the frames.
  if (!process.env.ORVEK_PAGE_REAL_CLOCK) await s.context.clock.install({ time: CLOCK_START });
  // The native end: the bridge's postMessage lands here and gets its envelope.
  await s.context.exposeBinding("__orvekNative", async (_source, text, time) => {
    const cur = s.current;
    if (!cur) return JSON.stringify({ ok: false, error: "no test is running" });
    try {
      return await cur.fake.handle(text, time);
    } catch (e) {
      cur.fake.fault(`the fake failed: ${e && e.stack ? e.stack : e}`);
      return JSON.stringify({ ok: false, error: String(e) });
    }
  });
  await s.context.exposeBinding("__orvekReport", (_source, report) => {
    s.current?.violations.push(report);
  });
  const origin = JSON.stringify(server.origin);
  const guard = `window === window.top && location.origin === ${origin}`;
  await s.context.addInitScript({
    content: `if (${guard}) {
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({
    orvek: Object.freeze({ postMessage: (text) => window.__orvekNative(String(text), Date.now()) }) }) }) });
  document.addEventListener("securitypolicyviolation", (e) => window.__orvekReport({
    directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample, policy: e.originalPolicy,
    source: e.sourceFile, line: e.lineNumber }), true);
}`,
  });
  const filledBridge = bridge
    .replaceAll("__ORVEK_ASSET_PORT__", String(server.port))
    .replaceAll("__ORVEK_ASSET_TOKEN__", server.token);
  await s.context.addInitScript({ content: `if (${guard}) {\n${filledBridge}\n}` });

  s.page = await s.context.newPage();
  s.page.on("console", (m) => {
    if (m.type() !== "error" || !s.current) return;
    // Most fixtures name media that is not on disk: the player's 404 for an
    // allowed asset is a moved file, which the page lives with.
    const from = m.location()?.url || "";
    if (m.text().startsWith("Failed to load resource") && s.current.isAllowedAsset(from)) return;
    s.current.consoleErrors.push(m.text());
  });
  s.page.on("pageerror", (e) => s.current?.pageErrors.push(e.stack || String(e)));
  s.page.on("request", (r) => s.current?.requests.push(r.url()));
  return s;
}

function sharedState() {
  if (!shared) shared = startShared();
  return shared;
}

// Closes the run's browser and server; run.mjs calls it once at the end.
export async function closeHarness() {
  if (!shared) return;
  const s = await shared.catch(() => null);
  shared = null;
  if (!s) return;
  await s.browser.close().catch(() => {});
  await s.server.stop();
}

// Lets tasks the page has queued (a violation report, an event) run.
async function settle(page) {
  await page
    .evaluate(
      () =>
        new Promise((resolve) => {
          const c = new MessageChannel();
          c.port1.onmessage = () => resolve();
          c.port2.postMessage(0);
        }),
    )
    .catch(() => {});
}

class Harness {
  constructor(s, name) {
    this.s = s;
    this.name = name;
    this.page = s.page;
    this.clock = s.page.clock;
    this.violations = [];
    this.consoleErrors = [];
    this.pageErrors = [];
    this.requests = [];
    this.overrides = null;
    this.fake = new Fake({
      contract: s.contract,
      native: s.native,
      mediaDir: s.mediaDir,
      log: (line) => appendFileSync(s.replayLog, `${JSON.stringify(line)}\n`),
      deliver: (items) => this.deliver(items),
    });
    s.server.allowed = this.fake.allowed;
    s.server.overrides = null;
  }

  get origin() {
    return this.s.server.origin;
  }

  get policy() {
    return this.s.policy;
  }

  get mediaDir() {
    return this.s.mediaDir;
  }

  // Native fixtures: {settings, style, fonts} as the native writers give them.
  get native() {
    return this.s.native;
  }

  reply(name, plan) {
    this.fake.reply(name, plan);
    return this;
  }

  replyOnce(name, plan) {
    this.fake.replyOnce(name, plan);
    return this;
  }

  // Every call so far ({kind: "command" | "op", name, args, time}), or those of one name.
  calls(name) {
    return name === undefined ? this.fake.calls.slice() : this.fake.callsOf(name);
  }

  // Waits until `count` calls of `name` have arrived; the calls.
  async waitForCall(name, { count = 1, timeout = 15000 } = {}) {
    const deadline = Date.now() + timeout;
    while (this.fake.callsOf(name).length < count) {
      if (Date.now() > deadline) {
        const seen = this.fake.calls.map((c) => c.name).join(", ") || "none";
        throw new Error(`no ${count} call(s) of ${name} within ${timeout} ms (calls: ${seen})`);
      }
      await new Promise((r) => setTimeout(r, 10));
    }
    return this.fake.callsOf(name);
  }

  // Opens the page (the window's four files, or `files` {path: text} over
  // them for a fixture page) in a fresh navigation.
  async open({ files = null, path = "/index.html", waitUntil = "load" } = {}) {
    this.s.server.overrides = files
      ? Object.fromEntries(Object.entries(files).map(([k, v]) => [k, Buffer.from(v)]))
      : null;
    this.overrides = this.s.server.overrides;
    await this.page.goto(this.origin + path, { waitUntil });
    return this.page;
  }

  // Native items through the page's _deliver, awaited as the window awaits
  // its before-close handlers; the number of handlers awaited.
  async deliver(items) {
    for (const item of items) {
      if ("event" in item) {
        if (!this.s.contract.events.has(item.event)) {
          this.fake.fault(`unknown event ${item.event}`);
          return 0;
        }
        this.fake.log({ type: "payload", event: item.event, payload: item.payload === undefined ? null : item.payload });
      }
    }
    const text = JSON.stringify(items);
    return this.page.evaluate((t) => window.orvek._deliver(t), text);
  }

  event(name, payload) {
    // A finished job's media was allowed when its transcription started.
    if (name === "job-done" && typeof payload?.path === "string") this.fake.allow(payload.path);
    return this.deliver([{ event: name, payload }]);
  }

  drop(type, paths = []) {
    return this.deliver([{ drop: { type, paths } }]);
  }

  // The window's close: the page's before-close handlers, awaited.
  close() {
    return this.deliver([{ beforeClose: true }]);
  }

  // Light and dark PNGs in <build>/page-shots/, only with PAGE_SHOTS set.
  async shot(name) {
    if (!process.env.PAGE_SHOTS) return;
    const dir = join(this.s.buildDir, "page-shots");
    mkdirSync(dir, { recursive: true });
    const base = `${this.name}-${name}`.replace(/[^A-Za-z0-9._-]+/g, "_");
    for (const colorScheme of ["light", "dark"]) {
      await this.page.emulateMedia({ colorScheme });
      // A scheme change starts the colour transitions: shoot their end.
      await this.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
      await this.page.screenshot({ path: join(dir, `${base}-${colorScheme}.png`) });
    }
    await this.page.emulateMedia({ colorScheme: "light" });
  }

  allowedRequest(url) {
    if (url.startsWith("data:") || url.startsWith("blob:") || url === "about:blank") return true;
    let u;
    try {
      u = new URL(url);
    } catch {
      return false;
    }
    if (u.origin !== this.origin) return false;
    if (PAGE_FILES.includes(u.pathname) || u.pathname === "/favicon.ico") return true;
    if (this.overrides && u.pathname in this.overrides) return true;
    return this.isAllowedAsset(url);
  }

  // An asset address for a path the fake has allowed.
  isAllowedAsset(url) {
    let u;
    try {
      u = new URL(url);
    } catch {
      return false;
    }
    const prefix = `/${this.s.server.token}/`;
    if (u.origin !== this.origin || !u.pathname.startsWith(prefix)) return false;
    try {
      return this.fake.allowed.has(decodeURIComponent(u.pathname.slice(prefix.length)));
    } catch {
      return false;
    }
  }

  // Everything the after-test checks find so far; the lists are emptied, so
  // a test that provokes a fault on purpose asserts the report and goes on.
  async check() {
    await Promise.all([...this.fake.pending]);
    await settle(this.page);
    const problems = [];
    for (const f of this.fake.faults) problems.push(`contract: ${f}`);
    for (const v of this.violations) problems.push(`policy violation: ${v.directive} blocked ${v.blocked || "(inline)"}`);
    for (const e of this.pageErrors) problems.push(`page error: ${e}`);
    for (const e of this.consoleErrors) problems.push(`console error: ${e}`);
    for (const url of this.requests) {
      if (!this.allowedRequest(url)) problems.push(`request: ${url}`);
    }
    problems.push(...(await this.storageProblems()));
    this.fake.faults.length = 0;
    this.violations.length = 0;
    this.pageErrors.length = 0;
    this.consoleErrors.length = 0;
    this.requests.length = 0;
    return problems;
  }

  // Storage or cookies the page left; cleared when found.
  async storageProblems() {
    const problems = [];
    const found = await this.page
      .evaluate(async () => {
        const out = [];
        try {
          if (localStorage.length) out.push(`localStorage has ${localStorage.length} item(s)`);
          if (sessionStorage.length) out.push(`sessionStorage has ${sessionStorage.length} item(s)`);
          localStorage.clear();
          sessionStorage.clear();
        } catch {
          // No storage on this document (about:blank).
        }
        if (document.cookie) out.push(`cookie ${document.cookie}`);
        if (indexedDB.databases) {
          for (const db of await indexedDB.databases()) {
            out.push(`indexedDB ${db.name}`);
            indexedDB.deleteDatabase(db.name);
          }
        }
        return out;
      })
      .catch(() => []);
    for (const f of found) problems.push(`storage: ${f}`);
    const cookies = await this.s.context.cookies();
    if (cookies.length) {
      problems.push(`storage: ${cookies.length} cookie(s)`);
      await this.s.context.clearCookies();
    }
    return problems;
  }
}

async function fresh(s, name) {
  const h = new Harness(s, name);
  s.current = h;
  try {
    // Any clock call would install the clock.
    if (!process.env.ORVEK_PAGE_REAL_CLOCK) await h.clock.resume();
  } catch {
    // Not paused.
  }
  await s.page.setViewportSize(VIEWPORT);
  await s.page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference", media: "screen" });
  return h;
}

async function finish(s, h, failed) {
  const problems = failed ? [] : await h.check();
  // Off the page, so nothing of this test reaches the next one's fake.
  await s.page.goto("about:blank").catch(() => {});
  s.current = null;
  if (problems.length) throw new Error(`after the test:\n  ${problems.join("\n  ")}`);
}

// A page test: `fn(h)` with a fresh fake; the after-test checks run when it
// returns. Options go to node:test (skip, only, timeout).
export function pageTest(name, fn, options = {}) {
  test(name, { timeout: 120000, ...options }, async () => {
    const s = await sharedState();
    const h = await fresh(s, name);
    let failed = true;
    try {
      await fn(h);
      failed = false;
    } finally {
      await finish(s, h, failed);
    }
  });
}

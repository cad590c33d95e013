// The harness itself: the window's page under the fake, scripted replies,
// operations, native items, the clock, and each after-test check caught on a
// small fixture page (the checks are called and their reports asserted).

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { fixtures, pageTest, PAGE_FILES, SITE_ROOT } from "./harness/index.mjs";

// A fixture page: its own index.html and app.js under the window's policy.
const blankPage = (body = "", script = "") => ({
  "/index.html": `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>t</title></head>` +
    `<body>${body}<script src="app.js"></script></body></html>`,
  "/app.js": `"use strict";\n${script}\ndocument.body.dataset.ready = "true";\n`,
});

// What `invoke` settles to, as {value} or {error}.
const invoke = (h, name, args) =>
  h.page.evaluate(
    async ([n, a]) => {
      try {
        const v = await window.orvek.invoke(n, a);
        return { value: v instanceof ArrayBuffer ? { byteLength: v.byteLength } : v };
      } catch (e) {
        return { error: String(e) };
      }
    },
    [name, args],
  );

pageTest("the window's page loads under the fake with its policy and nothing else", async (h) => {
  await h.open();
  await h.waitForCall("list_fonts");
  await h.waitForCall("list_jobs");
  assert.equal(await h.page.textContent("#foot .app-version"), "0.2.1");
  assert.deepEqual(h.calls().slice(0, 2).map((c) => c.name), ["app_info", "get_settings"]);
  const served = h.s.server.requests.filter((r) => r.status === 200).map((r) => r.path);
  assert.deepEqual([...new Set(served)].sort(), [...PAGE_FILES].sort());
  const response = await h.page.request.get(`${h.origin}/index.html`);
  const policy = response.headers()["content-security-policy"];
  assert.equal(policy, h.policy);
  assert.match(policy, /; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='$/);
  assert.ok(policy.includes(`media-src 'self' asset: http://asset.localhost ${h.origin}`), policy);
  assert.equal((await h.page.request.get(`${h.origin}/README`)).status(), 404);
  await h.shot("page");
});

pageTest("scripted replies: value, error, bytes, delay, none and a refusal", async (h) => {
  await h.open({ files: blankPage() });
  h.reply("app_info", { value: fixtures.signedInInfo() });
  assert.deepEqual(await invoke(h, "app_info", {}), { value: fixtures.signedInInfo() });
  h.reply("get_settings", { error: "the settings could not be read" });
  assert.deepEqual(await invoke(h, "get_settings"), { error: "the settings could not be read" });
  const font = h.native.fonts[0];
  assert.deepEqual(await invoke(h, "font_file", { family: font.family, bold: false }), {
    value: { byteLength: statSync(font.regular).size },
  });
  h.replyOnce("list_jobs", { delay: 150, value: [fixtures.entry()] });
  const started = Date.now();
  assert.deepEqual(await invoke(h, "list_jobs"), { value: [fixtures.entry()] });
  assert.ok(Date.now() - started >= 150);
  assert.deepEqual(await invoke(h, "list_jobs"), { value: [] }, "the default after the one scripted reply");
  h.reply("regroup", { none: true });
  const silent = await h.page.evaluate(() =>
    Promise.race([
      window.orvek.invoke("regroup", { words: [], length: "short" }).then(() => "answered"),
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => setTimeout(() => r("pending"), 0);
        c.port2.postMessage(0);
      }),
    ]),
  );
  assert.equal(silent, "pending");
  // A call the native reader refuses (a word without its times): marked, so
  // the replay checks that the reader does refuse it.
  h.reply("translate_captions", { refused: "invalid args `cues` for command `translate_captions`" });
  const refused = await invoke(h, "translate_captions", { cues: [{ start: 0 }], from: "am", to: "en" });
  assert.match(refused.error, /invalid args/);
  // Calls keep their order and the page clock's time.
  const names = h.calls().map((c) => c.name);
  assert.deepEqual(names, ["app_info", "get_settings", "font_file", "list_jobs", "list_jobs", "regroup", "translate_captions"]);
  for (const c of h.calls()) assert.equal(typeof c.time, "number");
});

pageTest("operations: dialogs and the opener scripted, others refused as the native side does", async (h) => {
  await h.open({ files: blankPage() });
  h.reply("dialog.open", { value: "/home/user/a.mp4" });
  h.reply("dialog.confirm", (args) => ({ value: args.message === "Remove it?" }));
  const got = await h.page.evaluate(async () => {
    const out = {};
    out.open = await orvek.dialog.open({ multiple: false, filters: [{ name: "Audio or video", extensions: ["mp4"] }] });
    out.save = await orvek.dialog.save({ defaultPath: "/tmp/a.srt" });
    out.yes = await confirm("Remove it?");
    out.no = await confirm("Something else?");
    out.site = await orvek.opener.openUrl("https://orvek.example/terms").then(() => "opened", String);
    out.elsewhere = await orvek.opener.openUrl("https://elsewhere.example/").then(() => "opened", String);
    out.message = await orvek.dialog.message("hi").then(() => "shown", String);
    return out;
  });
  assert.deepEqual(got, {
    open: "/home/user/a.mp4",
    save: null,
    yes: true,
    no: false,
    site: "opened",
    elsewhere: "opening this address is not allowed",
    message: "operation dialog.message is not allowed",
  });
  assert.equal(SITE_ROOT, "https://orvek.example");
  assert.deepEqual(h.calls("dialog.confirm").map((c) => c.args.message), ["Remove it?", "Something else?"]);
});

pageTest("events, drops and closes go through the bridge; the defaults send the landed events", async (h) => {
  const script = `
    window.seen = [];
    for (const name of ["job-update", "job-error", "job-done"]) orvek.listen(name, (e) => seen.push([e.event, e.payload]));
    orvek.onDragDrop((d) => seen.push(["drop", d.type, d.paths]));
    orvek.onBeforeClose(() => orvek.invoke("save_style", { style: window.savedStyle }));`;
  await h.open({ files: blankPage("", script) });
  await h.page.evaluate((style) => (window.savedStyle = style), h.native.style);
  await h.event("job-done", fixtures.done());
  await h.drop("drop", ["/home/user/b.mov"]);
  assert.equal(await h.close(), 1);
  assert.equal(h.calls("save_style").length, 1, "the close awaited the handler's save");

  h.fake.jobs.push(fixtures.entry());
  h.fake.results.set("job_1a2b", fixtures.done());
  assert.equal((await invoke(h, "open_job", { id: "job_1a2b" })).value.id, "job_1a2b");
  await invoke(h, "cancel_transcribe", { id: "job_1a2b" });
  const id = (await invoke(h, "transcribe", { path: `${h.mediaDir}/clip-h264-640x360.mp4`, fresh: true })).value;
  assert.match(id, /^job_[0-9a-f]+$/);
  await h.page.waitForFunction(() => window.seen.length >= 4);
  const seen = await h.page.evaluate(() => window.seen);
  assert.deepEqual(seen.slice(0, 2), [
    ["job-done", fixtures.done()],
    ["drop", "drop", ["/home/user/b.mov"]],
  ]);
  assert.deepEqual(seen[2], ["job-update", fixtures.entry({ opened: true })]);
  assert.deepEqual(seen[3], ["job-error", { id: "job_1a2b", error: "Cancelled.", cancelled: true }]);

  // The transcribed file is an asset now: the player reads it by ranges.
  const media = await h.page.evaluate(async (path) => {
    const v = document.createElement("video");
    v.src = orvek.assetUrl(path);
    document.body.append(v);
    await new Promise((resolve, reject) => {
      v.onloadedmetadata = resolve;
      v.onerror = () => reject(new Error(`media error ${v.error && v.error.code}`));
    });
    return [v.videoWidth, v.videoHeight, Math.round(v.duration)];
  }, `${h.mediaDir}/clip-h264-640x360.mp4`);
  assert.deepEqual(media, [640, 360, 2]);
});

pageTest("the page clock drives the page's timers", async (h) => {
  await h.open({ files: blankPage("", `window.arm = (style) => setTimeout(() => orvek.invoke("save_style", { style }), 400);`) });
  const at = (await h.page.evaluate(() => Date.now())) + 60000;
  await h.clock.pauseAt(at);
  await h.page.evaluate((style) => window.arm(style), h.native.style);
  await h.clock.runFor(399);
  assert.equal(h.calls("save_style").length, 0);
  await h.clock.runFor(2);
  await h.waitForCall("save_style");
  assert.ok(h.calls("save_style")[0].time >= at + 400);
});

// Each row provokes one fault on a fresh fixture page; the report must name it.
const faultRows = [
  {
    name: "an inline handler",
    body: `<button id="b" onclick="window.x = 1">b</button>`,
    act: (h) => h.page.click("#b"),
    report: /policy violation: script-src-attr/,
  },
  {
    name: "a stray fetch",
    act: (h) => h.page.evaluate(() => fetch("https://example.invalid/x").catch(() => {})),
    report: /policy violation: connect-src blocked https:\/\/example\.invalid/,
  },
  {
    name: "a storage write",
    act: (h) => h.page.evaluate(() => localStorage.setItem("k", "v")),
    report: /storage: localStorage has 1 item/,
  },
  {
    name: "an undeclared key",
    act: (h) => invoke(h, "app_info", { verbose: true }),
    report: /contract: app_info: undeclared key verbose/,
  },
  {
    name: "2.5 as a width",
    act: (h) =>
      invoke(h, "export_captions", { cues: [], format: "ass", dest: "/tmp/a.ass", latin: false, width: 2.5, height: 1080 }),
    report: /contract: export_captions: width is 2\.5, a fraction/,
  },
  {
    name: "a NaN time",
    act: (h) =>
      h.page.evaluate(() =>
        orvek
          .invoke("export_video", { cues: [], source: "/a.mp4", dest: "/b.mp4", duration: NaN, width: 1920, height: 1080, latin: false })
          .catch(() => {}),
      ),
    report: /contract: export_video: duration is null \(a NaN/,
  },
  {
    name: "an unknown event",
    act: (h) => h.event("job-updated", fixtures.entry()),
    report: /contract: unknown event job-updated/,
  },
  {
    name: "a null for an optional export key",
    act: (h) => invoke(h, "export_captions", { cues: [], format: "srt", dest: "/tmp/a.srt", latin: true, speakers: null }),
    report: /contract: export_captions: speakers is null/,
  },
  {
    name: "a key the page always sends left out",
    act: (h) => invoke(h, "transcribe", { path: "/a.mp4" }),
    report: /contract: transcribe: the page always sends fresh/,
  },
  {
    name: "an unknown command",
    act: (h) => invoke(h, "open_file", {}),
    report: /contract: unknown command open_file/,
  },
  {
    name: "a page error",
    act: (h) => h.page.evaluate(() => queueMicrotask(() => { throw new Error("boom"); })),
    report: /page error: Error: boom/,
  },
];

pageTest("every after-test check reports what it is there for", async (h) => {
  for (const row of faultRows) {
    await h.open({ files: blankPage(row.body || "") });
    await row.act(h);
    const problems = await h.check();
    assert.ok(problems.some((p) => row.report.test(p)), `${row.name}: ${JSON.stringify(problems)}`);
  }
  // A clean page reports nothing.
  await h.open({ files: blankPage() });
  assert.deepEqual(await h.check(), []);
});

pageTest("a media file the fake has not allowed is not served", async (h) => {
  await h.open({ files: blankPage() });
  const path = `${h.mediaDir}/clip-h264-360x640.mp4`;
  const url = await h.page.evaluate((p) => orvek.assetUrl(p), path);
  assert.equal((await h.page.request.get(url)).status(), 404);
  h.fake.allow(path);
  const part = await h.page.request.get(url, { headers: { Range: "bytes=0-99" } });
  assert.equal(part.status(), 206);
  assert.equal((await part.body()).length, 100);
  const size = statSync(path).size;
  assert.equal((await h.page.request.get(url, { headers: { Range: `bytes=${size}-` } })).status(), 416);
});

pageTest("the hand fixtures read as the native records", async (h) => {
  await h.open({ files: blankPage() });
  h.replyOnce("app_info", { value: fixtures.appInfo() }).replyOnce("app_info", { value: fixtures.signedInInfo() });
  h.reply("list_jobs", { value: [fixtures.entry(), fixtures.entry({ id: "job_2", state: "running", phase: "uploading", progress: 0.4, opened: false })] });
  h.replyOnce("open_job", { value: fixtures.done() }).replyOnce("open_job", { value: fixtures.longDone(400) });
  for (const [name, args] of [["app_info", {}], ["app_info", {}], ["list_jobs", {}], ["open_job", { id: "job_1a2b" }], ["open_job", { id: "job_1a2b" }], ["list_fonts", {}], ["get_settings", {}]]) {
    assert.ok("value" in (await invoke(h, name, args)), name);
  }
  await h.event("job-update", fixtures.entry());
  await h.event("job-done", fixtures.done());
  assert.equal(fixtures.longDone(400).cues.length, 400);
});

pageTest("the replay refuses a reply its reader refuses", async (h) => {
  const dir = mkdtempSync(join(tmpdir(), "orvek-replay-"));
  try {
    const { audio_seconds: _, ...noSeconds } = fixtures.done();
    const lines = [
      { type: "reply", name: "open_job", value: fixtures.done() },
      { type: "reply", name: "open_job", value: noSeconds },
      { type: "call", name: "set_viewing", args: { id: null } },
      { type: "call", name: "import_model", args: { path: 3 }, refused: true },
      { type: "call", name: "import_model", args: { path: "/m.gguf" }, refused: true },
      { type: "call", name: "save_style", args: { style: { ...h.native.style, size_pct: 90 } } },
      { type: "payload", event: "job-error", payload: { id: "job_1", error: "Cancelled.", cancelled: true } },
    ];
    const log = join(dir, "replay.jsonl");
    writeFileSync(log, lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
    const run = spawnSync(process.env.ORVEK_PAGE_TOOL, ["replay", log, join(import.meta.dirname, "page-contract.json")], { encoding: "utf8" });
    assert.equal(run.status, 1, run.stdout + run.stderr);
    const out = run.stdout.trim().split("\n");
    assert.match(out[0], /^line 2: reply of open_job: .*missing field `audio_seconds`/);
    assert.match(out[1], /^line 5: call import_model: marked as refused, but its arguments read/);
    assert.match(out[2], /^line 6: call save_style style: /);
    assert.equal(out[3], "replay: 7 lines, 3 refused");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The fixtures tool gives what the native writers write.
pageTest("the native fixtures are the native defaults", async (h) => {
  const again = JSON.parse(execFileSync(process.env.ORVEK_PAGE_TOOL, ["fixtures"], { encoding: "utf8" }));
  assert.deepEqual(again, h.native);
  assert.ok(h.native.fonts.some((f) => f.ethiopic && f.bundled));
  for (const f of h.native.fonts) assert.ok(readFileSync(f.regular).length > 1000, f.regular);
});

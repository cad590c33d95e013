// The panels' client module under node against service-harness (the real
// local service and job table, a stand-in backend), in temp data folders.
// ORVEK_SERVICE_HARNESS names the harness program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const Client = require(path.join(here, "../../integrations/adobe/shared/orvek-client.js"));
const Layers = require(path.join(here, "../../integrations/adobe/aftereffects/js/layers.js"));
const HARNESS = process.env.ORVEK_SERVICE_HARNESS;

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "orvek-client-"));
const wav = path.join(temp, "clip ሰላም \"one\".wav");
execFileSync("sox", ["-n", "-r", "16000", "-c", "1", wav, "synth", "2", "sine", "440"]);

// `hold`: a file whose appearance lets the stand-in backend answer its first
// chunk; until then the job stays running.
async function startHarness(dataDir, delayMs, hold) {
  const args = [dataDir, "--delay-ms", String(delayMs)];
  if (hold) args.push("--hold-file", hold);
  const child = spawn(HARNESS, args, { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      const m = /^port (\d+)\n/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", (code) => reject(new Error("service-harness ended with " + code)));
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return { port, stop: () => (child.kill(), exited) };
}

// The running app's status writers (see keepAppRunning).
const statusWriters = [];

// Rewrites jobs/app.json through a temporary file every 3 s, as the running
// app does: the client takes a status older than 15 s for a closed app, and a
// loaded machine runs these cases for longer than that.
function keepAppRunning(dir) {
  const write = () => {
    const file = path.join(dir, "jobs", "app.json");
    const status = { needs: null, ready: true, updated: Math.floor(Date.now() / 1000), version: "0.2.1" };
    fs.writeFileSync(file + ".tmp", JSON.stringify(status));
    fs.renameSync(file + ".tmp", file);
  };
  write();
  statusWriters.push(setInterval(write, 3000));
}

// A data home with jobs/app.json: by default that of a running app that can
// take jobs, kept fresh; else the given status as it is (null: no file).
function dataHome(name, appStatus) {
  const home = path.join(temp, name);
  const dir = path.join(home, Client.APP_ID);
  fs.mkdirSync(path.join(dir, "jobs"), { recursive: true });
  if (appStatus === undefined) keepAppRunning(dir);
  else if (appStatus !== null) fs.writeFileSync(path.join(dir, "jobs", "app.json"), JSON.stringify(appStatus));
  return { home, dir };
}

// The client on Linux rules with a transport that records every request,
// and the file access the panels have (the folder queue).
function makeClient(home, transport = Client.nodeTransport(http)) {
  const sent = [];
  const client = Client.createClient({
    platform: "linux",
    env: (name) => ({ XDG_DATA_HOME: home })[name],
    homedir: "/nonexistent",
    readText: Client.nodeFiles(fs),
    ...Client.nodeWriter(fs),
    request: (req) => {
      sent.push(req);
      return transport(req);
    },
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  });
  return { client, sent };
}

// How long the client waits for the folder queue's first status where the
// queue runs: the case ends when the status comes, and a loaded machine can
// take longer than the client's 10 s to pick a request up.
const QUEUE_RUNS_MS = 120000;

// What a host's sandbox does to a request to the local network.
const refused = () => Promise.reject(new TypeError("Network request denied by the sandbox"));

function statusRecorder() {
  const lines = [];
  return { lines, ui: { status: (t) => lines.push(t) }, last: () => lines[lines.length - 1] };
}

let main;
let mainHarness;
before(async () => {
  main = dataHome("main");
  mainHarness = await startHarness(main.dir, 0);
});
after(async () => {
  for (const writer of statusWriters) clearInterval(writer);
  if (mainHarness) await mainHarness.stop();
  fs.rmSync(temp, { recursive: true, force: true });
});

test("data folder by the app's rule on each system", () => {
  const rows = [
    [{ platform: "win32", env: (n) => ({ APPDATA: "C:\\U\\AppData\\Roaming" })[n] }, "C:\\U\\AppData\\Roaming\\ai.orvek.captions"],
    [{ platform: "win32", env: () => undefined, homedir: "C:\\Users\\a" }, "C:\\Users\\a\\AppData\\Roaming\\ai.orvek.captions"],
    [{ platform: "darwin", homedir: "/Users/a" }, "/Users/a/Library/Application Support/ai.orvek.captions"],
    [{ platform: "linux", env: (n) => ({ XDG_DATA_HOME: "/x", HOME: "/h" })[n] }, "/x/ai.orvek.captions"],
    [{ platform: "linux", env: (n) => ({ XDG_DATA_HOME: "rel", HOME: "/h" })[n] }, "/h/.local/share/ai.orvek.captions"],
    [{ platform: "linux", env: () => undefined, homedir: "" }, null],
  ];
  for (const [host, want] of rows) assert.equal(Client.dataDir(host), want, JSON.stringify(host));
});

test("job requests from the host's clips", () => {
  const job = Client.newJob(
    [
      { path: 'C:\\a "b"\\ሰላም.wav', timeline_start: 1.5, source_in: 0.25, source_out: 3 },
      { path: "/b.wav", timeline_start: NaN, source_in: Infinity },
      { path: "" },
      null,
    ],
    "Seq ሰላም",
  );
  assert.deepEqual(JSON.parse(JSON.stringify(job)), {
    media: [
      { path: 'C:\\a "b"\\ሰላም.wav', timeline_start: 1.5, source_in: 0.25, source_out: 3 },
      { path: "/b.wav", timeline_start: 0, source_in: 0, source_out: null },
    ],
    label: "Seq ሰላም",
  });
  assert.equal("label" in Client.newJob([{ path: "/a" }], ""), false);
  assert.throws(() => Client.newJob([{ path: "" }]), { message: Client.texts.noClips });
});

test("caption style from jobs/style.json, the default when missing or torn", () => {
  const rows = [
    [null, Client.DEFAULT_STYLE],
    ['{"size_pct": 7', Client.DEFAULT_STYLE],
    ['{"size_pct": 7, "bold": "yes", "font": "Noto Sans"}', { ...Client.DEFAULT_STYLE, size_pct: 7, font: "Noto Sans" }],
  ];
  for (const [text, want] of rows) assert.deepEqual(Client.readStyle(text), want, String(text));
});

test("the app's status decides whether a job can be sent", async () => {
  const now = Math.floor(Date.now() / 1000);
  const rows = [
    ["ready", { needs: null, ready: true, updated: now }, null],
    ["not ready, need unknown", { needs: "licence", ready: false, updated: now }, Client.texts.notReady],
    ["not signed in", { needs: "api_key", ready: false, updated: now }, Client.texts.needsApiKey],
    ["local mode", { needs: "model", ready: false, updated: now }, Client.texts.needsModel],
    ["app closed", { needs: null, ready: true, updated: now - 16 }, Client.texts.notRunning],
    ["never ran", null, Client.texts.notRunning],
  ];
  for (const [name, status, want] of rows) {
    const d = dataHome("status-" + name.replace(/ /g, "-"), status);
    const { client, sent } = makeClient(d.home);
    assert.equal(await client.appProblem(), want, name);
    // The panel's run stops there: nothing is sent.
    const rec = statusRecorder();
    await Client.runJob(client, { ui: rec.ui, media: async () => ({ clips: [{ path: wav }] }), place: async () => "" });
    if (want) {
      assert.equal(rec.last(), want, name);
      assert.equal(sent.length, 0, name);
    }
  }
});

for (const [name, transport] of [
  ["node http", Client.nodeTransport(http)],
  ["fetch", Client.fetchTransport(fetch)],
]) {
  test(`a job through ${name}: submitted, polled to done, SRT and JSON fetched`, async () => {
    const { client, sent } = makeClient(main.home, transport);
    const rec = statusRecorder();
    let placed = null;
    const view = await Client.runJob(client, {
      ui: rec.ui,
      pollMs: 50,
      media: async () => ({ label: "Comp 1", clips: [{ path: wav, timeline_start: 0, source_in: 0, source_out: 2 }] }),
      place: async (done) => {
        placed = done;
        return "placed";
      },
    });
    assert.equal(view && view.state, "done", rec.lines.join(" | "));
    assert.equal(view.label, "Comp 1");
    assert.equal(rec.last(), "placed");
    assert.match(placed.captions, /^1\r?\n00:00:00,\d{3} --> 00:00:0\d,\d{3}\r?\nhello from the harness/);
    assert.deepEqual(placed.style, Client.DEFAULT_STYLE);
    const doc = JSON.parse(await client.result(view.id, "json"));
    assert.equal(doc.format, "orvek-captions");
    assert.equal(doc.cues.map((c) => c.lines.join(" ")).join(" "), "hello from the harness");
    // The token went to the local service only.
    assert.ok(sent.length >= 3);
    for (const req of sent) {
      assert.ok(req.url.startsWith(`http://127.0.0.1:${mainHarness.port}/v1/jobs`), req.url);
      assert.match(req.headers.Authorization, /^Bearer [0-9a-f]{64}$/);
    }
    assert.equal(JSON.parse(sent[0].body).media[0].path, wav);
  });
}

test("the service's error texts are shown unchanged", async () => {
  const { client } = makeClient(main.home);
  let done = await client.submit(Client.newJob([{ path: wav }]));
  while (done.state !== "done") {
    assert.ok(done.state === "queued" || done.state === "running", done.state);
    await client.sleep(50);
    done = await client.job(done.id);
  }
  const rows = [
    ["relative media path", () => client.submit({ media: [{ path: "clip.wav" }] }), "not a readable file: clip.wav"],
    ["unknown job", () => client.job("0000000000000000"), "no such job"],
    ["unknown format", () => client.result(done.id, "SRT"), "unknown format SRT"],
  ];
  for (const [name, call, want] of rows) {
    await assert.rejects(call, (e) => e instanceof Client.ClientError && e.message === want, name);
  }
  const rec = statusRecorder();
  await Client.runJob(client, { ui: rec.ui, media: async () => ({ clips: [{ path: "rel.wav" }] }), place: async () => "" });
  assert.equal(rec.last(), "not a readable file: rel.wav");
});

test("service.json: a wrong token, a damaged file, no file", async () => {
  const file = path.join(main.dir, "service.json");
  const original = fs.readFileSync(file, "utf8");
  const info = JSON.parse(original);
  const rows = [
    ["wrong token", JSON.stringify({ ...info, token: "f".repeat(64) }), "missing or wrong token"],
    ["port not a number", JSON.stringify({ ...info, port: "80" }), Client.texts.badServiceFile],
    ["token with a line break", JSON.stringify({ ...info, token: "a\r\nX-Evil: 1" }), Client.texts.badServiceFile],
    ["torn file", original.slice(0, 20), Client.texts.badServiceFile],
    ["no file", null, Client.texts.notRunning],
  ];
  try {
    for (const [name, text, want] of rows) {
      if (text === null) fs.rmSync(file);
      else fs.writeFileSync(file, text);
      const { client } = makeClient(main.home);
      await assert.rejects(client.submit(Client.newJob([{ path: wav }])), { message: want }, name);
    }
  } finally {
    fs.writeFileSync(file, original);
  }
});

test("through the folder queue when the sandbox refuses the local network", async () => {
  const { client, sent } = makeClient(main.home, refused);
  const rec = statusRecorder();
  let placed = null;
  const view = await Client.runJob(client, {
    ui: rec.ui,
    pollMs: 50,
    folderWaitMs: QUEUE_RUNS_MS,
    media: async () => ({ label: "Seq", clips: [{ path: wav, source_out: 2 }] }),
    place: async (done) => ((placed = done), "placed"),
  });
  assert.equal(view && view.state, "done", rec.lines.join(" | "));
  assert.match(view.id, /^panel_\d+_[A-Za-z0-9]{12}$/);
  assert.equal(view.label, "Seq");
  assert.match(placed.captions, /hello from the harness/);
  assert.deepEqual(sent.map((r) => r.method), ["POST"]);
  assert.deepEqual(fs.readdirSync(path.join(main.dir, "jobs", "inbox")), []);
});

for (const [name, transport] of [
  ["the service", Client.nodeTransport(http)],
  ["the folder queue", refused],
]) {
  test(`Cancel ends a running job as cancelled, through ${name}`, async () => {
    const d = dataHome("cancel-" + name.replace(/ /g, "-"));
    // The stand-in backend holds its first chunk back until the cancel has
    // reached the job (its request answered; through the folder queue, its
    // file taken); the second media item gives the run a later point at
    // which it sees the cancel.
    const hold = path.join(temp, "hold-" + name.replace(/ /g, "-"));
    const inbox = path.join(d.dir, "jobs", "inbox");
    const cancelTaken = async () => {
      while (fs.existsSync(inbox) && fs.readdirSync(inbox).some((n) => n.endsWith(".cancel"))) {
        await new Promise((r) => setTimeout(r, 20));
      }
      fs.writeFileSync(hold, "");
    };
    const h = await startHarness(d.dir, 0, hold);
    try {
      const { client } = makeClient(d.home, transport);
      const rec = statusRecorder();
      let released = null;
      let placed = false;
      const view = await Client.runJob(client, {
        ui: {
          status: (text) => {
            rec.ui.status(text);
            if (!released && text.startsWith(Client.texts.cancelling)) released = cancelTaken();
          },
        },
        pollMs: 50,
        folderWaitMs: QUEUE_RUNS_MS,
        media: async () => ({ clips: [{ path: wav }, { path: wav, timeline_start: 2 }] }),
        place: async () => ((placed = true), ""),
        cancelRequested: () => true,
      });
      await released;
      assert.equal(view && view.state, "cancelled", rec.lines.join(" | "));
      assert.equal(rec.last(), "Cancelled");
      assert.equal(placed, false);
    } finally {
      await h.stop();
    }
  });
}

test("a stopped service", async () => {
  const d = dataHome("stopped");
  const h = await startHarness(d.dir, 0);
  await h.stop();
  const { client } = makeClient(d.home);
  await assert.rejects(client.submit(Client.newJob([{ path: wav }])), { message: Client.texts.notAnswering });
  // Nor does the folder queue answer: the request is taken back.
  const rec = statusRecorder();
  await Client.runJob(client, {
    ui: rec.ui,
    pollMs: 50,
    folderWaitMs: 300,
    media: async () => ({ clips: [{ path: wav }] }),
    place: async () => "",
  });
  assert.equal(rec.last(), Client.texts.notAnswering);
  assert.deepEqual(fs.readdirSync(path.join(d.dir, "jobs", "inbox")), []);
});

test("After Effects text layers from cues and the caption style", () => {
  const comp = { width: 1920, height: 1000 };
  const cues = [
    { start: 0.5, end: 2, lines: ["one", "two"] },
    { start: 3, end: 3, lines: ["empty span"] },
    { start: 4, end: 5, lines: [] },
    { start: 6, end: 7, lines: ["ሰላም"] },
  ];
  const rows = [
    [{}, [[960, 1000 - 80 - 60 - 12.5], [960, 1000 - 80 - 12.5]]],
    [{ position: "top" }, [[960, 80 + 50], [960, 80 + 50]]],
    [{ position: "center" }, [[960, 500 - 30 + 17.5], [960, 500 + 17.5]]],
  ];
  for (const [change, positions] of rows) {
    const layers = Layers.textLayers(cues, { ...Client.DEFAULT_STYLE, ...change }, comp);
    assert.deepEqual(layers.map((l) => l.position), positions, JSON.stringify(change));
    assert.deepEqual(layers.map((l) => [l.name, l.text, l.start, l.end]), [
      ["Caption 1", "one\rtwo", 0.5, 2],
      ["Caption 4", "ሰላም", 6, 7],
    ]);
  }
  const [first] = Layers.textLayers(cues, { ...Client.DEFAULT_STYLE, size_pct: 0.1, text_color: "#FFD34D", stroke_color: "x" }, comp);
  assert.equal(first.fontSize, 8);
  assert.deepEqual(first.fillColor, [1, 211 / 255, 77 / 255]);
  assert.deepEqual(first.strokeColor, [1, 1, 1]);
  assert.equal(first.font, "NotoSansEthiopic-Bold");
});

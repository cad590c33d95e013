// The job list and the work screen: starting, the rows and the pill, the
// stop questions, the three job events, opening results and set_viewing.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settingsWith, settle, until } from "./harness/steps.mjs";

const UNSUPPORTED = (name) => `“${name}” is not a supported audio or video file.`;
const STARTED_NOTE = "This finishes at Orvek AI even if you open another file or close the app. ";
const RESUMABLE_NOTE = "You can open another file meanwhile. If you close the app, the upload continues when you open it again.";
const AGAIN = "Transcribe this file again? Your caption edits are replaced, and the transcription is billed again.";

const running = (over = {}) =>
  fixtures.entry({ state: "running", progress: 0.25, message: "Uploading", phase: "uploading", started: false, ...over });

// What the screen shows, for comparing two orders of the same events.
const screen = (h) =>
  h.page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    return {
      work: shown("work"), drop: shown("drop"), jobs: shown("jobs"), result: shown("result"),
      progress: shown("progress-box"), cancel: shown("cancel"), retranscribe: shown("retranscribe"),
      error: shown("error") ? document.getElementById("error").textContent : null,
      name: document.getElementById("file-name").textContent,
      text: document.getElementById("progress-text").textContent,
      pct: document.getElementById("progress-pct").textContent,
      news: document.querySelectorAll("#job-list .badge.new").length,
      pill: shown("jobs-pill") ? document.getElementById("jobs-pill").textContent : null,
      jobId: current.jobId,
    };
  });

const rows = (h) =>
  h.page.evaluate(() =>
    [...document.querySelectorAll("#job-list .job-row")].map((r) => ({
      state: r.classList.contains("running") ? "running" : r.classList.contains("done") ? "done" : "failed",
      name: r.querySelector(".job-name").textContent,
      title: r.querySelector(".job-name").title,
      line: r.querySelector(".job-line").textContent,
      buttons: [...r.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") || b.textContent.trim()),
      bar: r.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") ?? null,
    })),
  );

const viewing = (h) => h.calls("set_viewing").map((c) => c.args.id);

pageTest("start: accepted and refused paths, needKey, a failing transcribe", async (h) => {
  await openQuiet(h);
  await h.page.evaluate(() => start("/home/user/CLIP.MP4"));
  await until(h, () => current.jobId !== null);
  assert.deepEqual(h.calls("transcribe").map((c) => c.args), [{ path: "/home/user/CLIP.MP4", fresh: false }]);

  for (const [path, name] of [["/home/user/notes.txt", "notes.txt"], ["/home/user/README", "README"],
    ["C:\\my.dir\\clip", "clip"]]) {
    await openQuiet(h);
    const before = h.calls().length;
    await h.page.evaluate((p) => start(p), path);
    const s = await screen(h);
    assert.equal(s.error, UNSUPPORTED(name), path);
    assert.equal(s.name, name, path);
    assert.equal(s.progress, false, path);
    assert.deepEqual(h.calls().slice(before), [], path);
  }

  await openQuiet(h, { info: fixtures.appInfo({ has_api_key: false }), settings: settingsWith(h, { guide_seen: true, mode: "cloud" }) });
  // The start-up put the sign-in card up: hidden first, so that it is the start that shows it.
  await h.page.evaluate(() => show($("signin"), false));
  await h.page.evaluate(() => start("/home/user/a.mp4"));
  assert.deepEqual(await h.page.evaluate(() => ({ card: !$("signin").hidden, signingIn: document.body.classList.contains("signing-in"),
    drop: !$("drop").hidden, work: !$("work").hidden })), { card: true, signingIn: true, drop: false, work: false }, "the sign-in card");
  assert.equal(h.calls("transcribe").length, 1, "only the first start's");

  await openQuiet(h);
  const viewed = viewing(h).length;
  h.reply("transcribe", { error: "That file can't be read." });
  await h.page.evaluate(() => start("/home/user/broken.wav"));
  const s = await screen(h);
  assert.equal(s.error, "That file can't be read.");
  assert.equal(s.name, "broken.wav");
  assert.equal(s.progress, false);
  assert.equal(s.cancel, false);
  assert.deepEqual(viewing(h).slice(viewed), [null], "a failed start views nothing");
  assert.equal(await h.page.evaluate(() => jobs.size), 0);
});

pageTest("the first job-update before or after the transcribe reply ends on the same screen", async (h) => {
  const endings = [];
  for (const early of [true, false]) {
    await openQuiet(h);
    const e = running({ id: "job_77", path: "/home/user/talk.mp4", name: "talk.mp4", progress: 0.4, message: "Uploading" });
    h.reply("transcribe", async () => {
      if (early) await h.event("job-update", e);
      return { value: "job_77" };
    });
    await h.page.evaluate(() => start("/home/user/talk.mp4"));
    await until(h, () => current.jobId === "job_77");
    if (!early) await h.event("job-update", e);
    endings.push(await screen(h));
  }
  assert.deepEqual(endings[0], endings[1]);
  assert.equal(endings[0].text, "Uploading");
  assert.equal(endings[0].pct, "40%");
});

pageTest("the opened job-update before or after the open_job reply keeps the result face", async (h) => {
  const endings = [];
  for (const early of [true, false]) {
    const e = fixtures.entry();
    h.fake.jobs.push(e);
    h.fake.results.set(e.id, fixtures.done());
    await openQuiet(h);
    h.reply("open_job", async () => {
      if (early) await h.event("job-update", { ...e, opened: true });
      return { value: fixtures.done() };
    });
    h.reply("mark_job_opened", { value: null });
    await h.page.click("#job-list .job-open");
    await until(h, () => !document.getElementById("retranscribe").hidden);
    if (!early) await h.event("job-update", { ...e, opened: true });
    await h.page.click("#another");
    endings.push({ ...(await screen(h)), rows: await rows(h) });
    h.fake.jobs.length = 0;
  }
  assert.deepEqual(endings[0], endings[1]);
  assert.equal(endings[0].news, 0);
  assert.equal(endings[0].pill, null);
});

pageTest("paintJob: the note and the Cancel button", async (h) => {
  const cases = [
    [{ started: true }, true, STARTED_NOTE + "You’ll get a notification when the captions are ready.", false],
    [{ started: true }, false, STARTED_NOTE + "They wait for you in the list here.", false],
    [{ started: false, resumable: true }, true, RESUMABLE_NOTE, true],
    [{ started: false, resumable: false }, true, null, true],
  ];
  for (const [over, notify, note, cancel] of cases) {
    await openQuiet(h, { settings: settingsWith(h, { guide_seen: true, notify_when_done: notify }) });
    const got = await h.page.evaluate((o) => {
      jobs.set("job_9", { ...o.entry, id: "job_9" });
      showWork("job_9", "/home/user/a.mp4");
      const n = document.getElementById("progress-note");
      return { note: n.hidden ? null : n.textContent, cancel: !document.getElementById("cancel").hidden };
    }, { entry: running(over) });
    assert.deepEqual(got, { note, cancel }, JSON.stringify([over, notify]));
  }
});

pageTest("renderJobs: order, pill, rows per state and the names", async (h) => {
  await openQuiet(h);
  const order = await h.page.evaluate(() => {
    jobs.clear();
    for (const [id, created] of [["a", 10], ["b", 30], ["c", 20], ["d", 30]]) {
      jobs.set(id, { id, path: "/m/" + id + ".mp4", name: id, created, state: "done", opened: true, audio_seconds: 1 });
    }
    renderJobs();
    return [...document.querySelectorAll("#job-list .job-name")].map((n) => n.textContent);
  });
  assert.deepEqual(order, ["b", "d", "c", "a"], "newest first, equal seconds in map order");

  const pills = [
    [[running({ id: "r1" }), running({ id: "r2" }), fixtures.entry({ id: "d1" })], "2 transcribing"],
    [[fixtures.entry({ id: "d1" }), fixtures.entry({ id: "d2", opened: true })], "1 ready"],
    [[fixtures.entry({ id: "d1", opened: true })], null],
  ];
  for (const [list, pill] of pills) {
    const got = await h.page.evaluate((l) => {
      jobs.clear();
      for (const e of l) jobs.set(e.id, e);
      renderJobs();
      const p = document.getElementById("jobs-pill");
      return p.hidden ? null : p.textContent;
    }, list);
    assert.equal(got, pill, JSON.stringify(list.map((e) => [e.state, e.opened])));
  }

  await openQuiet(h);
  await h.page.evaluate((l) => { jobs.clear(); for (const e of l) jobs.set(e.id, e); renderJobs(); }, [
    running({ id: "r", name: "", path: "/home/user/Talk one.mp4", message: "", progress: 0.456, created: 3 }),
    fixtures.entry({ id: "d", name: "done.mp4", audio_seconds: 83.4, created: 2 }),
    fixtures.entry({ id: "f", name: "bad.wav", state: "failed", error: "That file can't be read.", created: 1 }),
    fixtures.entry({ id: "g", name: "bare.wav", state: "failed", error: null, created: 0 }),
  ]);
  assert.deepEqual(await rows(h), [
    { state: "running", name: "Talk one.mp4", title: "/home/user/Talk one.mp4", line: "Starting",
      buttons: ["View", "Stop and remove Talk one.mp4"], bar: "46" },
    { state: "done", name: "done.mp4 New", title: fixtures.MEDIA_PATH, line: "Ready · 1:23 of audio",
      buttons: ["Open", "Remove done.mp4"], bar: null },
    { state: "failed", name: "bad.wav", title: fixtures.MEDIA_PATH, line: "That file can't be read.",
      buttons: ["Try again", "Remove bad.wav"], bar: null },
    { state: "failed", name: "bare.wav", title: fixtures.MEDIA_PATH, line: "Failed",
      buttons: ["Try again", "Remove bare.wav"], bar: null },
  ]);
});

pageTest("clock and jobLine", async (h) => {
  await openQuiet(h);
  const got = await h.page.evaluate(() => ({
    clock: [0, -3, undefined, NaN, 59.4, 59.6, 83, 3599.6, 3600, 3723].map((s) => clock(s)),
    lines: [
      jobLine({ state: "done", audio_seconds: 3723 }),
      jobLine({ state: "done" }),
      jobLine({ state: "failed", error: "" }),
      jobLine({ state: "running", message: "Transcribing 3 of 9" }),
    ],
  }));
  assert.deepEqual(got, {
    clock: ["0:00", "0:00", "0:00", "0:00", "0:59", "1:00", "1:23", "1:00:00", "1:00:00", "1:02:03"],
    lines: ["Ready · 1:02:03 of audio", "Ready · 0:00 of audio", "Failed", "Transcribing 3 of 9"],
  });
});

pageTest("row actions: Try again, Transcribe again, View, Open", async (h) => {
  const failed = fixtures.entry({ id: "job_f", state: "failed", error: "Network", path: "/home/user/a.mp4", name: "a.mp4" });
  h.fake.jobs.push(failed);
  await openQuiet(h);
  h.reply("transcribe", { value: "job_new" });
  await h.page.click("#job-list .job-retry");
  await until(h, () => current.jobId === "job_new");
  assert.deepEqual(h.calls("remove_job").map((c) => c.args), [{ id: "job_f" }]);
  assert.deepEqual(h.calls("transcribe").map((c) => c.args), [{ path: "/home/user/a.mp4", fresh: false }]);
  assert.equal(await h.page.evaluate(() => jobs.has("job_f")), false);

  // Transcribe again: a question; yes starts fresh and the earlier job stays.
  const e = fixtures.entry();
  h.fake.jobs.length = 0;
  h.fake.jobs.push(e);
  h.fake.results.set(e.id, fixtures.done());
  await openQuiet(h);
  await h.page.click("#job-list .job-open");
  await until(h, () => !document.getElementById("retranscribe").hidden);
  const asked = [];
  let answer = false;
  h.reply("dialog.confirm", (args) => { asked.push(args); return { value: answer }; });
  h.reply("transcribe", { value: "job_again" });
  const starts = h.calls("transcribe").length;
  await h.page.click("#retranscribe");
  await until(h, () => true);
  await settle(h);
  await settle(h);
  assert.equal(h.calls("transcribe").length, starts, "no leaves it");
  answer = true;
  await h.page.click("#retranscribe");
  await h.waitForCall("transcribe", { count: starts + 1 });
  assert.deepEqual(asked.map((a) => a.message), [AGAIN, AGAIN]);
  assert.deepEqual(h.calls("transcribe").slice(starts).map((c) => c.args), [{ path: fixtures.MEDIA_PATH, fresh: true }]);
  await h.event("job-update", running({ id: "job_again", created: e.created + 5 }));
  assert.equal(await h.page.evaluate(() => jobs.has("job_1a2b") && jobs.has("job_again")), true);

  // View opens the running job's progress face.
  await h.page.click("#another");
  await h.page.click("#job-list .job-view");
  assert.equal((await screen(h)).jobId, "job_again");
  assert.deepEqual(viewing(h).slice(-3), ["job_again", null, "job_again"]);
});

pageTest("stopping: the three questions, no, yes, and removing a done job", async (h) => {
  const cases = [
    [{ started: true, phase: "waiting" }, "“clip.mp4” is already being transcribed at Orvek AI and is charged either way. Stop waiting for it? Adding the same file again today picks up the result at no extra charge."],
    [{ phase: "preparing" }, "Stop “clip.mp4”? Nothing has been charged for it."],
    [{ phase: "uploading" }, "Stop “clip.mp4”? Nothing has been charged for it."],
    [{ phase: "waiting" }, "Stop transcribing “clip.mp4”?"],
    [{ phase: "transcribing" }, "Stop transcribing “clip.mp4”?"],
  ];
  for (const [over, question] of cases) {
    h.fake.jobs.length = 0;
    h.fake.jobs.push(running({ id: "job_s", name: "clip.mp4", ...over }));
    await openQuiet(h);
    const asked = [];
    h.reply("dialog.confirm", (args) => { asked.push(args.message); return { value: false }; });
    await h.page.click("#job-list .job-stop");
    await until(h, () => true);
    await settle(h);
    assert.equal(asked.length, 1, question);
    assert.equal(asked[0], question);
    assert.equal(h.calls("cancel_transcribe").length, 0);
    assert.equal((await rows(h)).length, 1, "no changes nothing");
  }
  // Yes sends only cancel_transcribe; the row stays until the cancel arrives.
  h.reply("dialog.confirm", { value: true });
  h.reply("cancel_transcribe", { value: null });
  await h.page.click("#job-list .job-stop");
  await h.waitForCall("cancel_transcribe");
  await settle(h);
  assert.deepEqual(h.calls().filter((c) => !c.name.startsWith("dialog.")).slice(-1).map((c) => c.name), ["cancel_transcribe"]);
  assert.equal((await rows(h)).length, 1);
  await h.event("job-error", { id: "job_s", error: "Cancelled.", cancelled: true });
  assert.equal((await rows(h)).length, 0);

  // A done job goes without a question.
  h.fake.jobs.length = 0;
  h.fake.jobs.push(fixtures.entry({ id: "job_d" }));
  await openQuiet(h);
  const before = h.calls().length;
  await h.page.click("#job-list .job-stop");
  await h.waitForCall("remove_job");
  assert.deepEqual(h.calls().slice(before).map((c) => [c.name, c.args]), [["remove_job", { id: "job_d" }]]);
  assert.equal((await rows(h)).length, 0);
});

pageTest("job-done: on screen in Settings gives Show, elsewhere Open", async (h) => {
  await openQuiet(h);
  await h.event("job-update", running({ id: "job_1a2b" }));
  await h.page.click("#job-list .job-view");
  await h.page.click("#tab-settings");
  await h.event("job-update", fixtures.entry());
  await h.event("job-done", fixtures.done());
  const got = await h.page.evaluate(() => ({
    result: !document.getElementById("retranscribe").hidden && current.cues.length === 2,
    captions: !document.getElementById("view-captions").hidden,
    toast: [...document.querySelectorAll("#toasts .toast")].map((t) => [t.querySelector(".msg").textContent, t.querySelector(".toast-action")?.textContent]),
  }));
  assert.deepEqual(got, { result: true, captions: false, toast: [["Captions for “interview.mp4” are ready.", "Show"]] });
  await h.page.click("#toasts .toast-action");
  assert.equal(await h.page.evaluate(() => !document.getElementById("view-captions").hidden), true);

  await openQuiet(h);
  await h.event("job-update", fixtures.entry({ id: "job_other", name: "" , path: "/home/user/other.mp3" }));
  await h.event("job-done", fixtures.done({ id: "job_other", path: "/home/user/other.mp3" }));
  const other = await h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((t) => [t.querySelector(".msg").textContent, t.querySelector(".toast-action")?.textContent]));
  assert.deepEqual(other, [["Captions for “other.mp3” are ready.", "Open"]]);
  h.fake.results.set("job_other", fixtures.done({ id: "job_other", path: "/home/user/other.mp3" }));
  await h.page.click("#toasts .toast-action");
  await h.waitForCall("open_job");
  assert.deepEqual(h.calls("open_job").map((c) => c.args), [{ id: "job_other" }]);
});

pageTest("job-error: alert on screen, home after a cancel, toasts elsewhere, silent cancels", async (h) => {
  await openQuiet(h);
  await h.event("job-update", running({ id: "job_x", name: "x.mp4" }));
  await h.page.click("#job-list .job-view");
  await h.event("job-update", running({ id: "job_x", name: "x.mp4", state: "failed", error: "Upload failed." }));
  await h.event("job-error", { id: "job_x", error: "Upload failed.", cancelled: false });
  let s = await screen(h);
  assert.equal(s.error, "Upload failed.");
  assert.equal(s.progress, false);
  assert.equal(s.cancel, false);

  await openQuiet(h);
  await h.event("job-update", running({ id: "job_y", name: "y.mp4" }));
  await h.page.click("#job-list .job-view");
  await h.event("job-error", { id: "job_y", error: "Cancelled.", cancelled: true });
  s = await screen(h);
  assert.equal(s.work, false);
  assert.equal(s.drop, true);
  assert.equal(await h.page.evaluate(() => jobs.has("job_y")), false);

  await openQuiet(h);
  await h.event("job-update", running({ id: "job_z", name: "z.mp4" }));
  await h.event("job-error", { id: "job_z", error: "Disk full.", cancelled: false });
  await h.event("job-error", { id: "job_unknown", error: "Gone.", cancelled: false });
  await h.event("job-error", { id: "job_z2", error: "Cancelled.", cancelled: true });
  const toasts = await h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((t) => [t.className, t.querySelector(".msg").textContent]));
  assert.deepEqual(toasts, [["toast error", "“z.mp4”: Disk full."], ["toast error", "“A file”: Gone."]]);
  assert.equal(await h.page.evaluate(() => document.body.textContent.toLowerCase().includes("cancelled")), false);
});

pageTest("showResult: notes, file-meta, mark_job_opened at once, a failing open_job", async (h) => {
  const notes = [
    [{ reused: true }, "This is your earlier transcription of this file, so it was not charged again. Use Transcribe again for a new one."],
    [{ approximate_timing: true }, "The cloud API returned text without word times, so caption timing is spread evenly."],
    [{}, null],
  ];
  for (const [over, note] of notes) {
    const e = fixtures.entry();
    h.fake.jobs.length = 0;
    h.fake.jobs.push(e);
    h.fake.results.set(e.id, fixtures.done({ audio_seconds: 83.46, ...over }));
    await openQuiet(h);
    h.reply("mark_job_opened", { none: true });
    await h.page.click("#job-list .job-open");
    await until(h, () => !document.getElementById("retranscribe").hidden);
    const got = await h.page.evaluate(() => ({
      warn: document.getElementById("warn").hidden ? null : document.getElementById("warn").textContent,
      meta: document.getElementById("file-meta").textContent,
      retranscribe: !document.getElementById("retranscribe").hidden,
      progress: !document.getElementById("progress-box").hidden,
      opened: jobs.get("job_1a2b").opened,
      tracks: Object.keys(current.tracks).sort(),
      enWords: current.tracks.en.words.length,
      speakers: current.speakers.length,
    }));
    assert.deepEqual(got, { warn: note, meta: "· 01:23.4 · cloud", retranscribe: true, progress: false, opened: true,
      tracks: ["am", "en"], enWords: 0, speakers: 2 }, JSON.stringify(over));
    assert.deepEqual(h.calls("mark_job_opened").map((c) => c.args).slice(-1), [{ id: "job_1a2b" }]);
    await h.page.click("#another");
    assert.equal((await screen(h)).news, 0, "the New mark drops before mark_job_opened answers");
  }

  await openQuiet(h);
  await h.event("job-update", fixtures.entry({ id: "job_gone" }));
  h.reply("open_job", { error: "These captions are no longer saved. Transcribe the file again." });
  await h.page.click("#job-list .job-open");
  await until(h, () => document.querySelector("#toasts .toast.error"));
  const s = await screen(h);
  assert.equal(s.work, false);
  assert.equal(s.drop, true);
});

pageTest("set_viewing follows the screen", async (h) => {
  await openQuiet(h);
  h.reply("transcribe", { value: "job_v" });
  await h.page.evaluate(() => start("/home/user/v.mp4"));
  await until(h, () => current.jobId === "job_v");
  await h.page.click("#another");
  h.reply("transcribe", { error: "That file can't be read." });
  await h.page.evaluate(() => start("/home/user/w.mp4"));
  assert.deepEqual(viewing(h), ["job_v", null, null]);
});

pageTest("hostile file names and error texts stay text in rows, titles, names and toasts", async (h) => {
  for (const text of ["<img src=x onerror=window.pwned=1>", "\"'><b>x</b>", "&amp;", "ሰላም <ዓለም>"]) {
    await openQuiet(h);
    await h.event("job-update", running({ id: "job_h1", name: text, path: "/home/user/" + text }));
    await h.event("job-update", fixtures.entry({ id: "job_h2", name: "", path: "/home/user/" + text, state: "failed", error: text }));
    await h.event("job-error", { id: "job_h1", error: text, cancelled: false });
    const got = await h.page.evaluate(() => ({
      names: [...document.querySelectorAll("#job-list .job-name")].map((n) => [n.textContent, n.title]),
      lines: [...document.querySelectorAll("#job-list .job-line")].map((n) => n.textContent),
      labels: [...document.querySelectorAll("#job-list [aria-label]")].map((n) => n.getAttribute("aria-label")),
      toast: document.querySelector("#toasts .toast .msg").textContent,
      injected: document.querySelectorAll("#job-list img, #job-list b, #toasts img, #toasts b").length,
      pwned: window.pwned === 1,
    }));
    const base = text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
    assert.deepEqual(got.names.map((n) => n[1]), ["/home/user/" + text, "/home/user/" + text], text);
    assert.equal(got.names[0][0], text);
    assert.equal(got.names[1][0], base);
    assert.equal(got.lines[1], text);
    assert.deepEqual(got.labels.filter((l) => l.includes("Stop")), ["Stop and remove " + text]);
    assert.equal(got.toast, `“${text}”: ${text}`);
    assert.equal(got.injected, 0);
    assert.equal(got.pwned, false);
  }
});

pageTest("screenshots of the job list and the work screen", async (h) => {
  h.fake.jobs.push(
    running({ id: "job_r", name: "Interview Addis.mp4", path: "/home/user/Interview Addis.mp4", created: 30, progress: 0.42, message: "Uploading 42%" }),
    fixtures.entry({ id: "job_n", name: "podcast-ep12.mp3", path: "/home/user/podcast-ep12.mp3", created: 20, audio_seconds: 3723 }),
    fixtures.entry({ id: "job_f", name: "field-notes.wav", path: "/home/user/field-notes.wav", created: 10, state: "failed", error: "That file can't be read." }),
  );
  await openQuiet(h);
  await h.shot("home");
  await h.page.click("#job-list .job-view");
  await h.shot("progress");
  await h.event("job-update", running({ id: "job_r", name: "Interview Addis.mp4", state: "failed", error: "The upload stopped: the connection was lost." }));
  await h.event("job-error", { id: "job_r", error: "The upload stopped: the connection was lost.", cancelled: false });
  await h.shot("error");
});

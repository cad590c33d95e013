// The caption list and its editing: the virtual list, the editor and its
// checks, the caption-length toolbar, and the debounced saves per job.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { click, eachRow, editAndSave, editorNow, openQuiet, settle, storeSaves, until } from "./harness/steps.mjs";

const OVERLAP = "Times overlap the caption before or after.";
const SHORT = "End must be at least 0.2 s after start.";
const TIMES = "Write times like 01:23.4";
const EMPTY = "Type the caption text, or use Delete caption.";

const w = (text, start, end, speaker) => (speaker === undefined ? { text, start, end } : { text, start, end, speaker });
const cue = (words, speaker) => {
  const c = { start: words[0].start, end: words[words.length - 1].end, lines: [words.map((x) => x.text).join(" ")], words };
  if (speaker !== undefined) c.speaker = speaker;
  return c;
};

// The three captions of the editor cases: the second starts 40 ms after the
// first ends, as the cue builder places continuous speech.
function editDone(over = {}) {
  const cues = [
    cue([w("ሰላም", 0.5, 0.9, 0), w("ለሁላችሁ", 0.95, 1.234, 0)], 0),
    cue([w("እንኳን", 1.274, 1.5), w("ደህና", 1.55, 1.7), w("መጣችሁ", 1.75, 1.9)]),
    cue([w("ዛሬ", 5.0, 5.5, 1), w("እንጀምር", 5.6, 6.2, 1)], 1),
  ];
  return fixtures.done({ cues, words: cues.flatMap((c) => c.words), ...over });
}

// The real page with `done` opened from the list.
async function openResult(h, done = fixtures.done(), entry = {}) {
  const e = fixtures.entry({ id: done.id, path: done.path, ...entry });
  h.fake.jobs.push(e);
  h.fake.results.set(e.id, done);
  await openQuiet(h);
  await h.page.click(`#job-list .job-open`);
  await until(h, (n) => !document.getElementById("result").hidden && current.cues.length === n, done.cues.length);
}

const pauseClock = async (h) => {
  const at = (await h.page.evaluate(() => Date.now())) + 1000;
  await h.clock.pauseAt(at);
};

pageTest("parseTime and retime", async (h) => {
  await openQuiet(h);
  const got = await h.page.evaluate(() => ({
    times: ["83.4", "1:23.4", "01:23.4", "0:01:23.4", "1:2:3", "", "  ", "-1", "1:x", "Infinity", "0x10"].map((t) => parseTime(t)),
    rhythm: retime({ start: 1, end: 2, speaker: 3, words: [{ text: "a", start: 1, end: 1.2 }, { text: "b", start: 1.5, end: 1.6 },
      { text: "c", start: 1.8, end: 2 }] }, ["x", "y", "z"], 10, 12),
    even: retime({ start: 1, end: 2, words: [{ text: "a", start: 1, end: 2 }, { text: "b", start: 1, end: 2 }, { text: "c", start: 1, end: 2 }] },
      ["x", "y"], 4, 5),
  }));
  assert.deepEqual(got.times.map((t) => (Number.isNaN(t) ? "NaN" : t)),
    [83.4, 83.4, 83.4, 83.4, 3723, 0, 0, "NaN", "NaN", "NaN", 16]);
  assert.deepEqual(got.rhythm, [
    { text: "x", start: 10, end: 10.4, speaker: 3 }, { text: "y", start: 11, end: 11.2, speaker: 3 },
    { text: "z", start: 11.6, end: 12, speaker: 3 }]);
  assert.deepEqual(got.even, [{ text: "x", start: 4, end: 4.5 }, { text: "y", start: 4.5, end: 5 }], "an absent speaker stays absent");
});

pageTest("the editor's checks, in their order, and the cleaned lines", async (h) => {
  await openResult(h, editDone());
  const rows = [
    [{ text: "  \n \n" }, EMPTY],
    [{ start: "1:x" }, TIMES],
    [{ end: "-1" }, TIMES],
    [{ start: "00:01.2", end: "00:01.4" }, SHORT],
    [{ start: "00:01.5", end: "00:06.0" }, OVERLAP],
  ];
  for (const [fields, message] of rows) {
    assert.equal(await editAndSave(h, 2, fields), message, JSON.stringify(fields));
    const kept = await h.page.evaluate(() => [current.cues[2].start, current.cues[2].end, cueView.frozen,
      document.querySelector("#cue-2").classList.contains("editing")]);
    assert.deepEqual(kept, [5, 6.2, true, true], "the cue and the editor stay");
    await h.page.click("#cue-2 .e-cancel");
  }
  assert.equal(await editAndSave(h, 2, { text: "  ዛሬ    እንጀምር \n\n  ", start: "00:02.0", end: "00:02.2" }), null);
  const saved = await h.page.evaluate(() => current.cues[2]);
  assert.deepEqual([saved.start, saved.end, saved.lines, saved.speaker], [2, 2.2, ["ዛሬ እንጀምር"], 1]);
});

pageTest("untouched time fields keep the caption's exact times", async (h) => {
  await openResult(h, editDone());
  // Text only: the start field reads 00:01.2 but the cue keeps 1.274.
  assert.equal(await editAndSave(h, 1, { text: "እንኳን ደህና መጡ" }), null);
  const kept = await h.page.evaluate(() => current.cues[1]);
  assert.deepEqual([kept.start, kept.end, kept.words.map((x) => [x.text, x.start, x.end])],
    [1.274, 1.9, [["እንኳን", 1.274, 1.5], ["ደህና", 1.55, 1.7], ["መጡ", 1.75, 1.9]]]);
  // A typed start is read as typed.
  assert.equal(await editAndSave(h, 1, { start: "00:01.2" }), OVERLAP);
  await h.page.click("#cue-1 .e-cancel");

  const short = editDone();
  short.cues[0] = cue([w("ሰላም", 0.5, 1.2)]);
  short.cues[1] = cue([w("እንኳን", 1.25, 1.48)]);
  short.words = short.cues.flatMap((c) => c.words);
  await openResult(h, short);
  assert.equal(await editAndSave(h, 1, { text: "እንኳን!" }), null, "shown as 00:01.2 to 00:01.4, 0.23 s long");
  assert.deepEqual(await h.page.evaluate(() => [current.cues[1].start, current.cues[1].end]), [1.25, 1.48]);
});

pageTest("Escape and Cancel close the editor unchanged; Ctrl+Enter saves; Delete removes", async (h) => {
  await openResult(h, editDone());
  await h.page.evaluate(() => editCue(0));
  await h.page.fill("#cue-0 textarea", "changed");
  await h.page.press("#cue-0 textarea", "Escape");
  assert.deepEqual(await h.page.evaluate(() => [cueView.frozen, current.cues[0].lines[0], !!document.querySelector(".editing")]),
    [false, "ሰላም ለሁላችሁ", false]);
  await h.page.evaluate(() => editCue(0));
  await h.page.fill("#cue-0 textarea", "አዲስ ቃል");
  await h.page.press("#cue-0 textarea", "Control+Enter");
  assert.equal(await h.page.evaluate(() => current.cues[0].lines[0]), "አዲስ ቃል");
  await h.page.evaluate(() => editCue(1));
  await h.page.click("#cue-1 .e-del");
  assert.deepEqual(await h.page.evaluate(() => [current.cues.length, document.getElementById("cue-count").textContent,
    current.words.length]), [2, "2", 4]);
});

pageTest("three quick edits give one save with the last state; an emptied list saves nothing", async (h) => {
  await openResult(h, fixtures.done());
  await pauseClock(h);
  for (const text of ["one", "two", "three"]) {
    await h.page.evaluate((t) => { current.cues[0] = { ...current.cues[0], lines: [t] }; cuesEdited(); }, text);
    await h.clock.runFor(200);
  }
  assert.equal(h.calls("save_job_edits").length, 0);
  await h.clock.runFor(301);
  await h.waitForCall("save_job_edits");
  await settle(h);
  const saves = h.calls("save_job_edits");
  assert.equal(saves.length, 1);
  const args = saves[0].args;
  assert.deepEqual(Object.keys(args), ["id", "cues", "words", "speakers", "translations"]);
  assert.equal(args.cues[0].lines[0], "three");
  assert.deepEqual(Object.keys(args.translations), ["en"]);
  assert.equal(args.translations.en[0].lines[0], "Hello everyone");
  assert.equal(args.speakers.length, 2);

  await h.page.evaluate(() => { current.cues.length = 0; cuesEdited(); });
  await h.clock.runFor(1000);
  await settle(h);
  assert.equal(h.calls("save_job_edits").length, 1, "an emptied list is not saved");
  assert.equal(await h.page.textContent("#cue-count"), "0");
});

pageTest("the last captions deleted one after another within the delay are never saved empty, in any language", async (h) => {
  const done = fixtures.done();
  await openResult(h, done);
  storeSaves(h);
  await pauseClock(h);
  const del = (i) => h.page.evaluate((n) => document.querySelector(`#cue-${n} [data-del]`).click(), i);
  await del(1);
  await h.clock.runFor(200);
  await del(0);
  await h.clock.runFor(600);
  await h.waitForCall("save_job_edits");
  await settle(h);
  assert.deepEqual(h.calls("save_job_edits").map((c) => c.args.cues.length), [1], "the save keeps the list it was asked for");
  assert.equal(await h.page.textContent("#cue-count"), "0");

  // The translation emptied while shown, then an edit of the original: the
  // translation is saved as it was before its deletions.
  await h.page.evaluate(() => openJob("job_1a2b"));
  await until(h, () => current.cues.length === 1);
  await h.page.evaluate(() => useTrack("en"));
  await del(1);
  await h.clock.runFor(200);
  await del(0);
  await h.page.evaluate(() => useTrack("am"));
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["ሰላም"] }; cuesEdited(); });
  await h.clock.runFor(600);
  await h.waitForCall("save_job_edits", { count: 2 });
  await settle(h);
  const last = h.calls("save_job_edits").at(-1).args;
  assert.deepEqual([last.cues.length, last.translations.en.length], [1, 1]);

  // Reopened: the captions last saved.
  await h.page.evaluate(() => openJob("job_1a2b"));
  await until(h, () => current.cues.length === 1);
  assert.deepEqual(await h.page.evaluate(() => [current.cues[0].lines[0], current.tracks.en.cues.length]), ["ሰላም", 1]);
});

pageTest("a pending save per job: edits of two jobs within 500 ms both arrive; reopening flushes first", async (h) => {
  const a = fixtures.done({ id: "job_aaaa" });
  const b = fixtures.done({ id: "job_bbbb" });
  h.fake.jobs.push(fixtures.entry({ id: "job_aaaa", name: "a.mp4", created: 2 }), fixtures.entry({ id: "job_bbbb", name: "b.mp4", created: 1 }));
  h.fake.results.set("job_aaaa", a);
  h.fake.results.set("job_bbbb", b);
  await openQuiet(h);
  const open = async (id) => {
    await h.page.evaluate((j) => openJob(j), id);
    await until(h, (j) => current.jobId === j && current.cues.length > 0, id);
  };
  await open("job_aaaa");
  await pauseClock(h);
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["edit of A"] }; cuesEdited(); });
  await h.clock.runFor(100);
  await open("job_bbbb");
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["edit of B"] }; cuesEdited(); });
  await h.clock.runFor(600);
  await h.waitForCall("save_job_edits", { count: 2 });
  const saves = h.calls("save_job_edits").map((c) => [c.args.id, c.args.cues[0].lines[0]]).sort();
  assert.deepEqual(saves, [["job_aaaa", "edit of A"], ["job_bbbb", "edit of B"]]);

  // An edit of B, then B opened again at once: its save goes before open_job.
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["again B"] }; cuesEdited(); });
  const before = h.calls().length;
  await h.page.evaluate(() => openJob("job_bbbb"));
  const order = h.calls().slice(before).map((c) => c.name).filter((n) => n === "save_job_edits" || n === "open_job");
  assert.deepEqual(order, ["save_job_edits", "open_job"]);
});

pageTest("flushEdits sends a pending save at once and waits for its answer; quit and close do too", async (h) => {
  await openResult(h, fixtures.done());
  await pauseClock(h);
  let answer;
  h.reply("save_job_edits", () => new Promise((r) => { answer = () => r({ value: null }); }));
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["x"] }; cuesEdited(); window.__flushed = false;
    flushEdits().then(() => { window.__flushed = true; }); });
  await h.waitForCall("save_job_edits");
  await settle(h);
  assert.equal(await h.page.evaluate(() => window.__flushed), false, "not before the answer");
  answer();
  await until(h, () => window.__flushed === true);

  // The quit question's yes: the save first, then quit_app.
  h.reply("save_job_edits", { value: null });
  h.reply("dialog.confirm", { value: true });
  h.reply("quit_app", { none: true });
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["y"] }; cuesEdited(); });
  await h.event("confirm-close", 1);
  await h.waitForCall("quit_app");
  const tail = h.calls().map((c) => c.name).filter((n) => n === "save_job_edits" || n === "quit_app").slice(-2);
  assert.deepEqual(tail, ["save_job_edits", "quit_app"]);

  // The window's close: the before-close handlers send it.
  const count = h.calls("save_job_edits").length;
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["z"] }; cuesEdited(); });
  await h.close();
  assert.equal(h.calls("save_job_edits").length, count + 1);
});

pageTest("a failing save shows one toast per job until a save succeeds", async (h) => {
  await openResult(h, fixtures.done());
  const fail = "These captions could not be saved: No space left on device (os error 28).";
  h.reply("save_job_edits", { error: fail });
  const edit = async (t) => {
    await h.page.evaluate((x) => { current.cues[0] = { ...current.cues[0], lines: [x] }; cuesEdited(); }, t);
    await h.page.evaluate(() => flushSaves());
  };
  const toasts = () => h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast.error .msg")].map((m) => m.textContent));
  await edit("a");
  await edit("b");
  assert.deepEqual(await toasts(), [fail]);
  h.reply("save_job_edits", { value: null });
  await edit("c");
  h.reply("save_job_edits", { error: fail });
  await edit("d");
  assert.deepEqual(await toasts(), [fail, fail]);
});

pageTest("toolbar: nothing without words, a regroup replaces the cues and saves, a failure changes nothing", async (h) => {
  await openQuiet(h);
  await h.page.click("#len-standard", { force: true }).catch(() => {});
  await h.page.evaluate(() => document.getElementById("len-standard").click());
  assert.equal(h.calls("regroup").length, 0);

  await openResult(h, fixtures.longDone(300));
  await h.page.evaluate(() => { $("cue-list").scrollTop = cueOffsets()[100]; drawCues(true); });
  const topStart = await h.page.evaluate(() => current.cues[cueIndexAt(cueOffsets(), $("cue-list").scrollTop)].start);
  // Pairs of the cues merged: the first caption at or after the old top row's start comes to the top.
  h.reply("regroup", (args) => {
    const cues = [];
    for (let i = 0; i < args.words.length; i += 4) {
      const ws = args.words.slice(i, i + 4);
      cues.push({ start: ws[0].start, end: ws[ws.length - 1].end, lines: [ws.map((x) => x.text).join(" ")], words: ws });
    }
    return { value: cues };
  });
  await h.page.click("#len-long");
  await h.waitForCall("save_job_edits", { count: 0 }).catch(() => {});
  await until(h, () => current.cues.length === 150);
  const after = await h.page.evaluate(() => ({
    top: current.cues[cueIndexAt(cueOffsets(), $("cue-list").scrollTop)].start,
    length: settings.caption_length,
    pressed: [...document.querySelectorAll("[data-len]")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.len),
    track: current.tracks[current.lang].cues === current.cues,
  }));
  assert.deepEqual(after, { top: topStart, length: "long", pressed: ["long"], track: true });
  await h.page.evaluate(() => flushSaves());
  assert.equal(h.calls("save_job_edits").at(-1).args.cues.length, 150);

  h.reply("regroup", { error: "invalid caption options: max_chars 3" });
  await h.page.click("#len-custom");
  await until(h, () => !document.getElementById("error").hidden);
  assert.deepEqual(await h.page.evaluate(() => [current.cues.length, settings.caption_length,
    document.getElementById("error").textContent]), [150, "long", "invalid caption options: max_chars 3"]);
});

pageTest("a regroup answered after another file, language or edit came on screen is dropped", async (h) => {
  const a = fixtures.done({ id: "job_ra01" });
  const b = fixtures.done({ id: "job_rb02", cues: fixtures.done().cues.slice(0, 1) });
  h.fake.jobs.push(fixtures.entry({ id: a.id, name: "a.mp4", created: 2 }), fixtures.entry({ id: b.id, name: "b.mp4", created: 1 }));
  h.fake.results.set(a.id, a);
  h.fake.results.set(b.id, b);
  await openQuiet(h);
  const open = async (id) => {
    await h.page.evaluate((j) => openJob(j), id);
    await until(h, (j) => current.jobId === j && !$("result").hidden && current.cues.length > 0, id);
  };
  // What is on screen, and every track of the open file.
  const shown = () => h.page.evaluate(() => structuredClone({
    id: current.jobId, lang: current.lang, cues: current.cues,
    tracks: Object.fromEntries(Object.entries(current.tracks).map(([k, t]) => [k, t.cues])),
  }));
  const REGROUPED = "regrouped";
  const callers = ["the toolbar", "a settings save"];
  const moves = [
    ["another file", () => open(b.id)],
    ["another language", () => h.page.evaluate(() => useTrack("en"))],
    ["a deleted caption", () => h.page.evaluate(() => { current.cues.splice(1, 1); cuesEdited(); })],
  ];
  for (const caller of callers) {
    for (const [move, run] of moves) {
      const what = `${caller}, then ${move}`;
      await open(a.id);
      let release;
      const held = new Promise((r) => { release = r; });
      h.replyOnce("regroup", (args) => held.then(() => ({
        value: [{ start: args.words[0].start, end: args.words.at(-1).end, lines: [REGROUPED], words: args.words }],
      })));
      const regroups = h.calls("regroup").length;
      await h.page.evaluate((c) => {
        window.__regroup = c === "the toolbar" ? chooseLength("long") : applySettingsToOpenFile();
      }, caller);
      await h.waitForCall("regroup", { count: regroups + 1 });
      await run();
      const before = await shown();
      const saves = h.calls("save_job_edits").length;
      release();
      const result = await h.page.evaluate(() => window.__regroup);
      if (caller === "a settings save") assert.equal(result, false, `${what}: not applied`);
      assert.deepEqual(await shown(), before, `${what}: the captions on screen stay`);
      await h.page.evaluate(() => flushSaves());
      const sent = h.calls("save_job_edits").slice(saves);
      assert.ok(sent.every((c) => !JSON.stringify(c.args).includes(REGROUPED)), `${what}: never saved`);
    }
  }
  // The length was stored all the same: the buttons show it.
  await open(a.id);
  assert.equal(await h.page.evaluate(() => document.querySelector("#len-long").getAttribute("aria-pressed")), "true");
});

pageTest("a long list draws only the rows near the view and keeps the view steady", async (h) => {
  await openResult(h, fixtures.longDone(5000));
  const drawn = () => h.page.evaluate(() => {
    const list = $("cue-list");
    const off = cueOffsets();
    const rows = [...list.querySelectorAll("li[data-i]")].map((r) => Number(r.dataset.i));
    const top = list.scrollTop;
    const bottom = top + list.clientHeight;
    const near = rows.every((i) => off[i + 1] >= top - 800 && off[i] <= bottom + 800);
    const first = rows[0];
    const last = rows[rows.length - 1];
    const complete = (first === 0 || off[first] <= top - 800 + 1e-6 || off[first] < top) && (last === current.cues.length - 1 || off[last + 1] >= bottom + 800 - 1e-6);
    return { count: rows.length, near, complete };
  });
  const start = await drawn();
  assert.ok(start.count < 60, `rows drawn: ${start.count}`);
  assert.equal(start.near, true);

  // Scroll in steps to the end and back; the first visible row stays put on screen as rows get measured.
  for (const y of [3000, 20000, 1e9, 50000, 0]) {
    const jump = await h.page.evaluate(async (target) => {
      const list = $("cue-list");
      list.scrollTop = target;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      drawCues(false);
      const top = list.scrollTop;
      const i = cueIndexAt(cueOffsets(), top);
      const row = document.getElementById("cue-" + i);
      const before = row.getBoundingClientRect().top;
      list.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      drawCues(true);
      return Math.abs(document.getElementById("cue-" + i).getBoundingClientRect().top - before);
    }, y);
    assert.ok(jump < 1, `the visible row moved by ${jump} px at ${y}`);
    assert.equal((await drawn()).near, true);
  }
});

pageTest("the list keeps the moment: a delete, a first caption at 0 s scrolled into", async (h) => {
  await openResult(h, fixtures.longDone(2000));
  const topOf = () => h.page.evaluate(() => {
    const list = $("cue-list");
    const off = cueOffsets();
    const i = cueIndexAt(off, list.scrollTop);
    return { start: current.cues[i].start, dy: list.scrollTop - off[i] };
  });
  await h.page.evaluate(() => { $("cue-list").scrollTop = cueOffsets()[500] + 10; drawCues(true); });
  const before = await topOf();
  await h.page.evaluate(() => { current.cues.splice(200, 1); cuesEdited(); });
  const after = await topOf();
  assert.equal(after.start, before.start);

  await h.page.evaluate(() => { $("cue-list").scrollTop = 12; drawCues(true); });
  await h.page.evaluate(() => { current.cues[5] = { ...current.cues[5], lines: ["x"] }; cuesEdited(); });
  assert.deepEqual(await topOf(), { start: 0, dy: 12 });
});

pageTest("the wheel hands off to the window at the list's ends; an open editor freezes the rows", async (h) => {
  await h.page.setViewportSize({ width: 1040, height: 500 });
  try {
    await openResult(h, fixtures.longDone(400));
    const wheel = async (to, dy) => {
      await h.page.evaluate(async (y) => {
        // The list near the window's top, with room to scroll either way
        // (the list ends the page: room below it for the hand-off down).
        document.body.style.paddingBottom = "1000px";
        window.scrollTo(0, $("cue-list").getBoundingClientRect().top + window.scrollY - 100);
        // Rows measured on the way change the list's height: settle at the target.
        for (let k = 0; k < 6; k++) {
          $("cue-list").scrollTop = y;
          drawCues(true);
          await new Promise((r) => requestAnimationFrame(r));
        }
      }, to);
      const box = await h.page.evaluate(() => { const r = $("cue-list").getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
      await h.page.mouse.move(box.x, box.y);
      const before = await h.page.evaluate(() => [window.scrollY, $("cue-list").scrollTop]);
      await h.page.mouse.wheel(0, dy);
      await new Promise((r) => setTimeout(r, 150));
      const after = await h.page.evaluate(() => [window.scrollY, $("cue-list").scrollTop]);
      return { window: after[0] - before[0], list: after[1] - before[1] };
    };
    const end = await wheel(1e9, 100);
    assert.ok(end.window > 0 && end.list === 0, JSON.stringify(end));
    const top = await wheel(0, -100);
    assert.ok(top.window < 0 && top.list === 0, JSON.stringify(top));
    const middle = await wheel(5000, 100);
    assert.ok(middle.window === 0 && middle.list > 0, JSON.stringify(middle));
  } finally {
    await h.page.setViewportSize({ width: 1040, height: 720 });
  }

  await h.page.evaluate(() => editCue(3));
  const blank = await h.page.evaluate(async () => {
    $("cue-list").scrollTop = 20000;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [...$("cue-list").querySelectorAll("li[data-i]")].some((r) => {
      const b = r.getBoundingClientRect();
      const l = $("cue-list").getBoundingClientRect();
      return b.bottom > l.top && b.top < l.bottom;
    });
  });
  assert.equal(blank, false, "no row is drawn into view while the editor is open");
  await h.page.evaluate(() => document.querySelector(".editing .e-cancel").click());
  const shown = await h.page.evaluate(() => [...$("cue-list").querySelectorAll("li[data-i]")].length);
  assert.ok(shown > 0);
});

pageTest("hostile cue text stays text in the rows and the editor", async (h) => {
  for (const text of ["<img src=x onerror=window.pwned=1>", "\"'><b>x</b>", "&amp;", "ሰላም <ዓለም>"]) {
    const d = fixtures.done();
    d.cues[0] = { ...d.cues[0], lines: [text, text] };
    await openResult(h, d);
    await h.page.evaluate(() => editCue(1));
    const got = await h.page.evaluate(() => {
      const row = document.getElementById("cue-0");
      const list = $("cue-list");
      // The row's text after its speaker tag.
      const tx = row.querySelector(".tx");
      const tag = tx.querySelector(".spk-tag");
      return { row: tx.innerText.slice(tag ? tag.innerText.length : 0), injected: list.querySelectorAll("img, b").length, pwned: window.pwned === 1 };
    });
    assert.deepEqual(got, { row: `${text}\n${text}`, injected: 0, pwned: false }, text);
    await h.page.evaluate(() => renderCues(false));
    await h.page.evaluate(() => editCue(0));
    assert.equal(await h.page.inputValue("#cue-0 textarea"), `${text}\n${text}`);
  }
});

pageTest("screenshots of the caption list", async (h) => {
  await openResult(h, fixtures.longDone(200));
  await h.page.evaluate(() => $("cue-list").scrollIntoView());
  await h.shot("long-list");
  assert.equal(await editAndSave(h, 2, { start: "00:04.0", end: "00:04.1" }), SHORT);
  await h.shot("editor-error");
});

pageTest("an open editor keeps what was typed when a translation, a regroup or an undo comes", async (h) => {
  // A translation that arrives while the editor is open: the list stays on
  // the language being edited, the new one is there to choose.
  await openResult(h, fixtures.done({ translations: {} }));
  await pauseClock(h);
  let answer;
  h.reply("translate_captions", (args) => new Promise((r) => { answer = () => r({ value: args.cues.map((c) => ({ ...c, lines: ["t"] })) }); }));
  await h.page.evaluate(() => { translateTo("en"); });
  await h.waitForCall("translate_captions");
  await h.page.evaluate(() => editCue(1));
  await h.page.fill("#cue-1 textarea", "typed while translating");
  answer();
  await until(h, () => current.tracks.en !== undefined && !translating);
  assert.deepEqual(await editorNow(h), [{ i: 1, text: "typed while translating", start: "00:02.1", err: "" }]);
  assert.deepEqual(await h.page.evaluate(() => [current.lang, [...document.querySelectorAll(".lang-chip")].map((c) => c.dataset.lang)]),
    ["am", ["am", "en"]]);
  await h.page.click("#cue-1 .e-save");
  assert.equal(await h.page.evaluate(() => current.cues[1].lines[0]), "typed while translating");

  // A regroup asked for just before the editor opened: it waits for the
  // editor, then groups the edited words.
  await openResult(h, fixtures.longDone(8));
  const pairs = (args) => {
    const cues = [];
    for (let i = 0; i < args.words.length; i += 4) {
      const ws = args.words.slice(i, i + 4);
      cues.push({ start: ws[0].start, end: ws[ws.length - 1].end, lines: [ws.map((x) => x.text).join(" ")], words: ws });
    }
    return cues;
  };
  let regroupAnswer;
  h.reply("regroup", (args) => new Promise((r) => { regroupAnswer = () => r({ value: pairs(args) }); }));
  await h.page.click("#len-long");
  await h.waitForCall("regroup");
  await h.page.evaluate(() => editCue(2));
  await h.page.fill("#cue-2 textarea", "one two");
  regroupAnswer();
  await settle(h);
  await settle(h);
  assert.deepEqual(await editorNow(h), [{ i: 2, text: "one two", start: "00:04.0", err: "" }]);
  assert.equal(await h.page.evaluate(() => current.cues.length), 8, "held until the editor closes");
  h.reply("regroup", (args) => ({ value: pairs(args) }));
  const asked = h.calls("regroup").length;
  await h.page.click("#cue-2 .e-save");
  await until(h, () => current.cues.length === 4);
  assert.equal(h.calls("regroup").length, asked + 1);
  assert.ok(h.calls("regroup").at(-1).args.words.some((x) => x.text === "one"), "grouped from the edited words");
  assert.equal(await h.page.evaluate(() => current.cues[1].lines[0]), "one two ቃል3 ሁለት3");
  // Cancelled instead: the held reply is used as it came.
  h.reply("regroup", (args) => new Promise((r) => { regroupAnswer = () => r({ value: pairs(args).slice(0, 1) }); }));
  await h.page.click("#len-short");
  await h.waitForCall("regroup", { count: asked + 2 });
  await h.page.evaluate(() => editCue(0));
  regroupAnswer();
  await settle(h);
  await settle(h);
  assert.equal(await h.page.evaluate(() => current.cues.length), 4);
  await h.page.click("#cue-0 .e-cancel");
  await until(h, () => current.cues.length === 1);
  assert.equal(h.calls("regroup").length, asked + 2, "not asked again");

  // An undo of a speaker change: the editor comes back on the same caption.
  await openResult(h, fixtures.done());
  await h.page.evaluate(() => assignSpeaker([1], 0));
  await h.page.evaluate(() => editCue(0));
  await h.page.fill("#cue-0 textarea", "typed before the undo");
  await h.page.fill("#cue-0 .t-end", "00:01.8");
  await h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].find((t) => t.textContent.includes("Now said by"))
    .querySelector(".toast-action").click());
  assert.equal(await h.page.evaluate(() => current.cues[1].speaker), 1, "undone");
  assert.deepEqual(await editorNow(h), [{ i: 0, text: "typed before the undo", start: "00:00.4", err: "" }]);
  assert.equal(await h.page.inputValue("#cue-0 .t-end"), "00:01.8");
  await h.page.click("#cue-0 .e-save");
  assert.deepEqual(await h.page.evaluate(() => [current.cues[0].lines[0], current.cues[0].end]), ["typed before the undo", 1.8]);
});

pageTest("a close saves what an open editor holds, or keeps the window open and asks when it cannot be saved", async (h) => {
  await openResult(h, fixtures.done());
  storeSaves(h);
  await h.page.evaluate(() => editCue(0));
  await h.page.fill("#cue-0 textarea", "typed, never saved");
  assert.notEqual(await h.close(), "keep-open");
  assert.equal(h.calls("save_job_edits").at(-1).args.cues[0].lines[0], "typed, never saved");
  assert.deepEqual(await editorNow(h), [], "saved as Save does");

  // Text the editor refuses: the window stays open and the page asks.
  const question = "The caption you are editing cannot be saved: Times overlap the caption before or after. " +
    "Quit anyway? What you typed there is lost.";
  const saves = h.calls("save_job_edits").length;
  for (const yes of [false, true]) {
    h.reply("dialog.confirm", { value: yes });
    h.reply("quit_app", { none: true });
    await h.page.evaluate(() => editCue(0));
    await h.page.fill("#cue-0 textarea", "still here");
    await h.page.fill("#cue-0 .t-end", "00:02.5");
    const asked = h.calls("dialog.confirm").length;
    assert.equal(await h.close(), "keep-open");
    await h.waitForCall("dialog.confirm", { count: asked + 1 });
    assert.equal(h.calls("dialog.confirm").at(-1).args.message, question);
    await settle(h);
    if (!yes) {
      assert.deepEqual(await editorNow(h), [{ i: 0, text: "still here", start: "00:00.4", err: "Times overlap the caption before or after." }]);
      assert.equal(h.calls("quit_app").length, 0);
    } else {
      await h.waitForCall("quit_app");
    }
  }
  assert.equal(h.calls("save_job_edits").length, saves, "the refused text is never saved");
});

// Four captions of one word, said in turn by speakers 0 and 1.
function spokenDone() {
  const cues = [
    cue([w("ሰላም", 0.5, 1.2, 0)], 0),
    cue([w("ደህና", 2, 3, 1)], 1),
    cue([w("ዛሬ", 4, 5, 0)], 0),
    cue([w("እንጀምር", 6, 7, 1)], 1),
  ];
  return fixtures.done({ cues, words: cues.flatMap((c) => c.words), speakers: [], translations: {} });
}

// Opens editors on captions 0 and 2 and types into them (an end time too).
async function typeInTwoEditors(h) {
  await h.page.evaluate(() => { editCue(0); editCue(2); });
  await h.page.fill("#cue-0 textarea", "typed 0");
  await h.page.fill("#cue-2 textarea", "typed 2");
  await h.page.fill("#cue-2 .t-end", "");
  await h.page.locator("#cue-2 .t-end").pressSequentially("00:05.5");
}

// Saves every open editor, one after the other.
async function saveAllEditors(h) {
  for (;;) {
    const row = await h.page.evaluate(() => document.querySelector("#cue-list li.editing")?.id ?? null);
    if (row === null) return;
    await h.page.evaluate((id) => document.querySelector(`#${id} .e-save`).click(), row);
  }
}

pageTest("open editors keep what was typed over a rebuild made elsewhere: a save, a cancel, deletes, speaker changes", async (h) => {
  const typed0 = { text: "typed 0", start: "00:00.5", err: "" };
  const typed2 = { text: "typed 2", start: "00:04.0", err: "" };
  const speakersRows = (act, speakers, records = []) => ({ act, open: [{ i: 0, ...typed0 }, { i: 2, ...typed2 }],
    lines: ["typed 0", "ደህና", "typed 2", "እንጀምር"], speakers, records });
  const rows = [
    { name: "Save in the other editor", act: () => click(h, "#cue-0 .e-save"), open: [{ i: 2, ...typed2 }],
      lines: ["typed 0", "ደህና", "typed 2", "እንጀምር"] },
    { name: "Cancel in the other editor", act: () => click(h, "#cue-0 .e-cancel"), open: [{ i: 2, ...typed2 }],
      lines: ["ሰላም", "ደህና", "typed 2", "እንጀምር"] },
    { name: "Escape in the other editor", act: () => h.page.press("#cue-0 textarea", "Escape"), open: [{ i: 2, ...typed2 }],
      lines: ["ሰላም", "ደህና", "typed 2", "እንጀምር"] },
    { name: "a row's Delete", act: () => click(h, "#cue-1 [data-del]"), open: [{ i: 0, ...typed0 }, { i: 1, ...typed2 }],
      lines: ["typed 0", "typed 2", "እንጀምር"] },
    { name: "Delete in the other editor", act: () => click(h, "#cue-0 .e-del"), open: [{ i: 1, ...typed2 }],
      lines: ["ደህና", "typed 2", "እንጀምር"] },
    { name: "a rename",
      ...speakersRows(async () => {
        await click(h, "#speaker-list [data-rename=\"0\"]");
        await h.page.fill("#speaker-list .spk-input", "Abebe");
        await h.page.press("#speaker-list .spk-input", "Enter");
      }, [0, 1, 0, 1], [{ id: 0, name: "Abebe" }]) },
    { name: "who says this", ...speakersRows(() => h.page.evaluate(() => assignSpeaker([1, 2], 1)), [0, 1, 1, 1]) },
    { name: "a merge", ...speakersRows(() => h.page.evaluate(() => mergeSpeakers(0, 1)), [1, 1, 1, 1]) },
    { name: "grouping", ...speakersRows(() => h.page.evaluate(() => groupSpeakers(1)), [1, 1, 1, 1]) },
  ];
  // Every row runs, and the failing ones are named together.
  await eachRow(rows, async (row) => {
    await openResult(h, spokenDone());
    await typeInTwoEditors(h);
    await row.act();
    assert.deepEqual(await editorNow(h), row.open, row.name);
    const at = row.open.find((e) => e.text === "typed 2").i;
    assert.equal(await h.page.inputValue(`#cue-${at} .t-end`), "00:05.5", `${row.name}: the typed end`);
    await saveAllEditors(h);
    const now = await h.page.evaluate(() => ({
      lines: current.cues.map((c) => c.lines[0]),
      end: current.cues.find((c) => c.lines[0] === "typed 2").end,
      speakers: current.cues.map((c) => c.speaker),
      records: current.speakers,
    }));
    assert.deepEqual(now.lines, row.lines, `${row.name}: saved`);
    assert.equal(now.end, 5.5, `${row.name}: the typed end saved`);
    if (row.speakers) {
      assert.deepEqual(now.speakers, row.speakers, `${row.name}: the saved editors keep the new speakers`);
      assert.deepEqual(now.records, row.records, row.name);
    }
  });
});

// Editors far apart in 300 captions, each opened as a user would, on a row
// drawn at the time: the first with its row at the top of the view, which
// leaves drawn the rows the others are opened on.
async function farEditors(h, [first, ...more]) {
  await openResult(h, fixtures.longDone(300));
  storeSaves(h);
  await h.page.evaluate((i) => { $("cue-list").scrollTop = cueOffsets()[i]; drawCues(true); }, first);
  for (const i of [first, ...more]) {
    await h.page.evaluate((n) => editCue(n), i);
    await h.page.fill(`#cue-${i} textarea`, `typed ${i}`);
  }
}

// What the list shows at its top edge (the caption and its place), and
// the window's scroll.
const listView = (h) => h.page.evaluate(() => {
  const list = $("cue-list");
  const edge = list.getBoundingClientRect().top + list.clientTop;
  const row = [...list.querySelectorAll("li[data-i]")].find((r) => r.getBoundingClientRect().bottom > edge + 1);
  return { start: current.cues[Number(row.dataset.i)].start, y: row.getBoundingClientRect().top - edge, window: window.scrollY };
});

// The index of the k-th caption row whose top lies inside the list's view.
const rowInView = (h, k) => h.page.evaluate((n) => {
  const list = $("cue-list");
  const edge = list.getBoundingClientRect().top + list.clientTop;
  const rows = [...list.querySelectorAll("li[data-i]:not(.editing)")].filter((r) => {
    const top = r.getBoundingClientRect().top;
    return top >= edge && top < edge + list.clientHeight;
  });
  return Number(rows[n].dataset.i);
}, k);

pageTest("kept editors come back wherever they lie in a long list, and the list stays where the user has it", async (h) => {
  // The list scrolled above the editors, as a user reaching another row.
  const above = () => h.page.evaluate(() => { $("cue-list").scrollTop = cueOffsets()[88] + 10; });
  const deleteInView = async () => click(h, `#cue-${await rowInView(h, 1)} [data-del]`);
  const typed = (...at) => at.map(([i, n]) => ({ i, text: `typed ${n}` }));
  const rows = [
    { name: "two editors, a row's Delete above them", editors: [100, 120], before: above, act: deleteInView,
      open: typed([99, 100], [119, 120]), steady: true },
    { name: "two editors, a speaker change above them", editors: [100, 120], before: above,
      act: async () => { const i = await rowInView(h, 1); await h.page.evaluate((n) => assignSpeaker([n], 0), i); },
      open: typed([100, 100], [120, 120]), steady: true },
    { name: "three editors, Save in the middle one", editors: [114, 100, 130], act: () => click(h, "#cue-114 .e-save"),
      open: typed([100, 100], [130, 130]), saved: typed([114, 114]) },
    { name: "three editors, Cancel in the middle one", editors: [114, 100, 130], act: () => click(h, "#cue-114 .e-cancel"),
      open: typed([100, 100], [130, 130]) },
    { name: "three editors, Delete in the middle one", editors: [114, 100, 130], act: () => click(h, "#cue-114 .e-del"),
      open: typed([100, 100], [129, 130]) },
    { name: "one editor, the list scrolled 600 px away, a row's Delete there", editors: [100],
      before: () => h.page.evaluate(() => { $("cue-list").scrollTop += 600; }), act: deleteInView,
      open: typed([100, 100]), steady: true },
  ];
  await eachRow(rows, async (row) => {
    await farEditors(h, row.editors);
    assert.deepEqual((await editorNow(h)).map((e) => e.i), [...row.editors].sort((a, b) => a - b), `${row.name}: opened`);
    if (row.before) await row.before();
    await settle(h);
    const view = await listView(h);
    await row.act();
    await settle(h);
    assert.deepEqual((await editorNow(h)).map((e) => ({ i: e.i, text: e.text })), row.open, `${row.name}: the editors kept`);
    if (row.steady) {
      const now = await listView(h);
      // Scroll positions snap to whole pixels.
      assert.ok(now.start === view.start && Math.abs(now.y - view.y) <= 1 && now.window === view.window,
        `${row.name}: the list moved from ${JSON.stringify(view)} to ${JSON.stringify(now)}`);
    }
    // What a close stores holds every kept editor's typing.
    assert.notEqual(await h.close(), "keep-open");
    const stored = h.fake.results.get("job_1a2b").cues;
    for (const e of [...row.open, ...(row.saved || [])]) {
      assert.equal(stored[e.i].lines[0], e.text, `${row.name}: caption ${e.i} stored`);
    }
  });
});

// Leaving the shown captions for another language or file: each road and
// what it needs first (a translation shown, another job ready).
const readyToast = (h) => h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")]
  .find((t) => t.textContent.includes("are ready.")).querySelector(".toast-action").click());
const OTHER = { id: "job_other", path: "/home/user/other.mp3" };
const leaving = (h) => ({
  chooseEn: () => click(h, "#lang-list [data-lang=\"en\"]"),
  chooseAm: () => click(h, "#lang-list [data-lang=\"am\"]"),
  otherReady: async () => {
    h.fake.results.set(OTHER.id, fixtures.done(OTHER));
    await h.event("job-done", fixtures.done(OTHER));
  },
  thisReady: () => h.event("job-done", fixtures.done()),
  another: () => click(h, "#another"),
  dropped: () => h.drop("drop", ["/home/user/next.mp4"]),
});

// A leaving row's start: the result open, the row's own step, the first two
// captions' editors open and the first one typed in.
async function twoEditorsOpen(h, row, text) {
  await openResult(h, fixtures.done());
  storeSaves(h);
  if (row.before) await row.before();
  await h.page.evaluate(() => { editCue(0); editCue(1); });
  await h.page.fill("#cue-0 textarea", text);
}

pageTest("leaving the list for another language or file saves every open editor's typing first", async (h) => {
  const go = leaving(h);
  // Shown once the page marks it opened (showResult, which draws it at once).
  const opened = async () => {
    const marks = h.calls("mark_job_opened").length;
    await readyToast(h);
    await h.waitForCall("mark_job_opened", { count: marks + 1 });
  };
  const rows = [
    { name: "a translation chosen", act: go.chooseEn, stored: (d) => d.cues, lang: "en" },
    { name: "the original chosen from a translation", before: go.chooseEn, act: go.chooseAm,
      stored: (d) => d.translations.en, lang: "am" },
    { name: "another file opened from its toast", before: go.otherReady, act: opened,
      stored: (d) => d.cues, lang: "am", job: OTHER.id },
    // Read back after the save: the list shown again has the typing.
    { name: "this file opened again from its toast", before: go.thisReady, act: opened,
      stored: (d) => d.cues, lang: "am", shown: ["typed 0", "typed 1"] },
    { name: "Transcribe another file", act: go.another, stored: (d) => d.cues, lang: "am", job: null },
    { name: "a file dropped on the window",
      act: async () => {
        await go.dropped();
        await until(h, () => current.path === "/home/user/next.mp4");
      },
      stored: (d) => d.cues, lang: "am", job: "any" },
  ];
  await eachRow(rows, async (row) => {
    await twoEditorsOpen(h, row, "typed 0");
    await h.page.fill("#cue-1 textarea", "typed 1");
    await row.act();
    await h.page.evaluate(() => flushSaves());
    const lines = row.stored(h.fake.results.get("job_1a2b")).map((c) => c.lines[0]);
    assert.deepEqual(lines, ["typed 0", "typed 1"], `${row.name}: saved`);
    const now = await h.page.evaluate(() => ({ job: current.jobId, lang: current.lang, lines: current.cues.map((c) => c.lines[0]) }));
    const job = row.job === undefined ? "job_1a2b" : row.job === "any" ? now.job : row.job;
    assert.deepEqual([now.job, now.lang], [job, row.lang], `${row.name}: left`);
    if (row.shown) assert.deepEqual(now.lines, row.shown, `${row.name}: shown`);
    assert.deepEqual(await editorNow(h), [], `${row.name}: the editors closed`);
  });
});

pageTest("an open editor that cannot be saved keeps the language and the file shown, with its message", async (h) => {
  const go = leaving(h);
  const rows = [
    { name: "a translation chosen", act: go.chooseEn, lang: "am" },
    { name: "the shown translation removed", before: go.chooseEn, lang: "en",
      act: async () => {
        h.reply("dialog.confirm", { value: true });
        const asked = h.calls("dialog.confirm").length;
        await click(h, "#lang-list [data-drop=\"en\"]");
        await h.waitForCall("dialog.confirm", { count: asked + 1 });
        await settle(h);
      } },
    { name: "another file opened from its toast", before: go.otherReady, act: () => readyToast(h), lang: "am" },
    { name: "Transcribe another file", act: go.another, lang: "am" },
    { name: "a file dropped on the window", act: go.dropped, lang: "am" },
  ];
  await eachRow(rows, async (row) => {
    await twoEditorsOpen(h, row, "still typing");
    await h.page.fill("#cue-0 .t-end", "00:02.5");
    await h.page.fill("#cue-1 textarea", "typed 1");
    const opens = h.calls("open_job").length + h.calls("transcribe").length;
    await row.act();
    await settle(h);
    assert.deepEqual(await editorNow(h), [{ i: 0, text: "still typing", start: "00:00.4", err: OVERLAP }], `${row.name}: kept`);
    assert.equal(await h.page.inputValue("#cue-0 .t-end"), "00:02.5", `${row.name}: the typed end`);
    const now = await h.page.evaluate(() => ({ job: current.jobId, lang: current.lang, en: hasTrack("en"), second: current.cues[1].lines[0] }));
    assert.deepEqual(now, { job: "job_1a2b", lang: row.lang, en: true, second: "typed 1" }, `${row.name}: stayed, the other editor saved`);
    assert.equal(h.calls("open_job").length + h.calls("transcribe").length, opens, `${row.name}: nothing opened or started`);
    assert.equal(await h.page.evaluate(() => !document.getElementById("work").hidden && !document.getElementById("result").hidden),
      true, `${row.name}: the list still shown`);
  });
});

pageTest("leaving the file waits until its edits are stored; a refused save keeps the list with the typing and the refusal", async (h) => {
  const go = leaving(h);
  const REFUSED = "These captions are no longer saved.";
  const shownAt = (h) => h.page.evaluate(() => ({
    job: current.jobId, list: !$("work").hidden && !$("result").hidden,
    typed: current.cues[0]?.lines[0] ?? null, row: document.querySelector("#cue-0 .tx")?.textContent.endsWith("typed 0") ?? false,
  }));
  const refusals = () => h.page.evaluate((t) => [...document.querySelectorAll("#toasts .toast.error .msg")]
    .filter((m) => m.textContent === t).length, REFUSED);
  // Each road and the call that shows what comes next.
  const opened = (id) => (c) => c.name === "open_job" && c.args.id === id;
  const home = (c) => c.name === "set_viewing" && c.args.id === null;
  const started = (c) => c.name === "transcribe";
  const rows = [
    { name: "Transcribe another file", act: go.another, next: home },
    { name: "a file dropped on the window", act: go.dropped, next: started },
    { name: "the jobs pill", next: home,
      before: () => h.event("job-update", fixtures.entry({ ...OTHER, name: "other.mp3" })),
      act: () => click(h, "#jobs-pill") },
    { name: "another file's ready toast", act: () => go.otherReady().then(() => readyToast(h)), next: opened(OTHER.id) },
    { name: "this file's ready toast", act: () => go.thisReady().then(() => readyToast(h)), next: opened("job_1a2b") },
    { name: "Transcribe again", next: started,
      act: async () => {
        h.reply("dialog.confirm", { value: true });
        await click(h, "#retranscribe");
      } },
    { name: "a save of the file refused before", act: go.another, next: home,
      before: async () => {
        h.reply("save_job_edits", { error: REFUSED });
        await editAndSave(h, 1, { text: "saved 1" });
        await until(h, (t) => [...document.querySelectorAll("#toasts .msg")].some((m) => m.textContent === t), REFUSED);
        await click(h, "#toasts .toast.error .toast-x");
      } },
  ];
  await eachRow(rows, async (row) => {
    await twoEditorsOpen(h, row, "typed 0");
    // The job's saves wait for the test's answer.
    const store = storeSaves(h);
    let answer;
    h.reply("save_job_edits", (args) => (args.id !== "job_1a2b" ? store(args)
      : new Promise((r) => { answer = r; }).then((plan) => plan || store(args))));
    const saves = h.calls("save_job_edits").length;
    const nexts = h.calls().filter(row.next).length;
    await row.act();
    await h.waitForCall("save_job_edits", { count: saves + 1 });
    await settle(h);
    assert.deepEqual(await shownAt(h), { job: "job_1a2b", list: true, typed: "typed 0", row: true },
      `${row.name}: still shown while the save is on its way`);
    answer({ error: REFUSED });
    await until(h, (t) => [...document.querySelectorAll("#toasts .msg")].some((m) => m.textContent === t), REFUSED,
      `${row.name}: the refusal`);
    await settle(h);
    assert.deepEqual(await shownAt(h), { job: "job_1a2b", list: true, typed: "typed 0", row: true },
      `${row.name}: kept after the refusal`);
    assert.equal(await refusals(), 1, `${row.name}: one refusal shown`);
    assert.equal(h.calls().filter(row.next).length, nexts, `${row.name}: nothing opened or started`);
    assert.notEqual(h.fake.results.get("job_1a2b").cues[0].lines[0], "typed 0");

    // Once the job stores again, the same road stores the typing and leaves.
    h.reply("save_job_edits", store);
    await row.act();
    const deadline = Date.now() + 15000;
    while (h.calls().filter(row.next).length === nexts) {
      if (Date.now() > deadline) throw new Error(`${row.name}: never left`);
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(h.fake.results.get("job_1a2b").cues[0].lines[0], "typed 0", `${row.name}: stored before leaving`);
  });
});

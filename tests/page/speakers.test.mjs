// Speakers: names in captions, the panel, renaming, saying who speaks,
// merging and grouping voices, hearing a voice, the one undo, and the two
// speaker settings.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { click, eachRow, editAndSave, editorNow, mediaSettled, openQuiet, settingsWith, settle, until } from "./harness/steps.mjs";

const w = (text, start, end, speaker) => (speaker == null ? { text, start, end } : { text, start, end, speaker });

// One caption of one word per row: [speaker or null, start, end].
function captions(rows) {
  return rows.map(([speaker, start, end], i) => {
    const c = { start, end, lines: [`ቃል${i}`], words: [w(`ቃል${i}`, start, end, speaker)] };
    if (speaker !== null) c.speaker = speaker;
    return c;
  });
}

function result(rows, over = {}) {
  const cues = captions(rows);
  return fixtures.done({ cues, words: cues.flatMap((c) => c.words), speakers: [], translations: {}, ...over });
}

// Speakers 0 to n-1, one caption each, one second long, 0.5 s apart.
const voicesOf = (n) => Array.from({ length: n }, (_, k) => [k, k * 1.5, k * 1.5 + 1]);

// The real page with `done` opened from the job list; `settings` patches
// the stored settings (a fresh page) unless `fresh` is false.
async function openResult(h, done, { settings = {}, fresh = true } = {}) {
  h.fake.jobs.push(fixtures.entry({ id: done.id, path: done.path, name: done.path.split("/").pop() }));
  h.fake.results.set(done.id, done);
  if (fresh) await openQuiet(h, { settings: settingsWith(h, { guide_seen: true, ...settings }) });
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, (id) => !document.getElementById("result").hidden && current.jobId === id, done.id);
  await mediaSettled(h);
  await captionsInView(h);
}

// Scrolls the captions card to just below the header and waits for the
// scroll to be reported: a menu closes on any scroll, so a click must not
// scroll the page to reach its tag.
function captionsInView(h) {
  return h.page.evaluate(() => new Promise((resolve) => {
    const before = window.scrollY;
    const top = document.querySelector(".cues-card").getBoundingClientRect().top;
    window.scrollTo(0, window.scrollY + top - document.getElementById("bar").offsetHeight - 8);
    if (window.scrollY === before) resolve();
    else window.addEventListener("scroll", () => resolve(), { once: true });
  }));
}

// Toasts stay while the page clock stands still.
async function pauseClock(h) {
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
}

const state = (h) => h.page.evaluate(() => ({
  speakers: current.cues.map((c) => (c.speaker === undefined ? null : c.speaker)),
  words: current.cues.map((c) => c.words.map((x) => (x.speaker === undefined ? null : x.speaker))),
  records: current.speakers,
}));

const toasts = (h) => h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast .msg")].map((m) => m.textContent));

// Each toast's message and whether it offers its Undo.
const offers = (h) => h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((t) => {
  const b = t.querySelector(".toast-action");
  return [t.querySelector(".msg").textContent, !!b && !b.hidden && getComputedStyle(b).display !== "none"];
}));

const undoOn = (h, text) => h.page.locator("#toasts .toast", { hasText: text }).locator(".toast-action").click();

const panel = (h) => h.page.evaluate(() => ({
  shown: !$("speakers").hidden,
  help: !$("spk-help").hidden,
  helpText: $("spk-help-text").textContent,
  options: [...$("spk-count").options].map((o) => [o.value, o.text]),
  count: $("spk-count").value,
  rows: [...document.querySelectorAll("#speaker-list .spk")].map((r) => [r.querySelector(".spk-name").textContent,
    r.querySelector(".spk-count").textContent]),
  more: $("spk-more").hidden ? null : $("spk-more").textContent,
}));

// The open menu: its title and items' texts, which item is checked and
// which has the focus.
const menu = (h) => h.page.evaluate(() => ({
  open: !$("menu").hidden,
  title: $("menu").querySelector(".menu-title")?.textContent,
  items: [...$("menu").querySelectorAll(".mi")].map((m) => m.textContent.trim()),
  checked: [...$("menu").querySelectorAll(".mi[aria-checked=\"true\"]")].map((m) => m.textContent.trim()),
  focused: document.activeElement?.closest("#menu") ? document.activeElement.textContent.trim() : null,
  turn: $("menu").querySelector(".spk-turn")?.textContent ?? null,
}));

async function chooseInMenu(h, text) {
  await h.page.locator("#menu .mi", { hasText: text }).first().click();
}

async function rename(h, id, typed, key = "Enter") {
  await h.page.click(`#speaker-list [data-rename="${id}"]`);
  await h.page.fill("#speaker-list .spk-input", typed);
  if (key === "blur") await h.page.evaluate(() => document.activeElement.blur());
  else await h.page.press("#speaker-list .spk-input", key);
}

pageTest("labelCue: change and every, gaps without a speaker, Amharic and English words, no speakers", async (h) => {
  const rows = [[0, 0, 1], [0, 1.5, 2.5], [1, 3, 4], [0, 4.5, 5.5]];
  await openResult(h, result(rows), { settings: { speaker_names: "change" } });
  const labels = () => h.page.evaluate(() => labeledCues().map((c) => c.lines[0]));
  assert.deepEqual(await labels(), ["ተናጋሪ 1: ቃል0", "ቃል1", "ተናጋሪ 2: ቃል2", "ተናጋሪ 1: ቃል3"]);
  await h.page.evaluate(() => { settings.speaker_names = "every"; });
  assert.deepEqual(await labels(), ["ተናጋሪ 1: ቃል0", "ተናጋሪ 1: ቃል1", "ተናጋሪ 2: ቃል2", "ተናጋሪ 1: ቃል3"]);
  await h.page.evaluate(() => { settings.speaker_names = "off"; });
  assert.deepEqual(await labels(), ["ቃል0", "ቃል1", "ቃል2", "ቃል3"]);
  // The shown captions never change.
  assert.deepEqual(await h.page.evaluate(() => current.cues.map((c) => [c.lines, c.words.length])),
    [[["ቃል0"], 1], [["ቃል1"], 1], [["ቃል2"], 1], [["ቃል3"], 1]]);

  // A caption without a speaker counts as a different speaker; a record's
  // name wins over the speaker word.
  await openResult(h, result([[0, 0, 1], [null, 1.5, 2.5], [0, 3, 4]], { speakers: [{ id: 0, name: "Abebe" }] }),
    { settings: { speaker_names: "change" } });
  assert.deepEqual(await labels(), ["Abebe: ቃል0", "ቃል1", "Abebe: ቃል2"]);

  // Amharic speaker 2 without a record; a caption without lines.
  const am = result([[2, 1, 2]]);
  am.cues.push({ start: 3, end: 4, lines: [], words: [], speaker: 2 });
  await openResult(h, am, { settings: { speaker_names: "every" } });
  const first = await h.page.evaluate(() => [labelCue(0), labelCue(1).lines]);
  assert.equal(first[0].lines[0], "ተናጋሪ 3: ቃል0");
  assert.deepEqual(first[0].words.slice(0, 3), [
    { text: "ተናጋሪ", start: 1, end: 1, speaker: 2, label: true },
    { text: "3:", start: 1, end: 1, speaker: 2, label: true },
    { text: "ቃል0", start: 1, end: 2, speaker: 2 },
  ]);
  assert.deepEqual(first[1], ["ተናጋሪ 3: "]);
  // The preview draws the label and never lights it.
  await h.page.evaluate(() => { $("player").pause(); repaint(); });
  assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll("#caption .w")].map((e) => [e.textContent, e.dataset.l || ""])),
    [["ተናጋሪ", "1"], ["3:", "1"], ["ቃል0", ""]]);
  // The same caption shown in English.
  await openResult(h, { ...am, id: "job_en01", language: "en" }, { settings: { speaker_names: "every" } });
  assert.equal(await h.page.evaluate(() => labelCue(0).lines[0]), "Speaker 3: ቃል0");

  // Without any speaker: no panel, no tag, never a label.
  await openResult(h, result([[null, 0, 1], [null, 1.5, 2.5]]), { settings: { speaker_names: "every" } });
  assert.deepEqual(await labels(), ["ቃል0", "ቃል1"]);
  assert.equal((await panel(h)).shown, false);
  assert.equal(await h.page.evaluate(() => document.querySelectorAll("#cue-list .spk-tag").length), 0);
});

pageTest("names, colours and the caption tags", async (h) => {
  await openResult(h, result([[0, 0, 1], [null, 1.5, 2.5], [9, 3, 4]], { speakers: [{ id: 9, name: "Marta" }] }));
  const got = await h.page.evaluate(() => ({
    names: [spkName(0), spkName(9), spkName(4)],
    colours: [spkColor(0), spkColor(9), spkColor(7), spkColor(8)],
    ids: speakerIds(),
    tags: [...document.querySelectorAll("#cue-list li[data-i]")].map((r) => {
      const t = r.querySelector(".spk-tag");
      return t && [t.dataset.spk, t.style.getPropertyValue("--c"), t.getAttribute("aria-haspopup"), t.title, t.textContent];
    }),
  }));
  assert.deepEqual(got, {
    names: ["Speaker 1", "Marta", "Speaker 5"],
    colours: ["#245efe", "#27cdfe", "#121291", "#245efe"],
    ids: [0, 9],
    tags: [["0", "#245efe", "menu", "Change who says this", "Speaker 1"], null,
      ["2", "#27cdfe", "menu", "Change who says this", "Marta"]],
  });
});

pageTest("the panel: four, five and eight voices, the short list and the counts", async (h) => {
  await openResult(h, result([...voicesOf(4), [0, 7, 8]]));
  const four = await panel(h);
  assert.deepEqual([four.shown, four.help, four.more], [true, false, null]);
  assert.deepEqual(four.rows, [["Speaker 1", "2 captions"], ["Speaker 2", "1 caption"], ["Speaker 3", "1 caption"],
    ["Speaker 4", "1 caption"]]);
  const row = await h.page.evaluate(() => {
    const r = document.querySelector("#speaker-list .spk");
    const b = (s) => r.querySelector(s);
    return [r.style.getPropertyValue("--c"), b(".spk-name").title, b("[data-hear]").title, b("[data-hear]").getAttribute("aria-label"),
      b("[data-more]").title, b("[data-more]").getAttribute("aria-label"), b("[data-more]").getAttribute("aria-haspopup"),
      !!b(".spk-dot"), !!b("[data-hear] svg"), !!b("[data-more] svg")];
  });
  assert.deepEqual(row, ["#245efe", "Rename", "Play what they say (click again for the next one)", "Play what Speaker 1 says",
    "Merge with another speaker", "More for Speaker 1", "menu", true, true, true]);

  // Five voices: speaker 2 speaks least.
  const five = [[0, 0, 1], [1, 1.5, 3], [2, 3.5, 3.8], [3, 4, 5], [4, 6, 7], [1, 8, 9]];
  await openResult(h, result(five));
  const p5 = await panel(h);
  assert.deepEqual(p5, {
    shown: true, help: true, helpText: "We heard 5 different voices. Often some of them are the same person.",
    options: [["1", "1 person"], ["2", "2 people"], ["3", "3 people"], ["4", "4 people"]], count: "2",
    rows: [["Speaker 1", "1 caption"], ["Speaker 2", "2 captions"], ["Speaker 4", "1 caption"], ["Speaker 5", "1 caption"]],
    more: "Show all 5",
  });
  assert.equal(await h.page.evaluate(() => document.querySelector("#spk-help .select-trigger").textContent.trim()), "2 people");
  await h.page.click("#spk-more");
  assert.deepEqual((await panel(h)).rows.map((r) => r[0]), ["Speaker 1", "Speaker 2", "Speaker 3", "Speaker 4", "Speaker 5"]);
  assert.equal((await panel(h)).more, "Show fewer");
  await h.page.click("#spk-more");
  assert.equal((await panel(h)).rows.length, 4);

  // A tie on time at the fourth place: the lower number is listed.
  await openResult(h, result(voicesOf(5)));
  assert.deepEqual((await panel(h)).rows.map((r) => r[0]), ["Speaker 1", "Speaker 2", "Speaker 3", "Speaker 4"]);

  // A choice made stays while offered; eight voices offer 1 to 6.
  await h.page.click("#spk-help .select-trigger");
  await h.page.click("#spk-help .select-option:has-text('3 people')");
  await h.page.evaluate(() => renderSpeakers());
  assert.equal((await panel(h)).count, "3");
  await openResult(h, result(voicesOf(8)));
  assert.deepEqual((await panel(h)).options.map((o) => o[0]), ["1", "2", "3", "4", "5", "6"]);

  // One voice: no merge button.
  await openResult(h, result([[3, 0, 1]]));
  assert.equal(await h.page.evaluate(() => document.querySelectorAll("#speaker-list [data-more]").length), 0);
});

pageTest("grouping voices: nearest kept neighbour, leading captions, records, toasts", async (h) => {
  const rows = [
    [1, 0, 0.5], // before the first kept caption: takes its speaker
    [0, 1, 4], // kept
    [1, 5, 6], // 1.0 s after 0 and 1.0 s before 3: the earlier wins
    [3, 7, 10], // kept
    [2, 10.5, 11], // nearer the earlier kept caption
    [4, 11.1, 11.9], // reassigned to 3, then never a neighbour for the next
    [null, 12, 12.2], // no speaker: stays
    [2, 12.3, 12.6], // 2.3 s after 3, 0.9 s before 0 (0.4 s after the reassigned one)
    [0, 13.5, 16.5], // kept
    [4, 20, 21], // after the last kept caption
  ];
  const speakers = [{ id: 0, name: "Abebe" }, { id: 1, name: "Marta" }, { id: 2, name: "Kebede" }, { id: 6, name: "Spare" }];
  await openResult(h, result(rows, { speakers }));
  await pauseClock(h);
  await h.page.click("#spk-more");
  assert.equal((await panel(h)).count, "2");
  await h.page.click("#spk-apply");
  const got = await state(h);
  assert.deepEqual(got.speakers, [0, 0, 0, 3, 3, 3, null, 0, 0, 0]);
  assert.deepEqual(got.words, got.speakers.map((s) => [s]));
  assert.deepEqual(got.records, [{ id: 0, name: "Abebe" }]);
  assert.deepEqual(await toasts(h), ["Grouped into 2 speakers. Rename them, or use Undo."]);
  assert.equal((await panel(h)).rows.length, 2);

  await undoOn(h, "Grouped into 2");
  assert.deepEqual((await state(h)).speakers, rows.map((r) => r[0]));
  assert.deepEqual((await state(h)).records, speakers);
  await h.page.click("#spk-more");
  await h.page.evaluate(() => { $("spk-count").value = "1"; });
  await h.page.click("#spk-apply");
  assert.deepEqual((await state(h)).speakers, rows.map((r) => (r[0] === null ? null : 0)));
  assert.equal((await toasts(h)).at(-1), "Grouped into 1 speaker. Rename them, or use Undo.");
  assert.equal(await h.page.evaluate(() => showAllSpeakers), false);
});

pageTest("renaming: unchanged, blank, spaces, Escape, leaving the box, the same name in another case", async (h) => {
  await openResult(h, result([[0, 0, 1], [1, 1.5, 2.5], [0, 3, 4]]));
  await pauseClock(h);
  const saves = () => h.calls("save_job_edits").length;
  const before = saves();
  for (const [typed, key] of [["Speaker 1", "Enter"], ["  \t ", "Enter"], ["Abebe", "Escape"]]) {
    await rename(h, 0, typed, key);
    assert.deepEqual(await toasts(h), [], JSON.stringify(typed));
    assert.deepEqual((await state(h)).records, []);
    assert.equal(await h.page.evaluate(() => undoState), null);
    assert.equal(await h.page.evaluate(() => document.querySelectorAll(".spk-input").length), 0, "the row is back");
  }
  await h.clock.runFor(600);
  assert.equal(saves(), before, "nothing to save");

  await rename(h, 0, "  Abebe \u00a0  Kebede  ");
  assert.deepEqual((await state(h)).records, [{ id: 0, name: "Abebe Kebede" }]);
  assert.deepEqual(await toasts(h), ["Renamed to Abebe Kebede."]);
  assert.deepEqual((await panel(h)).rows.map((r) => r[0]), ["Abebe Kebede", "Speaker 2"]);
  await h.clock.runFor(600);
  await h.waitForCall("save_job_edits", { count: before + 1 });
  assert.deepEqual(h.calls("save_job_edits").at(-1).args.speakers, [{ id: 0, name: "Abebe Kebede" }]);
  // Leaving the box saves; the record moves to the end.
  await rename(h, 1, "Marta", "blur");
  await rename(h, 0, "Abebe", "blur");
  assert.deepEqual((await state(h)).records, [{ id: 1, name: "Marta" }, { id: 0, name: "Abebe" }]);
  assert.equal(await h.page.getAttribute("#speaker-list .spk-name", "data-rename"), "0");

  // Speaker 0 renamed to speaker 1's default name in lower case.
  await openResult(h, result([[0, 0, 1], [1, 1.5, 2.5], [0, 3, 4]], { id: "job_2b3c" }));
  await pauseClock(h);
  const asked = [];
  let answer = false;
  h.reply("dialog.confirm", (args) => { asked.push(args.message); return { value: answer }; });
  await rename(h, 0, "speaker 2");
  await until(h, () => current.speakers.length === 1);
  assert.deepEqual(asked, ["Speaker 2 is already a speaker. Make them one speaker?"]);
  assert.deepEqual(await state(h), { speakers: [0, 1, 0], words: [[0], [1], [0]], records: [{ id: 0, name: "speaker 2" }] });
  await undoOn(h, "Renamed to speaker 2.");
  answer = true;
  await rename(h, 0, "speaker 2");
  await until(h, () => current.cues.every((c) => c.speaker === 1));
  assert.equal(asked.length, 2, "one question");
  assert.deepEqual(await state(h), { speakers: [1, 1, 1], words: [[1], [1], [1]], records: [] });
  assert.equal((await toasts(h)).at(-1), "Speaker 1 merged into Speaker 2.");
});

pageTest("who says this: one caption, a turn, New speaker, the words, a speaker left without captions", async (h) => {
  const rows = [[0, 0, 1], [0, 1.5, 2.5], [0, 3, 4], [1, 4.5, 5.5], [3, 6, 7], [1, 7.5, 8.5]];
  await openResult(h, result(rows, { speakers: [{ id: 1, name: "Marta" }, { id: 3, name: "Kebede" }] }));
  await pauseClock(h);
  // A turn of one: no box.
  await h.page.click("#cue-4 .spk-tag");
  const m4 = await menu(h);
  assert.deepEqual(m4, { open: true, title: "Who says this?", items: ["Speaker 1", "Marta", "Kebede", "New speaker"],
    checked: ["Kebede"], focused: "Kebede", turn: null });
  assert.equal(await h.page.evaluate(() => [...$("menu").querySelectorAll(".mi .spk-dot")].map((d) => d.style.getPropertyValue("--c")).join(" ")),
    "#245efe #27cdfe #e5484d");
  await chooseInMenu(h, "Kebede"); // its own speaker: only closes
  assert.deepEqual([(await menu(h)).open, await toasts(h)], [false, []]);

  // One caption of a turn of three, then the whole turn.
  await h.page.click("#cue-1 .spk-tag");
  assert.equal((await menu(h)).turn, "Also the 2 captions next to it by Speaker 1");
  await chooseInMenu(h, "Marta");
  assert.deepEqual((await state(h)).speakers, [0, 1, 0, 1, 3, 1]);
  assert.deepEqual(await toasts(h), ["Now said by Marta."]);
  assert.equal(await h.page.textContent("#cue-1 .spk-tag"), "Marta");
  await h.page.click("#cue-0 .spk-tag");
  assert.equal((await menu(h)).turn, null, "its turn is one caption now");
  await undoOn(h, "Now said by Marta.");
  await h.page.click("#cue-3 .spk-tag");
  assert.equal((await menu(h)).turn, null);
  await h.page.keyboard.press("Escape");
  await h.page.evaluate(() => { current.cues[3].speaker = 0; current.cues[3].words[0].speaker = 0; cuesEdited(); });
  await h.page.click("#cue-3 .spk-tag");
  assert.equal((await menu(h)).turn, "Also the 3 captions next to it by Speaker 1");
  await h.page.keyboard.press("Escape");
  await h.page.evaluate(() => { current.cues[3].speaker = 1; current.cues[3].words[0].speaker = 1; cuesEdited(); });
  await h.page.evaluate(() => { current.cues.splice(2, 1); cuesEdited(); });
  await h.page.click("#cue-0 .spk-tag");
  assert.equal((await menu(h)).turn, "Also the 1 caption next to it by Speaker 1");
  await h.page.keyboard.press("Escape");
  await h.page.evaluate(() => { current.cues.splice(2, 0, { start: 3, end: 4, lines: ["ቃል2"], words: [{ text: "ቃል2", start: 3, end: 4, speaker: 0 }], speaker: 0 }); cuesEdited(); });

  // New speaker for the whole turn: the largest number is 3.
  await h.page.click("#cue-2 .spk-tag");
  await h.page.check("#menu .spk-turn input");
  await chooseInMenu(h, "New speaker");
  assert.deepEqual((await state(h)).speakers, [4, 4, 4, 1, 3, 1]);
  assert.equal((await toasts(h)).at(-1), "3 captions now said by Speaker 5.");
  assert.deepEqual((await state(h)).records.at(-1), { id: 4, name: "Speaker 5" });
  assert.deepEqual(await h.page.evaluate(() => JSON.parse(undoState.text).speakers.at(-1)), { id: 4, name: "Speaker 5" },
    "the record is in the snapshot");
  assert.equal(await h.page.evaluate(() => document.activeElement.className + " " + document.activeElement.value), "spk-input Speaker 5");
  await h.page.press(".spk-input", "Escape");
  // The box is unchecked when the menu opens again.
  await h.page.click("#cue-0 .spk-tag");
  assert.equal(await h.page.isChecked("#menu .spk-turn input"), false);
  await h.page.keyboard.press("Escape");

  // The words carry whole numbers into the next regroup.
  h.reply("regroup", (args) => ({ value: captions(args.words.map((x) => [x.speaker ?? null, x.start, x.end])) }));
  await h.page.click("#len-standard");
  await h.waitForCall("regroup");
  const sent = h.calls("regroup").at(-1).args.words.map((x) => x.speaker);
  assert.deepEqual(sent, [4, 4, 4, 1, 3, 1]);
  assert.ok(sent.every((s) => Number.isInteger(s)), "whole numbers");

  // Kebede's only caption goes to Marta: the record keeps Kebede in the menu.
  await captionsInView(h); // the toolbar's click scrolled the page up
  await h.page.click("#cue-4 .spk-tag");
  await chooseInMenu(h, "Marta");
  await h.page.click("#cue-0 .spk-tag");
  assert.deepEqual((await menu(h)).items, ["Marta", "Kebede", "Speaker 5", "New speaker"]);
  await h.page.keyboard.press("Escape");
  assert.deepEqual((await panel(h)).rows.map((r) => r[0]), ["Marta", "Speaker 5"]);
  await h.page.click("#speaker-list [data-more=\"4\"]");
  assert.deepEqual(await menu(h), { open: true, title: "Speaker 5 is the same person as…", items: ["Marta"], checked: [],
    focused: "Marta", turn: null });
});

pageTest("hearing a speaker plays its captions in turn on the muted player", async (h) => {
  const path = `${h.mediaDir}/clip-h264-640x360.mp4`;
  await openResult(h, result([[0, 0.2, 0.6], [1, 0.7, 0.9], [0, 1.2, 1.8]], { path }));
  await h.page.evaluate(() => {
    const p = $("player");
    p.muted = true;
    const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
    window.__heard = [];
    Object.defineProperty(p, "currentTime", {
      configurable: true,
      get() { return real.get.call(p); },
      set(v) { window.__heard.push(["seek", v]); real.set.call(p, v); },
    });
    p.play = () => { window.__heard.push(["play"]); return Promise.resolve(); };
  });
  for (let k = 0; k < 3; k++) await h.page.click("#speaker-list [data-hear=\"0\"]");
  await h.page.click("#speaker-list [data-hear=\"1\"]");
  const heard = await h.page.evaluate(() => window.__heard);
  assert.deepEqual(heard.map((e) => (e[0] === "seek" ? ["seek", Math.round(e[1] * 100) / 100] : e)), [
    ["seek", 0.21], ["play"], ["seek", 1.21], ["play"], ["seek", 0.21], ["play"], ["seek", 0.71], ["play"]]);
});

pageTest("undo: a merge comes back, a second Undo does nothing, nor one after another job opened", async (h) => {
  const first = result([[0, 0, 1], [1, 1.5, 2.5], [0, 3, 4]], { speakers: [{ id: 1, name: "Marta" }] });
  await openResult(h, first);
  await pauseClock(h);
  await rename(h, 0, "Abebe");
  await h.page.click("#speaker-list [data-more=\"1\"]");
  await chooseInMenu(h, "Abebe");
  assert.deepEqual(await state(h), { speakers: [0, 0, 0], words: [[0], [0], [0]], records: [{ id: 0, name: "Abebe" }] });
  assert.deepEqual(await toasts(h), ["Renamed to Abebe.", "Marta merged into Abebe."]);
  const saves = h.calls("save_job_edits").length;
  await undoOn(h, "Marta merged into Abebe.");
  const back = { speakers: [0, 1, 0], words: [[0], [1], [0]], records: [{ id: 1, name: "Marta" }, { id: 0, name: "Abebe" }] };
  assert.deepEqual(await state(h), back);
  assert.deepEqual(await toasts(h), ["Renamed to Abebe."], "no toast follows");
  await h.clock.runFor(600);
  await h.waitForCall("save_job_edits", { count: saves + 1 });
  assert.deepEqual(h.calls("save_job_edits").at(-1).args.speakers, back.records);
  assert.deepEqual(await offers(h), [["Renamed to Abebe.", false]], "no second Undo is offered");
  await h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast-action")].forEach((b) => b.click()));
  assert.deepEqual(await state(h), back, "nor does a hidden one do anything");

  // A change, then another job: its Undo leaves the other job alone.
  await h.page.click("#speaker-list [data-more=\"1\"]");
  await chooseInMenu(h, "Abebe");
  await h.clock.runFor(600);
  const second = result([[5, 0, 1], [6, 1.5, 2.5]], { id: "job_9f8e", speakers: [{ id: 6, name: "Hana" }] });
  await openResult(h, second, { fresh: false });
  const count = h.calls("save_job_edits").length;
  assert.deepEqual((await offers(h)).find(([m]) => m === "Marta merged into Abebe."), ["Marta merged into Abebe.", false],
    "no Undo on another job");
  await h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast-action")].forEach((b) => b.click()));
  await h.clock.runFor(600);
  await settle(h);
  assert.deepEqual(await state(h), { speakers: [5, 6], words: [[5], [6]], records: [{ id: 6, name: "Hana" }] });
  assert.equal(h.calls("save_job_edits").length, count, "nothing saved");
  // Nor when the first job is back on screen.
  await h.page.evaluate((id) => openJob(id), first.id);
  await until(h, (id) => current.jobId === id, first.id);
  assert.equal(await h.page.evaluate(() => undoState), null);
});

pageTest("an Undo is offered only while it works: it goes at once when a later edit, change, undo or file makes it stale", async (h) => {
  const rows = [[0, 0, 1], [1, 1.5, 2.5], [0, 3, 4], [1, 4.5, 5.5]];
  const other = result([[5, 0, 1], [6, 1.5, 2.5]], { id: "job_other" });
  // Each row: what makes the toast "Now said by Speaker 2." stale, and the
  // toasts offered right after it.
  const cases = [
    { name: "a caption deleted", act: () => h.page.click("#cue-3 [data-del]") },
    { name: "a caption's text saved", act: async () => {
      await h.page.click("#cue-2 [data-edit]");
      await h.page.fill("#cue-2 textarea", "new text");
      await h.page.click("#cue-2 .e-save");
    } },
    { name: "a later speaker change", act: () => h.page.evaluate(() => assignSpeaker([3], 0)),
      offered: [["Now said by Speaker 2.", false], ["Now said by Speaker 1.", true]] },
    { name: "a rename", act: () => rename(h, 1, "Marta"),
      offered: [["Now said by Speaker 2.", false], ["Renamed to Marta.", true]] },
    { name: "another file opened", act: () => openResult(h, other, { fresh: false }) },
    { name: "Transcribe another file", act: () => h.page.click("#another") },
  ];
  await eachRow(cases, async (row) => {
    await openResult(h, result(rows));
    await pauseClock(h);
    await h.page.click("#cue-0 .spk-tag");
    await chooseInMenu(h, "Speaker 2");
    assert.deepEqual(await offers(h), [["Now said by Speaker 2.", true]]);
    await row.act();
    assert.deepEqual(await offers(h), row.offered || [["Now said by Speaker 2.", false]]);
    if (row.name === "a rename") await h.shot("undo-stale");
    // What is still offered takes back its own change alone.
    if (row.offered) {
      const before = await state(h);
      await undoOn(h, row.offered[1][0]);
      assert.deepEqual((await state(h)).speakers, [1, 1, 0, 1], "the last change taken back");
      assert.notDeepEqual(await state(h), before);
      assert.deepEqual(await offers(h), [["Now said by Speaker 2.", false]], "an undo leaves no other Undo");
    }
  });
});

pageTest("a speaker Undo takes back only its own change: never a later caption edit, nor a later speaker change", async (h) => {
  // A stale Undo is hidden: clicked from the page all the same.
  const toastUndo = (text) => h.page.evaluate((t) => [...document.querySelectorAll("#toasts .toast")]
    .find((el) => el.textContent.includes(t)).querySelector(".toast-action").click(), text);
  const captionsNow = () => h.page.evaluate(() => current.cues.map((c) => [c.lines[0], c.end, c.speaker]));
  const spoken = () => result([[0, 0.5, 1.2], [1, 2, 3], [0, 4, 5], [1, 6, 7]]);
  const cases = [
    // A caption edit after the change: Undo then changes nothing, and an
    // editor opened since keeps its typing.
    { name: "a retime saved", edit: () => editAndSave(h, 2, { end: "00:05.5" }),
      after: [["ቃል0", 1.2, 1], ["ቃል1", 3, 1], ["ቃል2", 5.5, 0], ["ቃል3", 7, 1]] },
    { name: "a text saved", edit: () => editAndSave(h, 0, { text: "new text" }),
      after: [["new text", 1.2, 1], ["ቃል1", 3, 1], ["ቃል2", 5, 0], ["ቃል3", 7, 1]] },
    { name: "a caption deleted", edit: () => click(h, "#cue-3 [data-del]"),
      after: [["ቃል0", 1.2, 1], ["ቃል1", 3, 1], ["ቃል2", 5, 0]] },
    // Two speaker changes: the first one's Undo no longer applies; the last
    // one's takes back that one alone.
    { name: "a later speaker change", run: async () => {
      await h.page.evaluate(() => assignSpeaker([3], 0));
      await toastUndo("Now said by Speaker 2.");
      assert.deepEqual((await captionsNow()).map((c) => c[2]), [1, 1, 0, 0], "the earlier Undo changes nothing");
      await toastUndo("Now said by Speaker 1.");
      assert.deepEqual((await captionsNow()).map((c) => c[2]), [1, 1, 0, 1], "the last one taken back");
    } },
  ];
  await eachRow(cases, async (row) => {
    await openResult(h, spoken());
    await pauseClock(h);
    await h.page.evaluate(() => assignSpeaker([0], 1));
    if (row.run) return row.run();
    await row.edit();
    await h.page.evaluate(() => editCue(2));
    await h.page.fill("#cue-2 textarea", "typed after");
    await toastUndo("Now said by");
    assert.deepEqual(await captionsNow(), row.after, "nothing taken back");
    assert.deepEqual((await editorNow(h)).map((e) => [e.i, e.text]), [[2, "typed after"]], "the editor kept");
  });
});

pageTest("New speaker with its naming is one change that Undo takes back", async (h) => {
  const rows = [[0, 0, 1], [0, 1.5, 2.5], [1, 3, 4]];
  const records = [{ id: 1, name: "Marta" }];
  const cases = [
    { name: "named with Enter", typed: "Kebede", key: "Enter", toast: "2 captions now said by Kebede.",
      after: [2, 2, 1], records: [...records, { id: 2, name: "Kebede" }] },
    { name: "named by leaving the box", typed: "Hana", key: "blur", toast: "2 captions now said by Hana.",
      after: [2, 2, 1], records: [...records, { id: 2, name: "Hana" }] },
    { name: "named as another speaker, made one", typed: "marta", key: "Enter", toast: "2 captions now said by Marta.",
      after: [1, 1, 1], records },
    { name: "naming cancelled", typed: "Abebe", key: "Escape", toast: "2 captions now said by Speaker 3.",
      after: [2, 2, 1], records: [...records, { id: 2, name: "Speaker 3" }] },
  ];
  h.reply("dialog.confirm", { value: true });
  await eachRow(cases, async (row) => {
    await openResult(h, result(rows, { speakers: records }));
    await pauseClock(h);
    await h.page.click("#cue-0 .spk-tag");
    await h.page.check("#menu .spk-turn input");
    await chooseInMenu(h, "New speaker");
    await h.page.fill("#speaker-list .spk-input", row.typed);
    if (row.key === "blur") await h.page.evaluate(() => document.activeElement.blur());
    else await h.page.press("#speaker-list .spk-input", row.key);
    await until(h, () => !document.querySelector("#speaker-list .spk-input"));
    assert.deepEqual((await state(h)).speakers, row.after);
    assert.deepEqual((await state(h)).records, row.records);
    assert.deepEqual(await offers(h), [[row.toast, true]]);
    await undoOn(h, row.toast);
    // Back as before New speaker, whose record stays with its own name.
    assert.deepEqual(await state(h), { speakers: [0, 0, 1], words: [[0], [0], [1]],
      records: [...records, { id: 2, name: "Speaker 3" }] });
    assert.deepEqual(await offers(h), []);
  });
});

// The names mode field, the mode in use and the mode saved agree.
pageTest("the names field shows the mode in use: after a refused save, and after a read of another mode", async (h) => {
  const shown = () => h.page.evaluate(() => [settings.speaker_names, $("spk-mode").value,
    document.querySelector("#speakers .spk-mode-field .select-value").textContent, $("caption").textContent]);
  const choose = async (text) => {
    await h.page.click("#speakers .spk-mode-field .select-trigger");
    await h.page.click(`#speakers .spk-mode-field .select-option:has-text('${text}')`);
  };
  const cases = [
    { name: "a refused save, then a read", act: async () => {
      h.replyOnce("save_settings", { error: "The settings could not be saved: disk full." });
      await choose("On every caption");
      await until(h, () => document.querySelector("#toasts .toast.error"));
      assert.deepEqual(await shown(), ["off", "off", "Off", "ቃል0"], "right after the refusal");
      await h.page.evaluate(() => refreshMode());
    }, want: ["off", "off", "Off", "ቃል0"] },
    { name: "a read of another mode", act: async () => {
      h.fake.settings.speaker_names = "every";
      await h.page.evaluate(() => refreshMode());
    }, want: ["every", "every", "On every caption", "ተናጋሪ 1: ቃል0"] },
  ];
  await eachRow(cases, async (row) => {
    h.fake.settings = settingsWith(h, { guide_seen: true, speaker_names: "off" });
    await openResult(h, result([[0, 0.1, 1], [0, 1.5, 2.5]]), { settings: { speaker_names: "off" } });
    h.reply("get_settings", () => ({ value: structuredClone(h.fake.settings) }));
    await h.page.evaluate(() => { $("player").pause(); repaint(); });
    await row.act();
    assert.deepEqual(await shown(), row.want);
    // The next save of the whole record sends what is shown.
    const saves = h.calls("save_settings").length;
    await h.page.evaluate(() => setSpeakerLabels(true));
    await h.waitForCall("save_settings", { count: saves + 1 });
    assert.equal(h.calls("save_settings").at(-1).args.settings.speaker_names, row.want[0], "saved");
  });
});

pageTest("the two settings: names mode and label switch, each save failing", async (h) => {
  await openResult(h, result([[0, 0.1, 1], [0, 1.5, 2.5]]), { settings: { speaker_names: "change" } });
  assert.equal(await h.page.evaluate(() => $("spk-mode").value), "change");
  await h.page.evaluate(() => { $("player").pause(); repaint(); });
  const drawn = () => h.page.evaluate(() => $("caption").textContent);
  assert.equal(await drawn(), "ተናጋሪ 1: ቃል0");
  const choose = async (text) => {
    await h.page.click("#speakers .spk-mode-field .select-trigger");
    await h.page.click(`#speakers .spk-mode-field .select-option:has-text('${text}')`);
  };
  const saves = h.calls("save_settings").length;
  await choose("Off");
  assert.equal(await drawn(), "ቃል0", "redrawn at once");
  await h.waitForCall("save_settings", { count: saves + 1 });
  const sent = h.calls("save_settings").at(-1).args;
  assert.deepEqual(Object.keys(sent), ["settings"]);
  assert.deepEqual(Object.keys(sent.settings).sort(), Object.keys(h.native.settings).sort(), "the whole record");
  assert.deepEqual(sent.settings, await h.page.evaluate(() => settings));
  assert.equal(sent.settings.speaker_names, "off");

  h.replyOnce("save_settings", { error: "The settings could not be saved: disk full." });
  await choose("On every caption");
  await until(h, () => document.querySelector("#toasts .toast.error"));
  assert.deepEqual(await toasts(h), ["The settings could not be saved: disk full."]);
  assert.deepEqual(await h.page.evaluate(() => [settings.speaker_names, $("spk-mode").value, $("caption").textContent]),
    ["off", "off", "ቃል0"], "the stored mode back");

  // The label switch on the drop zone.
  await h.page.click("#another");
  const picks = h.calls("dialog.open").length;
  await h.page.click("#drop .drop-switch");
  await h.waitForCall("save_settings", { count: saves + 3 });
  assert.equal(h.calls("save_settings").at(-1).args.settings.speaker_labels, true);
  assert.equal(await h.page.isChecked("#opt-speakers"), true);
  h.replyOnce("save_settings", { error: "The settings could not be saved: read-only." });
  await h.page.click("#drop .drop-switch");
  await until(h, () => document.querySelectorAll("#toasts .toast.error").length === 2);
  assert.deepEqual(await h.page.evaluate(() => [$("opt-speakers").checked, settings.speaker_labels]), [true, true], "both back");
  assert.equal(h.calls("save_settings").at(-1).args.settings.speaker_labels, false, "what was tried");
  assert.equal(h.calls("dialog.open").length, picks, "the switch is no request to choose a file");
});

pageTest("hostile speaker names stay text in the panel, menus, tags, toasts and the question", async (h) => {
  for (const name of ["<img src=x onerror=window.pwned=1>", "\"'><b>x</b>", "&amp;", "ሰላም <ዓለም>"]) {
    await openResult(h, result([[0, 0, 1], [1, 1.5, 2.5], [1, 3, 4]], { speakers: [{ id: 0, name }] }));
    await pauseClock(h);
    const asked = [];
    h.reply("dialog.confirm", (args) => { asked.push(args.message); return { value: true }; });
    await h.page.click("#cue-1 .spk-tag");
    const who = await menu(h);
    await h.page.keyboard.press("Escape");
    await h.page.click("#speaker-list [data-more=\"1\"]");
    const merge = await menu(h);
    await h.page.keyboard.press("Escape");
    const shown = await h.page.evaluate(() => ({
      row: document.querySelector("#speaker-list .spk-name").textContent,
      labels: [...document.querySelectorAll("#speaker-list [aria-label]")].map((b) => b.getAttribute("aria-label")),
      tag: document.querySelector("#cue-0 .spk-tag").textContent,
    }));
    // Renaming speaker 2 to the same name in upper case asks, and yes merges.
    await rename(h, 1, name.toUpperCase());
    await until(h, () => current.cues.every((c) => c.speaker === 0));
    const after = await h.page.evaluate(() => ({
      injected: document.querySelectorAll(["#speakers", "#cue-list", "#menu", "#toasts"].map((s) => `${s} img, ${s} b`).join(", ")).length,
      pwned: window.pwned === 1,
    }));
    assert.deepEqual({ who: who.items, merge: merge.title, shown, asked, toasts: await toasts(h), after }, {
      who: [name, "Speaker 2", "New speaker"],
      merge: "Speaker 2 is the same person as…",
      shown: { row: name, labels: [`Play what ${name} says`, `More for ${name}`, "Play what Speaker 2 says", "More for Speaker 2"], tag: name },
      asked: [`${name} is already a speaker. Make them one speaker?`],
      toasts: [`Speaker 2 merged into ${name}.`],
      after: { injected: 0, pwned: false },
    }, name);
    await h.page.click("#speaker-list [data-rename=\"0\"]");
    await h.page.press("#speaker-list .spk-input", "Escape");
    await h.page.evaluate(() => { current.cues[1].speaker = 1; cuesEdited(); });
    await h.page.click("#speaker-list [data-more=\"0\"]");
    assert.equal((await menu(h)).title, `${name} is the same person as…`);
    await h.page.keyboard.press("Escape");
  }
});

pageTest("screenshots of the speakers", async (h) => {
  const rows = [[0, 0, 2], [0, 2.2, 4], [1, 4.5, 7], [2, 7.2, 8], [3, 8.5, 11], [4, 11.5, 12.5], [0, 13, 15]];
  await openResult(h, result(rows, { speakers: [{ id: 0, name: "Abebe" }, { id: 1, name: "Marta" }] }),
    { settings: { speaker_names: "change" } });
  await h.page.emulateMedia({ reducedMotion: "reduce" });
  await h.shot("panel-five");
  await h.page.click("#cue-1 .spk-tag");
  await h.shot("menu-turn");
});

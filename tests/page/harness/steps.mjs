// Steps shared by the page areas' tests: waiting on the page, tables of
// cases, caption editing, and opening the real page with the start-up done.

import assert from "node:assert/strict";

import { fixtures } from "./index.mjs";

// Polls a page function until it returns a truthy value (a generous
// deadline: the machine is shared).
export async function until(h, fn, arg, what = String(fn)) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const v = await h.page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`page never had: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Runs every row of a table, then fails once with each failing row's
// first message line under its name (`nameOf`), so that one broken row
// does not hide the others.
export async function eachRow(rows, run, nameOf = (row) => row.name) {
  const failed = [];
  for (const row of rows) {
    try {
      await run(row);
    } catch (e) {
      const name = nameOf(row);
      const message = String(e.message).split("\n")[0];
      failed.push(message.startsWith(name) ? message : `${name}: ${message}`);
    }
  }
  assert.deepEqual(failed, []);
}

// Clicks an element from the page itself: no pointer move, no scroll (a
// scroll closes the popup menu), hidden or not.
export const click = (h, sel) => h.page.evaluate((s) => document.querySelector(s).click(), sel);

// The open caption editors: each one's caption, typed text, start field and
// error line.
export const editorNow = (h) => h.page.evaluate(() => [...document.querySelectorAll("#cue-list li.editing")].map((r) => ({
  i: Number(r.dataset.i), text: r.querySelector("textarea").value, start: r.querySelector(".t-start").value,
  err: r.querySelector(".err").textContent,
})));

// Opens the editor of cue i, types into its fields and presses Save; gives
// the error line's text.
export async function editAndSave(h, i, { text, start, end } = {}) {
  await h.page.evaluate((n) => editCue(n), i);
  const row = `#cue-${i}`;
  if (text !== undefined) await h.page.fill(`${row} textarea`, text);
  // Typed key by key, as a user would (also when the text ends as shown).
  for (const [field, value] of [[".t-start", start], [".t-end", end]]) {
    if (value === undefined) continue;
    await h.page.fill(`${row} ${field}`, "");
    await h.page.locator(`${row} ${field}`).pressSequentially(value);
  }
  await h.page.click(`${row} .e-save`);
  return h.page.evaluate((r) => {
    const err = document.querySelector(r + " .err");
    return err ? err.textContent : null;
  }, row);
}

export function settingsWith(h, over) {
  return { ...structuredClone(h.native.settings), ...over };
}

// The real page with the guide out of the way (seen) and the start-up done.
export async function openQuiet(h, { info = fixtures.signedInInfo(), settings } = {}) {
  h.reply("app_info", { value: info });
  h.reply("get_settings", { value: settings || settingsWith(h, { guide_seen: true }) });
  // The call log spans the test: a second open waits for its own calls.
  const fonts = h.calls("list_fonts").length;
  const jobs = h.calls("list_jobs").length;
  await h.open();
  const fontCall = (await h.waitForCall("list_fonts", { count: fonts + 1 }))[fonts];
  await h.waitForCall("list_jobs", { count: jobs + 1 });
  // The start-up font loads end too, so their font_file calls never land in
  // a test's later count. Only a list with families starts loads.
  const deadline = Date.now() + 15000;
  while (!fontCall.plan && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  const list = fontCall.plan?.value;
  if (Array.isArray(list) && list.length) {
    await until(h, () => fontList.length > 0, undefined, "the font list");
    await h.page.evaluate(() => Promise.allSettled([...fontLoads.values()]));
  }
}

// A stored result that save_job_edits really changes, as the native side does.
export function storeSaves(h) {
  const store = (args) => {
    const done = h.fake.results.get(args.id);
    if (!done) return { error: "These captions are no longer saved." };
    h.fake.results.set(args.id, { ...done, cues: args.cues, words: args.words, speakers: args.speakers,
      ...(args.translations ? { translations: args.translations } : {}) });
    return { value: null };
  };
  h.reply("save_job_edits", store);
  return store;
}

// Starts refreshMode with its get_settings reply held: the record as stored
// when it was asked, sent once the returned function is called.
export async function refreshHeld(h) {
  let open;
  const held = new Promise((r) => { open = r; });
  h.replyOnce("get_settings", () => {
    const stored = structuredClone(h.fake.settings);
    return held.then(() => ({ value: stored }));
  });
  const gets = h.calls("get_settings").length;
  await h.page.evaluate(() => { window.__refresh = refreshMode(); });
  await h.waitForCall("get_settings", { count: gets + 1 });
  return open;
}

// Lets the page's pending promise callbacks run (a message round, which the
// page clock does not hold even when paused).
export function settle(h) {
  return h.page.evaluate(() => new Promise((r) => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r();
    c.port2.postMessage(0);
  }));
}

// Answers every save_style 150 ms late and keeps the style it saved; the
// returned list gets the call count at each answer, so a test can tell what
// was sent before the save was answered.
export function slowStyleSaves(h) {
  const answered = [];
  h.reply("save_style", (args) => ({
    delay: 150,
    value: null,
    after: () => {
      h.fake.settings.style = structuredClone(args.style);
      answered.push(h.calls().length);
    },
  }));
  return answered;
}

// Brings an element into view and waits until the page has stopped
// scrolling: the popup menu closes on any scroll, and a scroll event is
// dispatched a frame after the scroll itself (a focus or a click that
// brought something into view may still have one pending). The frames are
// the page's real rendering updates (its afterNextRendering): the installed
// page clock fakes requestAnimationFrame, whose frames a loaded machine may
// run well ahead of the rendering. Any scroll (of the window or of a list, by
// a layout shift as much as by a script) counts, not only the window's.
export function stillInView(h, id) {
  return h.page.evaluate((el) => new Promise((resolve) => {
    let scrolled = true;
    const onScroll = () => { scrolled = true; };
    document.addEventListener("scroll", onScroll, true);
    $(el).scrollIntoView({ block: "center" });
    (async () => {
      for (let quiet = 0; quiet < 3;) {
        scrolled = false;
        // An update's scroll events come before its rendering ends.
        await new Promise((r) => afterNextRendering(r));
        quiet = scrolled ? 0 : quiet + 1;
      }
      document.removeEventListener("scroll", onScroll, true);
      resolve();
    })();
  }), id);
}

// The preview's media has loaded, or its fallback sound has, or it cannot
// play: until then the stage changes height, and a popup menu closes on the
// scroll that causes.
export function mediaSettled(h) {
  return until(h, () => $("player").readyState >= 1 || $("no-video").textContent === CANT_PLAY_TEXT, undefined,
    "the preview's media settled");
}

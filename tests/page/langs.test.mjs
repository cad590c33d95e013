// Languages and translation: the chips and tracks, the Translate menu, the
// progress line and Cancel, removing a translation, and a reply for a job
// that is no longer on screen (saved with that job, shown nowhere).

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settle, stillInView, storeSaves, until } from "./harness/steps.mjs";

const READY = (name) => `${name} captions are ready. They keep the original timing; the word highlight is approximate.`;
const MENU_END = "title Same timing as now. Billed to your Orvek AI wallet.";

// What the landed translation gives back: every caption in order with its
// times and speaker, its words cut at white space and spread evenly.
function translated(args, keep = () => true) {
  const out = [];
  args.cues.forEach((c, i) => {
    if (!keep(i)) return;
    const text = [`${args.to}${i}`, "word", `w${i}`];
    const d = (c.end - c.start) / text.length;
    const words = text.map((t, k) => {
      const w = { text: t, start: c.start + k * d, end: c.start + (k + 0.9) * d };
      if (c.speaker !== undefined) w.speaker = c.speaker;
      return w;
    });
    const cue = { start: c.start, end: c.end, lines: [text.join(" ")], words };
    if (c.speaker !== undefined) cue.speaker = c.speaker;
    out.push(cue);
  });
  return out;
}

// A translate_captions answered by hand: `next()` gives the pending call's
// answer functions.
function heldTranslations(h) {
  const waiting = [];
  h.reply("translate_captions", (args) => new Promise((resolve) => waiting.push({ args, resolve })));
  return {
    async next() {
      const deadline = Date.now() + 15000;
      while (!waiting.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      if (!waiting.length) throw new Error("translate_captions was never called");
      const { args, resolve } = waiting.shift();
      return { args, answer: (cues = translated(args)) => resolve({ value: cues }), fail: (error) => resolve({ error }) };
    },
  };
}

async function openResult(h, done, { entries = [], info } = {}) {
  for (const e of [fixtures.entry({ id: done.id, path: done.path }), ...entries]) h.fake.jobs.push(e);
  h.fake.results.set(done.id, done);
  await openQuiet(h, info ? { info } : {});
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, (id) => !$("result").hidden && current.jobId === id, done.id);
  // Toasts are read as they come: a success toast closes itself after 10 s.
  await h.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const el of r.addedNodes) {
          if (el.classList?.contains("toast")) {
            window.__toasts.push((el.classList.contains("error") ? "error " : "") + el.querySelector(".msg").textContent);
          }
        }
      }
    }).observe($("toasts"), { childList: true });
  });
}

const bar = (h) => h.page.evaluate(() => {
  const chips = [...document.querySelectorAll("#lang-list .lang-chip")];
  return {
    shown: !$("langs").hidden,
    chips: chips.map((b) => b.textContent),
    on: chips.filter((b) => b.classList.contains("on")).map((b) => b.dataset.lang),
    selected: chips.filter((b) => b.getAttribute("aria-selected") === "true").map((b) => b.dataset.lang),
    removable: [...document.querySelectorAll("#lang-list .lang-x")].map((b) => [b.dataset.drop, b.title, b.getAttribute("aria-label")]),
    translate: !$("translate").disabled,
    progress: !$("translate-progress").hidden,
    lang: current.lang,
    count: $("cue-count").textContent,
  };
});

// The button in view before the click: a scroll event closes the popup
// menu, and the one of playwright's own scrolling may come after the click.
async function openTranslate(h) {
  await stillInView(h, "translate");
  const enabled = await h.page.evaluate(() => { $("translate").click(); return !$("translate").disabled; });
  if (!enabled) return null;
  return h.page.evaluate(() => $("menu").hidden ? null
    : [...$("menu").children].map((el) => (el.classList.contains("mi") ? "item " : "title ") + el.textContent));
}

async function translateVia(h, name) {
  await openTranslate(h);
  await h.page.locator("#menu .mi", { hasText: name }).click();
}

// A caption row's text after its speaker tag.
const rowText = (h, i) => h.page.evaluate((n) => {
  const tx = $("cue-" + n).querySelector(".tx");
  const tag = tx.querySelector(".spk-tag");
  return tx.textContent.slice(tag ? tag.textContent.length : 0);
}, i);

// Every toast shown since the result was opened.
const toasts = (h) => h.page.evaluate(() => window.__toasts);
const idle = (h) => until(h, () => !translating, undefined, "the translation handled");

pageTest("chips and the Translate menu follow the table: a fresh result, two translations, then all four", async (h) => {
  h.reply("translate_captions", (args) => ({ value: translated(args) }));
  const fresh = fixtures.done({ speakers: [], translations: {} });
  await openResult(h, fresh);
  assert.deepEqual(await bar(h), { shown: true, chips: ["Amharic · original"], on: ["am"], selected: ["am"], removable: [],
    translate: true, progress: false, lang: "am", count: "2" });
  assert.deepEqual(await openTranslate(h), ["title Translate the Amharic captions to…", "item English", "item Tigrinya",
    "item Afaan Oromo", MENU_END]);

  await h.page.locator("#menu .mi", { hasText: "Afaan Oromo" }).click();
  await idle(h);
  await translateVia(h, "English");
  await idle(h);
  const remove = (name) => `Remove the ${name} captions`;
  assert.deepEqual(await bar(h), { shown: true, chips: ["Amharic · original", "English", "Afaan Oromo"], on: ["en"],
    selected: ["en"], removable: [["en", remove("English"), remove("English")], ["om", remove("Afaan Oromo"), remove("Afaan Oromo")]],
    translate: true, progress: false, lang: "en", count: "2" });
  assert.deepEqual(await toasts(h), [READY("Afaan Oromo"), READY("English")]);
  assert.equal(await rowText(h, 0), "en0 word w0");

  // The shown track is what is translated, and what the menu names.
  assert.deepEqual(await openTranslate(h), ["title Translate the English captions to…", "item Tigrinya", MENU_END]);
  await h.page.locator("#menu .mi", { hasText: "Tigrinya" }).click();
  await idle(h);
  const calls = h.calls("translate_captions").map((c) => c.args);
  assert.deepEqual(calls.map((a) => [a.from, a.to]), [["am", "om"], ["om", "en"], ["en", "ti"]]);
  assert.deepEqual(calls[0].cues, fresh.cues);
  assert.deepEqual(calls[2].cues, translated({ cues: calls[1].cues, to: "en" }));

  const all = await bar(h);
  assert.deepEqual([all.chips, all.translate, all.lang], [["Amharic · original", "English", "Tigrinya", "Afaan Oromo"], false, "ti"]);
  assert.equal(await openTranslate(h), null, "a disabled Translate opens no menu");

  await h.page.evaluate(() => flushSaves());
  const saved = h.calls("save_job_edits").at(-1).args;
  assert.deepEqual(saved.cues, fresh.cues, "the source stays the job's captions");
  assert.deepEqual(saved.words, fresh.words);
  assert.deepEqual(Object.keys(saved.translations).sort(), ["en", "om", "ti"]);
  assert.deepEqual(saved.translations.ti, translated(calls[2]));
});

pageTest("the progress line: the language until the first event, then counts and the bar; a new one starts over", async (h) => {
  const held = heldTranslations(h);
  await openResult(h, fixtures.done({ translations: {} }));
  const progress = () => h.page.evaluate(() => [$("tr-text").textContent, $("tr-bar").style.width,
    !$("translate-progress").hidden, $("translate").disabled]);
  await translateVia(h, "English");
  const first = await held.next();
  assert.deepEqual(await progress(), ["Translating to English…", "0%", true, true]);
  for (const [done, total, width] of [[10, 30, "33%"], [20, 30, "67%"], [0, 0, "0%"], [30, 30, "100%"]]) {
    await h.event("translate-progress", { done, total });
    assert.deepEqual(await progress(), [`Translating… ${done} of ${total} captions`, width, true, true], `${done} of ${total}`);
  }
  first.answer();
  await idle(h);
  assert.deepEqual((await progress()).slice(2), [false, false]);

  await translateVia(h, "Tigrinya");
  const second = await held.next();
  assert.deepEqual(await progress(), ["Translating to Tigrinya…", "0%", true, true]);
  second.answer();
  await idle(h);
});

pageTest("Cancel sends cancel_translate: no toast, the tracks stay, Translate is usable again", async (h) => {
  const held = heldTranslations(h);
  let pending = null;
  h.reply("cancel_translate", () => {
    pending?.fail("cancelled");
    return { value: null };
  });
  await openResult(h, fixtures.done());
  const before = await bar(h);
  await translateVia(h, "Tigrinya");
  pending = await held.next();
  await h.page.click("#tr-cancel");
  await h.waitForCall("cancel_translate");
  await idle(h);
  assert.deepEqual(await bar(h), before);
  assert.deepEqual(await toasts(h), []);
  assert.equal(await h.page.evaluate(() => document.body.innerText.includes("cancelled")), false);
  assert.deepEqual(h.calls("cancel_translate")[0].args, {});
});

pageTest("a failure is an error toast with the text as it comes; the tracks stay; hostile text stays text", async (h) => {
  await openResult(h, fixtures.done());
  const before = await bar(h);
  const errors = [
    "Sign in to Orvek AI first (Settings).",
    "transcription failed: Your Orvek AI wallet is empty. Add credit at orvek.example/usage.",
    "<img src=x onerror=window.pwned=1>",
  ];
  for (const error of errors) {
    h.replyOnce("translate_captions", { error });
    await translateVia(h, "Afaan Oromo");
    await idle(h);
    assert.deepEqual((await toasts(h)).at(-1), `error Translation to Afaan Oromo stopped: ${error}`, error);
    assert.equal(await h.page.evaluate(() => document.querySelector("#toasts .toast.error:last-child .msg").textContent),
      `Translation to Afaan Oromo stopped: ${error}`);
    assert.deepEqual(await bar(h), before, error);
    assert.deepEqual(await h.page.evaluate(() => [Object.keys(current.tracks).sort(), document.querySelectorAll("#toasts img").length,
      window.pwned === 1]), [["am", "en"], 0, false]);
    await h.page.evaluate(() => document.querySelectorAll("#toasts .toast-x").forEach((b) => b.click()));
  }
  assert.equal((await toasts(h)).length, errors.length);
});

pageTest("cloud mode without a credential opens the sign-in card and sends nothing", async (h) => {
  await openResult(h, fixtures.done(), { info: fixtures.appInfo() });
  await h.page.evaluate(() => show($("signin"), false));
  await translateVia(h, "Tigrinya");
  await settle(h);
  assert.equal(h.calls("translate_captions").length, 0);
  assert.deepEqual(await h.page.evaluate(() => [!$("signin").hidden, translating, $("translate-progress").hidden]), [true, false, true]);
});

// Job A translates; B or the drop zone takes the screen before the reply.
pageTest("a reply for a job no longer on screen is saved with that job and shown nowhere", async (h) => {
  const rows = [
    ["another job opened", () => openJob("job_bbbb")],
    ["the drop zone", () => home()],
  ];
  for (const [what, leave] of rows) {
    const a = fixtures.done({ id: "job_aaaa" });
    const b = fixtures.done({ id: "job_bbbb", path: "/home/user/Videos/other.mp4", translations: {} });
    h.fake.results.set("job_bbbb", b);
    storeSaves(h);
    const held = heldTranslations(h);
    await openResult(h, a, { entries: [fixtures.entry({ id: "job_bbbb", path: b.path, name: "other.mp4" })] });
    await translateVia(h, "Tigrinya");
    const pending = await held.next();
    // An edit of A still waiting for its save when A leaves the screen.
    const at = (await h.page.evaluate(() => Date.now())) + 1000;
    await h.clock.pauseAt(at);
    await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["edit of A"] }; cuesEdited(); });
    await h.page.evaluate(leave);
    if (what === "another job opened") {
      await until(h, () => current.jobId === "job_bbbb" && !$("result").hidden);
      const shown = await bar(h);
      assert.deepEqual([shown.chips, shown.progress, shown.translate], [["Amharic · original"], true, false], what);
    } else {
      await until(h, () => !$("drop").hidden);
    }
    const mark = h.calls().length;
    pending.answer();
    await idle(h);
    await h.page.evaluate(() => flushSaves());
    const saves = (calls) => calls.filter((c) => c.name === "open_job" || c.name === "save_job_edits")
      .map((c) => [c.name, c.args.id, c.args.translations ? Object.keys(c.args.translations).sort() : null]);
    // A was left once its edit was stored.
    assert.deepEqual(saves(h.calls().slice(0, mark)).filter((c) => c[0] === "save_job_edits").at(-1),
      ["save_job_edits", "job_aaaa", ["en"]], what);
    assert.deepEqual(saves(h.calls().slice(mark)), [["open_job", "job_aaaa", null],
      ["save_job_edits", "job_aaaa", ["en", "ti"]]], what);
    const saved = h.calls("save_job_edits").at(-1).args;
    assert.equal(saved.cues[0].lines[0], "edit of A", `${what}: the stored captions, edit included`);
    assert.deepEqual([saved.words, saved.speakers, saved.translations.en], [a.words, a.speakers, a.translations.en], what);
    assert.deepEqual(saved.translations.ti, translated(pending.args), what);
    const screen = await h.page.evaluate(() => [current.jobId, Object.keys(current.tracks), translating,
      $("translate-progress").hidden]);
    assert.deepEqual(screen, [what === "the drop zone" ? null : "job_bbbb", what === "the drop zone" ? [] : ["am"], false, true], what);
    assert.equal(h.calls("save_job_edits").filter((c) => c.args.id === "job_bbbb").length, 0, `${what}: B never saves`);
    assert.deepEqual(await toasts(h), [], what);
    await h.clock.resume();
  }
});

pageTest("a reply for a job removed meanwhile is dropped without a word", async (h) => {
  storeSaves(h);
  const held = heldTranslations(h);
  await openResult(h, fixtures.done({ id: "job_aaaa" }));
  await translateVia(h, "Tigrinya");
  const pending = await held.next();
  await h.page.evaluate(() => home());
  await h.page.click("#job-list .job-stop[data-id=\"job_aaaa\"]");
  await h.waitForCall("remove_job");
  h.fake.results.delete("job_aaaa");
  const saves = h.calls("save_job_edits").length;
  const opens = h.calls("open_job").length;
  pending.answer();
  await idle(h);
  assert.equal(h.calls("open_job").length, opens + 1);
  assert.equal(h.calls("save_job_edits").length, saves);
  assert.deepEqual(await toasts(h), []);
  assert.deepEqual(await h.page.evaluate(() => [$("work").hidden, $("error").hidden]), [true, true]);
});

pageTest("the job opened again before the aside save is answered gets the track, and its next save keeps it", async (h) => {
  const store = storeSaves(h);
  let release = null;
  h.reply("save_job_edits", (args, call) => {
    if (!args.translations?.ti || release) return store(args, call);
    return new Promise((r) => { release = () => r(store(args, call)); });
  });
  const held = heldTranslations(h);
  await openResult(h, fixtures.done({ id: "job_aaaa" }));
  await translateVia(h, "Tigrinya");
  const pending = await held.next();
  await h.page.evaluate(() => home());
  pending.answer();
  const deadline = Date.now() + 15000;
  while (!release && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  assert.ok(release, "the aside save was sent");
  await h.page.evaluate(() => openJob("job_aaaa"));
  await until(h, () => current.jobId === "job_aaaa" && !$("result").hidden);
  assert.deepEqual((await bar(h)).chips, ["Amharic · original", "English"], "the stored record of before the save");
  release();
  await idle(h);
  await until(h, () => current.tracks.ti !== undefined);
  assert.deepEqual((await bar(h)).chips, ["Amharic · original", "English", "Tigrinya"]);
  await h.page.evaluate(() => { current.cues[1] = { ...current.cues[1], lines: ["later edit"] }; cuesEdited(); return flushSaves(); });
  const last = h.calls("save_job_edits").at(-1).args;
  assert.deepEqual([last.cues[1].lines, Object.keys(last.translations).sort()], [["later edit"], ["en", "ti"]]);
  assert.deepEqual(await toasts(h), []);
});

pageTest("removing a translation asks first; yes shows the source when it was shown and saves without it", async (h) => {
  const done = fixtures.done({ translations: { en: fixtures.done().translations.en, om: translated({ cues: fixtures.done().cues, to: "om" }) } });
  await openResult(h, done);
  await h.page.click("#lang-list .lang-chip[data-lang=\"en\"]");
  const before = await bar(h);
  assert.deepEqual([before.lang, before.on], ["en", ["en"]]);
  const saves = () => h.calls("save_job_edits").length;
  const count = saves();

  h.reply("dialog.confirm", { value: false });
  await h.page.click("#lang-list .lang-x[data-drop=\"en\"]");
  await h.waitForCall("dialog.confirm");
  await settle(h);
  assert.equal(h.calls("dialog.confirm")[0].args.message, "Remove the English captions? You can translate again later (billed again).");
  await h.page.evaluate(() => flushSaves());
  assert.deepEqual([await bar(h), saves()], [before, count], "no changes nothing");

  h.reply("dialog.confirm", { value: true });
  // A translation that is not shown: the shown one stays.
  await h.page.click("#lang-list .lang-x[data-drop=\"om\"]");
  await until(h, () => current.tracks.om === undefined);
  assert.deepEqual([(await bar(h)).chips, (await bar(h)).lang], [["Amharic · original", "English"], "en"]);
  await h.page.click("#lang-list .lang-x[data-drop=\"en\"]");
  await until(h, () => current.tracks.en === undefined);
  const after = await bar(h);
  assert.deepEqual([after.chips, after.on, after.lang, after.removable], [["Amharic · original"], ["am"], "am", []]);
  assert.equal(await rowText(h, 0), "ሰላም ለሁላችሁ");
  await h.page.evaluate(() => flushSaves());
  const saved = h.calls("save_job_edits").at(-1).args;
  assert.deepEqual([saved.translations, saved.cues], [{}, done.cues]);
});

pageTest("a reopened job gives its chips in table order and words rebuilt from the cues; an unknown track is no switch", async (h) => {
  const cues = fixtures.done().cues;
  const om = translated({ cues, to: "om" });
  const en = translated({ cues, to: "en" });
  await openResult(h, fixtures.done({ translations: { om, en } }));
  assert.deepEqual((await bar(h)).chips, ["Amharic · original", "English", "Afaan Oromo"]);
  await h.page.click("#lang-list .lang-chip[data-lang=\"om\"]");
  const got = await h.page.evaluate(() => [current.lang, current.cues, current.words]);
  assert.deepEqual(got, ["om", om, om.flatMap((c) => c.words)]);
  const same = await h.page.evaluate(() => { const was = current.cues; useTrack("ti"); useTrack("toString"); return current.cues === was && current.lang; });
  assert.equal(same, "om");
  // Switching back writes the shown lists into their track first.
  await h.page.evaluate(() => { current.cues[0] = { ...current.cues[0], lines: ["edited om"] }; cuesEdited(); useTrack("am"); useTrack("om"); });
  assert.equal(await h.page.evaluate(() => current.cues[0].lines[0]), "edited om");
});

pageTest("switching between Ethiopic and Latin tracks changes the preview's font; fewer captions show their count", async (h) => {
  const d = fixtures.done();
  await openResult(h, d);
  const font = () => h.page.evaluate(() => {
    const alias = $("caption").style.fontFamily.split(",")[0].replace(/"/g, "").trim();
    const f = fontList.find((x) => fontAlias(x) === alias);
    return { family: f ? f.family : alias, latin: f ? f.latin : null, ethiopic: f ? f.ethiopic : null };
  });
  // The bundled fonts: the style's Noto Sans Ethiopic has no Latin, Noto Sans has.
  const am = await font();
  assert.deepEqual(am, { family: "Noto Sans Ethiopic", latin: false, ethiopic: true });
  await h.page.click("#lang-list .lang-chip[data-lang=\"en\"]");
  assert.deepEqual(await font(), { family: "Noto Sans", latin: true, ethiopic: false });
  await h.page.click("#lang-list .lang-chip[data-lang=\"am\"]");
  assert.deepEqual(await font(), am);

  // A translation that left one caption out.
  h.reply("translate_captions", (args) => ({ value: translated(args, (i) => i !== 0) }));
  await translateVia(h, "Tigrinya");
  await idle(h);
  assert.deepEqual(await h.page.evaluate(() => [current.lang, $("cue-count").textContent]), ["ti", "1"]);
  await h.page.click("#lang-list .lang-chip[data-lang=\"am\"]");
  assert.equal(await h.page.textContent("#cue-count"), "2");
});

pageTest("a language code outside the table is shown as the code itself, escaped", async (h) => {
  const code = "<img src=x onerror=window.pwned=1>";
  await openResult(h, fixtures.done({ language: code, translations: {} }));
  const got = await h.page.evaluate(() => ({
    chips: [...document.querySelectorAll("#lang-list .lang-chip")].map((b) => [b.textContent, b.dataset.lang]),
    injected: document.querySelectorAll("#langs img").length,
    latin: isLatin(current.lang),
  }));
  assert.deepEqual(got, { chips: [[`${code} · original`, code]], injected: 0, latin: false });
  const menu = await openTranslate(h);
  assert.equal(menu[0], `title Translate the ${code} captions to…`);
  assert.deepEqual(menu.slice(1, -1), ["item Amharic", "item English", "item Tigrinya", "item Afaan Oromo"]);
  assert.deepEqual(await h.page.evaluate(() => [window.pwned === 1, document.querySelectorAll("#menu img").length]), [false, 0]);
  await h.page.keyboard.press("Escape");
  assert.deepEqual(await h.page.evaluate(() => ["am", "en", "ti", "om", "xx", "", null].map((c) => isLatin(c))),
    [false, true, false, true, false, false, false]);
});

pageTest("a speaker change's Undo goes when another language is shown, and pressed then does nothing", async (h) => {
  await openResult(h, fixtures.done());
  // Toasts stay while the page clock stands still.
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
  // A scroll closes the menu: the tag is in view before it is clicked.
  await h.page.evaluate(() => new Promise((resolve) => {
    const before = window.scrollY;
    $("cue-1").scrollIntoView({ block: "center" });
    if (window.scrollY === before) resolve();
    else document.addEventListener("scroll", () => resolve(), { once: true, capture: true });
  }));
  await h.page.click("#cue-1 .spk-tag");
  await h.page.locator("#menu .mi", { hasText: "Abebe" }).click();
  await until(h, () => current.cues[1].speaker === 0);
  await h.page.click("#lang-list .lang-chip[data-lang=\"en\"]");
  await h.page.evaluate(() => flushSaves());
  const state = () => h.page.evaluate(() => JSON.stringify([current.lang, current.cues, current.speakers, current.tracks]));
  const before = await state();
  const saves = h.calls("save_job_edits").length;
  // No longer offered once another language is shown; pressed all the same, it does nothing.
  const undo = h.page.locator("#toasts .toast", { hasText: "Now said by Abebe." }).locator(".toast-action");
  assert.equal(await undo.isVisible(), false, "the Undo is no longer offered");
  await undo.evaluate((b) => b.click());
  await settle(h);
  await h.page.evaluate(() => flushSaves());
  assert.equal(await state(), before);
  assert.equal(h.calls("save_job_edits").length, saves);
  await h.page.click("#lang-list .lang-chip[data-lang=\"am\"]");
  assert.equal(await h.page.evaluate(() => current.cues[1].speaker), 0, "the Amharic change stays");
  await h.clock.resume();
});

pageTest("screenshots of the languages bar", async (h) => {
  const cues = fixtures.done().cues;
  await openResult(h, fixtures.done({ translations: { en: translated({ cues, to: "en" }), ti: translated({ cues, to: "ti" }),
    om: translated({ cues, to: "om" }) } }));
  await h.page.click("#lang-list .lang-chip[data-lang=\"en\"]");
  await h.page.evaluate(() => $("langs").scrollIntoView({ block: "center" }));
  await h.page.mouse.move(0, 700);
  await h.shot("four-chips");
  h.reply("dialog.confirm", { value: true });
  const held = heldTranslations(h);
  await h.page.click("#lang-list .lang-x[data-drop=\"ti\"]");
  await until(h, () => current.tracks.ti === undefined);
  await translateVia(h, "Tigrinya");
  const pending = await held.next();
  await h.event("translate-progress", { done: 10, total: 24 });
  await h.page.mouse.move(0, 700);
  await h.shot("translating");
  pending.answer();
  await idle(h);
});

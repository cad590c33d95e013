// The style panel: the controls and their patches, the debounced save_style,
// "Reset style", the default and the bounds against the native side, the
// font that the list lacks, a refused save, and flushStyle.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, refreshHeld, settingsWith, settle, slowStyleSaves, until } from "./harness/steps.mjs";

let jobCount = 0;

// Opens a result over the landscape clip (its frame is the default, so
// opening it saves nothing); gives the result.
async function openPanel(h, { settings, fresh = true } = {}) {
  const id = `job_5${(++jobCount).toString(16).padStart(3, "0")}`;
  const path = `${h.mediaDir}/clip-h264-640x360.mp4`;
  const done = fixtures.done({ id, path });
  h.fake.jobs.push(fixtures.entry({ id, path, name: "clip-h264-640x360.mp4" }));
  h.fake.results.set(id, done);
  if (fresh) await openQuiet(h, { settings });
  await h.page.evaluate((j) => openJob(j), id);
  await until(h, (p) => !$("result").hidden && current.path === p && $("player").videoWidth > 0, path);
  await settle(h);
  return done;
}

const pageStyle = (h) => h.page.evaluate(() => structuredClone(settings.style));
const boxText = (h, id) => h.page.evaluate((i) => $(i).value, id);
const saves = (h) => h.calls("save_style");

// Sets a control's value and fires what a user's move fires.
function move(h, id, value, events = ["input"]) {
  return h.page.evaluate(([i, v, list]) => {
    const el = $(i);
    el.value = v;
    for (const type of list) el.dispatchEvent(new Event(type, { bubbles: true }));
  }, [id, value, events]);
}

async function pauseClock(h) {
  const at = (await h.page.evaluate(() => Date.now())) + 1000;
  await h.clock.pauseAt(at);
}

pageTest("number boxes: clamped while typing, shown once committed, refilled when empty, kept while focused", async (h) => {
  await openPanel(h);
  const rows = [
    // box, typed, style while typing, shown once committed, style after
    { id: "st-margin-n", typed: "50", key: "margin_pct", typing: 45, shown: "45", after: 45 },
    { id: "st-size-n", typed: "0.25", key: "size_pct", typing: 1, shown: "1", after: 1 },
    { id: "st-stroke-n", typed: "12.75", key: "stroke_pct", typing: 12.75, shown: "12.75", after: 12.75 },
    { id: "st-box-opacity-n", typed: "60", key: "box_opacity", typing: 0.6, shown: "60", after: 0.6, box: true },
    { id: "st-box-opacity-n", typed: "-5", key: "box_opacity", typing: 0, shown: "0", after: 0, box: true },
    { id: "st-size-n", typed: "", key: "size_pct", typing: 1, shown: "1", after: 1 },
    { id: "st-margin-n", typed: "abc", key: "margin_pct", typing: 45, shown: "45", after: 45 },
  ];
  for (const row of rows) {
    await h.page.evaluate(() => { settings.style.box_enabled = false; });
    await h.page.fill(`#${row.id}`, "");
    if (row.typed) await h.page.locator(`#${row.id}`).pressSequentially(row.typed);
    const typing = await pageStyle(h);
    assert.equal(typing[row.key], row.typing, `${row.id} "${row.typed}" while typing`);
    // A box being typed into keeps what is typed.
    assert.equal(await boxText(h, row.id), row.typed === "abc" ? "" : row.typed, `${row.id} keeps the typed text`);
    await h.page.focus("#st-reset");
    assert.equal(await boxText(h, row.id), row.shown, `${row.id} "${row.typed}" once committed`);
    const after = await pageStyle(h);
    assert.equal(after[row.key], row.after);
    if (row.box) assert.equal(after.box_enabled, true, "the opacity box turns the box on");
    else assert.equal(after.box_enabled, false);
  }
  // Focused: a change made elsewhere leaves the box as typed.
  await h.page.fill("#st-stroke-n", "");
  await h.page.locator("#st-stroke-n").pressSequentially("9.50");
  await h.page.evaluate(() => styleChanged({ margin_pct: 12, stroke_pct: 20 }));
  assert.equal(await boxText(h, "st-stroke-n"), "9.50");
  assert.equal(await boxText(h, "st-margin-n"), "12");
  assert.equal(await boxText(h, "st-margin"), "12", "the slider follows");
});

pageTest("a box colour or opacity turns the box on; turning it off keeps both", async (h) => {
  await openPanel(h);
  const cases = [
    ["st-box-color", "#3366ff", { box_color: "#3366ff" }],
    ["st-box-opacity", "0.35", { box_opacity: 0.35 }],
  ];
  for (const [id, value, want] of cases) {
    await h.page.evaluate(() => styleChanged({ box_enabled: false }));
    await move(h, id, value);
    const s = await pageStyle(h);
    assert.equal(s.box_enabled, true, id);
    for (const [k, v] of Object.entries(want)) assert.equal(s[k], v, id);
    assert.equal(await h.page.evaluate(() => $("st-box").checked), true);
  }
  await h.page.click("#st-box + .switch-track");
  assert.equal(await h.page.evaluate(() => $("st-box").checked), false);
  const off = await pageStyle(h);
  assert.deepEqual([off.box_enabled, off.box_color, off.box_opacity], [false, "#3366ff", 0.35]);
  assert.equal(await boxText(h, "st-box-opacity-n"), "35");
  // The other controls, each to its field.
  await h.page.click("#st-bold + .switch-track");
  await h.page.click("#st-pos-top");
  await move(h, "st-hl", "karaoke");
  await move(h, "st-text", "#00ff88");
  const s = await pageStyle(h);
  assert.deepEqual([s.bold, s.position, s.highlight, s.text_color], [false, "top", "karaoke", "#00ff88"]);
  const pressed = await h.page.evaluate(() =>
    [...document.querySelectorAll("#style-form [data-pos]")].map((b) => b.getAttribute("aria-pressed")));
  assert.deepEqual(pressed, ["true", "false", "false"]);
});

pageTest("dragging the margin slider for a second gives one save_style, 400 ms after the last move", async (h) => {
  await openPanel(h);
  const before = saves(h).length;
  await pauseClock(h);
  let last = 0;
  for (let i = 0; i <= 10; i++) {
    await move(h, "st-margin", String(10 + i));
    last = await h.page.evaluate(() => Date.now());
    if (i < 10) await h.clock.runFor(100);
  }
  await h.clock.runFor(399);
  await settle(h);
  assert.equal(saves(h).length, before, "nothing before 400 ms");
  await h.clock.runFor(1);
  await h.waitForCall("save_style", { count: before + 1 });
  await h.clock.runFor(1000);
  await settle(h);
  const sent = saves(h).slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].time - last, 400);
  assert.deepEqual(Object.keys(sent[0].args.style), Object.keys(h.native.style), "the whole style");
  assert.deepEqual(sent[0].args.style, await pageStyle(h));
  assert.equal(sent[0].args.style.margin_pct, 20);
  await until(h, () => $("st-state").textContent === "Saved");
});

pageTest("Reset style restores every default, frame and font included, and saves", async (h) => {
  await openPanel(h);
  const changed = {
    frame: "square", position: "top", margin_pct: 3, size_pct: 11, font: "Noto Sans", bold: false,
    text_color: "#112233", highlight: "off", highlight_color: "#445566", stroke_color: "#778899", stroke_pct: 30,
    box_enabled: true, box_color: "#aabbcc", box_opacity: 0.2,
  };
  // On the page clock: the change's own save must not go out first.
  await pauseClock(h);
  await h.page.evaluate((c) => styleChanged(c), changed);
  const before = saves(h).length;
  await h.page.evaluate(() => $("st-reset").click());
  assert.deepEqual(await pageStyle(h), h.native.style);
  await h.clock.runFor(400);
  await h.waitForCall("save_style", { count: before + 1 });
  await h.clock.runFor(1000);
  await settle(h);
  assert.equal(saves(h).length, before + 1);
  assert.deepEqual(saves(h)[before].args.style, h.native.style);
  const form = await h.page.evaluate(() => ({
    frame: $("st-frame").value, font: $("st-font").value, size: $("st-size-n").value, bold: $("st-bold").checked,
    box: $("st-box").checked, opacity: $("st-box-opacity-n").value, text: $("st-text").value,
  }));
  assert.deepEqual(form, { frame: "landscape", font: "Noto Sans Ethiopic", size: "5", bold: true, box: false,
    opacity: "60", text: "#ffffff" });
});

pageTest("the page's default style is the engine's, and the form's bounds are the native check's", async (h) => {
  await openPanel(h);
  const page = await h.page.evaluate(() => ({ ...DEFAULT_STYLE }));
  assert.deepEqual(Object.keys(page), Object.keys(h.native.style), "same fields in the same order");
  for (const [k, v] of Object.entries(h.native.style)) assert.equal(page[k], v, k);

  // Each slider and its box hold the same range.
  const bounds = await h.page.evaluate(() => Object.entries(NUM).map(([key, { id, scale }]) => {
    const slider = $(SF[key]);
    const box = $(id);
    return { key, min: Number(slider.min), max: Number(slider.max), step: Number(slider.step),
      boxMin: Number(box.min) / scale, boxMax: Number(box.max) / scale };
  }));
  for (const b of bounds) assert.deepEqual([b.boxMin, b.boxMax], [b.min, b.max], b.key);
  const at = (pick) => Object.fromEntries(bounds.map((b) => [b.key, pick(b)]));
  // Every field at its lower bound, then at its upper: accepted (the replay
  // reads them through the native check).
  for (const patch of [at((b) => b.min), at((b) => b.max)]) {
    await h.page.evaluate((p) => styleChanged(p), patch);
    assert.equal(await h.page.evaluate(() => flushStyle()), null);
    assert.equal(await h.page.evaluate(() => $("st-state").textContent), "Saved");
  }
  // One field past its bound: marked refused, and the replay checks that the
  // native side refuses it.
  for (const b of bounds) {
    for (const past of [b.min - b.step, b.max + b.step]) {
      const text = `invalid caption style: Style { ${b.key}: ${past} }`;
      h.replyOnce("save_style", { refused: text });
      await h.page.evaluate(([key, v]) => {
        settings.style = { ...DEFAULT_STYLE, [key]: v };
        styleChanged({});
      }, [b.key, past]);
      assert.equal(await h.page.evaluate(() => flushStyle()), text, `${b.key} ${past}`);
      assert.equal(await h.page.evaluate(() => $("st-state").textContent), text);
    }
  }
  const last = saves(h).at(-1).args.style;
  assert.equal(last.box_opacity, 1.01);
});

pageTest("at start-up a style font missing from the list is replaced by the first family and saved; an empty list keeps it", async (h) => {
  const missing = settingsWith(h, { guide_seen: true, style: { ...h.native.style, font: "Comic Neue" } });
  await openQuiet(h, { settings: missing });
  await h.waitForCall("save_style", { count: 1 });
  const first = h.native.fonts[0].family;
  assert.equal(saves(h)[0].args.style.font, first);
  assert.equal(await h.page.evaluate(() => settings.style.font), first);
  assert.equal(await h.page.evaluate(() => $("st-font").value), first);

  h.reply("list_fonts", { value: [] });
  await openQuiet(h, { settings: missing });
  await until(h, () => $("st-font").options.length === 0, null, "the empty font list read");
  // A pending save would be sent now.
  assert.equal(await h.page.evaluate(() => flushStyle()), null);
  assert.equal(saves(h).length, 1, "no save with an empty list");
  assert.equal(await h.page.evaluate(() => settings.style.font), "Comic Neue");
});

pageTest("a refused save shows its text in st-state and the preview keeps the refused style", async (h) => {
  await openPanel(h);
  await h.page.evaluate(() => { $("player").pause(); repaint(); });
  const em = () => h.page.evaluate(() => parseFloat($("caption").style.fontSize));
  const before = await em();
  // Outside text: the refusal stays text.
  const text = "invalid caption style: <img src=x onerror=alert(1)> & \"quotes\"";
  h.reply("save_style", { error: text });
  await h.page.fill("#st-size-n", "10");
  await h.page.focus("#st-reset");
  assert.equal(await h.page.evaluate(() => flushStyle()), text);
  const state = await h.page.evaluate(() => ({ text: $("st-state").textContent, imgs: $("st-state").querySelectorAll("*").length }));
  assert.deepEqual(state, { text, imgs: 0 });
  assert.equal((await pageStyle(h)).size_pct, 10);
  const after = await em();
  assert.ok(Math.abs(after - before * 2) < 0.01, `drawn at the refused size: ${before} then ${after}`);
  // The next change saves the whole style again.
  h.reply("save_style", { value: null });
  await move(h, "st-margin", "9");
  assert.equal(await h.page.evaluate(() => flushStyle()), null);
  assert.equal(saves(h).at(-1).args.style.size_pct, 10);
  assert.equal(await h.page.evaluate(() => $("st-state").textContent), "Saved");
});

pageTest("a new font loads, then the preview repaints; a font failure shows the error alert", async (h) => {
  await openPanel(h);
  // Each time the caption is drawn anew: how many of the family's faces
  // (regular and bold) the page had by then.
  await h.page.evaluate(() => {
    const alias = fontAlias(fontList.find((f) => f.family === "Noto Serif Ethiopic"));
    window.__drawn = [];
    new MutationObserver(() => {
      window.__drawn.push([...document.fonts].filter((f) => f.family.replace(/"/g, "") === alias && f.status === "loaded").length);
    }).observe($("caption"), { childList: true });
  });
  // Noto Serif Ethiopic is not loaded at start-up (the default font and its
  // Latin fallback are): both of its files fail.
  h.replyOnce("font_file", { error: "The font file is missing." });
  h.replyOnce("font_file", { error: "The font file is missing." });
  await move(h, "st-font", "Noto Serif Ethiopic");
  await until(h, () => !$("error").hidden && $("error").textContent.includes("The font file is missing."));
  assert.equal((await pageStyle(h)).font, "Noto Serif Ethiopic", "the style keeps the chosen name");

  await move(h, "st-font", "Noto Sans Ethiopic");
  await h.page.evaluate(() => { window.__drawn = []; });
  const loads = h.calls("font_file").length;
  await move(h, "st-font", "Noto Serif Ethiopic");
  await until(h, () => window.__drawn.includes(2), undefined, "a caption drawn with the loaded font");
  const drawn = await h.page.evaluate(() => window.__drawn);
  assert.deepEqual([drawn[0], drawn.at(-1)], [0, 2], `drawn at once and again after the load: ${drawn}`);
  const asked = h.calls("font_file").slice(loads).map((c) => [c.args.family, c.args.bold]);
  assert.deepEqual(asked, [["Noto Serif Ethiopic", false], ["Noto Serif Ethiopic", true]]);
});

pageTest("flushStyle sends the pending save and resolves after its answer; flushEdits and the close include it", async (h) => {
  await openPanel(h);
  await pauseClock(h);
  h.reply("save_style", { delay: 300, value: null });
  const before = saves(h).length;
  await move(h, "st-size", "7");
  await h.page.evaluate(() => {
    window.__flushed = false;
    flushStyle().then(() => { window.__flushed = true; });
  });
  await h.waitForCall("save_style", { count: before + 1 });
  assert.equal(await h.page.evaluate(() => window.__flushed), false, "not before the answer");
  await until(h, () => window.__flushed);
  assert.equal(saves(h)[before].args.style.size_pct, 7);
  await h.clock.runFor(1000);
  await settle(h);
  assert.equal(saves(h).length, before + 1, "the timer's save went with the flush");

  // flushEdits, and the window's close through onBeforeClose.
  const rows = [
    ["flushEdits", (x) => x.page.evaluate(() => flushEdits())],
    ["close", (x) => x.close()],
  ];
  for (const [what, run] of rows) {
    const n = saves(h).length;
    await move(h, "st-size", what === "close" ? "8" : "9");
    await run(h);
    assert.equal(saves(h).length, n + 1, what);
    assert.equal(await h.page.evaluate(() => $("st-state").textContent), "Saved", `${what} waited for the answer`);
  }
  assert.equal(saves(h).at(-1).args.style.size_pct, 8);
});

pageTest("a refresh within 400 ms of a change saves the change before get_settings and keeps it", async (h) => {
  await openPanel(h);
  // The Settings tab's refresh: the Settings view's fill runs one.
  const answered = slowStyleSaves(h);
  // The native side's get_settings: the record as saved.
  h.reply("get_settings", () => ({ value: structuredClone(h.fake.settings) }));
  const from = h.calls().length;
  const gets = h.calls("get_settings").length;
  await move(h, "st-size", "12.5");
  await h.page.click("#tab-settings");
  await until(h, () => $("tab-settings").getAttribute("aria-pressed") === "true");
  await h.waitForCall("get_settings", { count: gets + 1 });
  const firstGet = h.calls().findIndex((c, i) => i >= from && c.name === "get_settings");
  assert.ok(firstGet >= 0, "a refresh ran");
  assert.equal(answered.length, 1);
  assert.ok(answered[0] <= firstGet, "save_style answered before get_settings was sent");
  assert.equal(saves(h).at(-1).args.style.size_pct, 12.5);
  await until(h, () => settings.style.size_pct === 12.5 && $("st-size-n").value === "12.5");
  await h.page.click("#tab-captions");
});

pageTest("a change made while a refresh waits is kept, shown and saved; a refused one outlives the next refresh", async (h) => {
  await openPanel(h);
  const shown = () => h.page.evaluate(() => ({ size: settings.style.size_pct, box: $("st-size-n").value }));
  // The native side's get_settings: the record as saved.
  h.reply("get_settings", () => ({ value: structuredClone(h.fake.settings) }));
  // The change's save still waiting when the reply comes, or already answered.
  for (const [size, saved] of [["13", false], ["14", true]]) {
    const open = await refreshHeld(h);
    await move(h, "st-size", size);
    if (saved) assert.equal(await h.page.evaluate(() => flushStyle()), null);
    open();
    await h.page.evaluate(() => window.__refresh);
    assert.deepEqual(await shown(), { size: Number(size), box: size }, `saved ${saved}: the change made meanwhile`);
    assert.equal(await h.page.evaluate(() => flushStyle()), null);
    assert.equal(saves(h).at(-1).args.style.size_pct, Number(size), `saved ${saved}: the change is what is saved`);
  }

  // Refused: the refresh resends it, and the page keeps it while it is refused.
  const refusal = "invalid caption style: Style { size_pct: 10 }";
  h.reply("save_style", { error: refusal });
  await h.page.fill("#st-size-n", "10");
  await h.page.focus("#st-reset");
  assert.equal(await h.page.evaluate(() => flushStyle()), refusal);
  const sent = saves(h).length;
  await h.page.evaluate(() => refreshMode());
  assert.equal(saves(h).length, sent + 1, "the refresh sent the refused style again");
  assert.deepEqual(await shown(), { size: 10, box: "10" }, "kept after the refresh");
  assert.equal(await h.page.evaluate(() => $("st-state").textContent), refusal);

  // Once stored, a refresh takes the stored style again.
  h.reply("save_style", (args) => h.fake.defaultReply("save_style", args));
  await h.page.evaluate(() => refreshMode());
  assert.equal(h.fake.settings.style.size_pct, 10);
  assert.equal((await pageStyle(h)).size_pct, 10);
  h.fake.settings.style.size_pct = 7;
  await h.page.evaluate(() => refreshMode());
  assert.equal((await pageStyle(h)).size_pct, 7);
});

pageTest("screenshots of the style panel", async (h) => {
  await openPanel(h);
  await h.page.evaluate(() => { $("player").pause(); styleChanged({ box_enabled: true }); });
  await h.page.evaluate(() => flushStyle());
  await h.page.setViewportSize({ width: 1040, height: 1080 });
  await h.page.evaluate(() => window.scrollTo(0, 0));
  await h.shot("panel");
  await h.page.setViewportSize({ width: 900, height: 1400 });
  try {
    const [stage, panel] = await h.page.evaluate(() =>
      [document.querySelector(".stage"), $("style-form")].map((e) => e.getBoundingClientRect().toJSON()));
    assert.ok(panel.top >= stage.bottom, "the panel stands below the preview at 900 px");
    await h.page.locator("#style-form").scrollIntoViewIfNeeded();
    await h.shot("narrow");
  } finally {
    await h.page.setViewportSize({ width: 1040, height: 720 });
  }
});

pageTest("the colour fields: one Tab stop each, Enter and Space open the field's chooser, the pointer reaches the field", async (h) => {
  await openPanel(h);
  await h.page.evaluate(() => {
    window.__clicks = [];
    for (const el of document.querySelectorAll("#style-form input[type=color]")) {
      // Recorded, and no chooser opened in the test browser.
      el.addEventListener("click", (e) => { window.__clicks.push(e.target.id); e.preventDefault(); });
    }
    document.querySelector("#style-form .select-trigger").focus();
  });
  const stops = [];
  for (let k = 0; k < 40; k++) {
    await h.page.keyboard.press("Tab");
    const at = await h.page.evaluate(() => {
      const el = document.activeElement;
      const ring = el.classList.contains("swatch-key") ? getComputedStyle(el.nextElementSibling).boxShadow : null;
      return { label: el.getAttribute("aria-label") || el.id, tag: el.tagName, ring };
    });
    if (/color/.test(at.label)) stops.push(at);
    if (at.label === "st-reset") break;
  }
  assert.deepEqual(stops.map((s) => [s.label, s.tag]),
    [["Text color", "BUTTON"], ["Highlight color", "BUTTON"], ["Stroke color", "BUTTON"], ["Box color", "BUTTON"]]);
  assert.ok(stops.every((s) => s.ring && s.ring !== "none"), "the field shows the ring");
  await h.page.evaluate(() => document.querySelector(".swatch:has(> #st-text) > .swatch-key").focus());
  await h.page.keyboard.press("Enter");
  await h.page.keyboard.press(" ");
  assert.deepEqual(await h.page.evaluate(() => window.__clicks), ["st-text", "st-text"]);
  // The pointer lands on the field itself.
  const hit = await h.page.evaluate(() => {
    $("st-box-color").scrollIntoView({ block: "center" });
    const r = $("st-box-color").getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id;
  });
  assert.equal(hit, "st-box-color");
});

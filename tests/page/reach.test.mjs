// What the keyboard and the eye must reach in the caption list and the
// transport: the row buttons in the tab order, keyboard scrolling of the
// list, an opened editor in view, the list's place kept over a settings
// save, and the seek range following playback after a mouse drag.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settle, until } from "./harness/steps.mjs";

// A finished job opened from the list; `path` a media clip when given.
async function openResult(h, done) {
  h.fake.jobs.push(fixtures.entry({ id: done.id, path: done.path }));
  h.fake.results.set(done.id, done);
  await openQuiet(h);
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, (n) => !$("result").hidden && current.cues.length === n, done.cues.length);
  await settle(h);
}

// Waits two frames (a scroll's drawing happens in the next one).
const frames = (h) => h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

pageTest("Tab reaches the Edit and Delete buttons of rows that are not current", async (h) => {
  await openResult(h, fixtures.longDone(50, { speakers: [] }));
  // The element just before the list in the tab order takes the focus.
  await h.page.evaluate(() => {
    const list = $("cue-list");
    const all = [...document.querySelectorAll("button, input, select, textarea, [tabindex]")]
      .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 &&
        (el.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING) && !list.contains(el));
    all[all.length - 1].focus();
  });
  const seen = [];
  for (let k = 0; k < 4; k++) {
    await h.page.keyboard.press("Tab");
    seen.push(await h.page.evaluate(() => {
      const el = document.activeElement;
      const actions = el.closest(".cue-actions");
      return { label: el.getAttribute("aria-label"), shown: actions ? getComputedStyle(actions).opacity === "1" : null };
    }));
  }
  assert.deepEqual(seen, [
    { label: "Edit caption 1", shown: true }, { label: "Delete caption 1", shown: true },
    { label: "Edit caption 2", shown: true }, { label: "Delete caption 2", shown: true },
  ]);
  assert.equal(await h.page.evaluate(() => $("cue-1").classList.contains("on")), false, "row 2 is not the current one");
  // Enter on the focused Edit opens that row's editor.
  await h.page.keyboard.down("Shift");
  await h.page.keyboard.press("Tab");
  await h.page.keyboard.up("Shift");
  await h.page.keyboard.press("Enter");
  await until(h, () => $("cue-1").classList.contains("editing"));
  await h.page.keyboard.press("Escape");
});

pageTest("End, Home and Page Down scroll the list when the page itself does not scroll", async (h) => {
  await h.page.setViewportSize({ width: 1040, height: 2400 });
  try {
    await openResult(h, fixtures.longDone(300, { speakers: [] }));
    const state = () => h.page.evaluate(() => {
      const list = $("cue-list");
      const page = document.scrollingElement;
      return { pageScrolls: page.scrollHeight > page.clientHeight + 1, top: list.scrollTop,
        end: list.scrollHeight - list.clientHeight, windowY: window.scrollY };
    });
    const before = await state();
    assert.equal(before.pageScrolls, false, "the window is tall enough for the whole page");
    await h.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await h.page.keyboard.press("End");
    await frames(h);
    const end = await state();
    assert.ok(end.top > 0 && end.end - end.top < 2, `End: ${JSON.stringify(end)}`);
    await h.page.keyboard.press("Home");
    await frames(h);
    assert.equal((await state()).top, 0, "Home");
    await h.page.keyboard.press("PageDown");
    await frames(h);
    const down = await state();
    assert.ok(down.top > 100, `Page Down: ${JSON.stringify(down)}`);
    assert.equal(down.windowY, 0);
  } finally {
    await h.page.setViewportSize({ width: 1040, height: 720 });
  }
  // A page that scrolls keeps its own keys. The browser's own scroll may
  // start some frames after the key on a loaded machine.
  await h.page.evaluate(() => { $("cue-list").scrollTop = 0; document.activeElement.blur(); });
  await h.page.keyboard.press("End");
  await until(h, () => window.scrollY > 0 || $("cue-list").scrollTop > 0, undefined, "a scroll after End");
  const after = await h.page.evaluate(() => ({ list: $("cue-list").scrollTop, y: window.scrollY }));
  assert.ok(after.list === 0 && after.y > 0, JSON.stringify(after));
});

pageTest("an editor opened on the last visible row is in view whole, Save and Cancel included", async (h) => {
  for (const size of [{ width: 1040, height: 720 }, { width: 720, height: 520 }]) {
    await h.page.setViewportSize(size);
    await openResult(h, fixtures.longDone(60, { speakers: [] }));
    // The list in the window's middle; the last row wholly inside the list.
    const i = await h.page.evaluate(() => {
      const list = $("cue-list");
      list.scrollIntoView({ block: "center" });
      const box = list.getBoundingClientRect();
      const rows = [...list.querySelectorAll("li[data-i]")].filter((r) => r.getBoundingClientRect().bottom <= box.bottom);
      return Number(rows[rows.length - 1].dataset.i);
    });
    await h.page.evaluate((n) => $("cue-" + n).querySelector("[data-edit]").click(), i);
    await until(h, (n) => $("cue-" + n).classList.contains("editing"), i);
    const geometry = await h.page.evaluate((n) => {
      const list = $("cue-list");
      const box = list.getBoundingClientRect();
      const bottom = box.top + list.clientTop + list.clientHeight;
      const bar = $("bar").getBoundingClientRect().bottom;
      const inView = (el) => {
        const r = el.getBoundingClientRect();
        return r.top >= box.top - 0.5 && r.bottom <= bottom + 0.5 && r.top >= bar - 0.5 && r.bottom <= window.innerHeight + 0.5;
      };
      const row = $("cue-" + n);
      return { text: inView(row.querySelector("textarea")), save: inView(row.querySelector(".e-save")),
        cancel: inView(row.querySelector(".e-cancel")), focused: document.activeElement === row.querySelector("textarea") };
    }, i);
    assert.deepEqual(geometry, { text: true, save: true, cancel: true, focused: true }, `${size.width} x ${size.height}`);
    await h.shot(`editor-last-row-${size.width}`);
  }
  await h.page.setViewportSize({ width: 1040, height: 720 });
});

pageTest("a settings save keeps the caption list at the same moment", async (h) => {
  const done = fixtures.longDone(400, { speakers: [] });
  h.reply("regroup", (args) => ({ value: done.cues }));
  await openResult(h, done);
  await h.page.evaluate(() => { $("cue-list").scrollTop = cueOffsets()[150] + 5; drawCues(true); });
  await frames(h);
  const topStart = () => h.page.evaluate(() => {
    const list = $("cue-list");
    return { start: current.cues[cueIndexAt(cueOffsets(), list.scrollTop)].start, top: list.scrollTop };
  });
  const before = await topStart();
  assert.equal(before.start, 300);
  await h.page.click("#tab-settings");
  await until(h, () => document.querySelectorAll("#resolve-list li").length === 2);
  await h.page.click("#save-settings");
  await until(h, () => $("settings-state").textContent === "Saved and applied to the open file.");
  await h.page.click("#tab-captions");
  await frames(h);
  assert.equal((await topStart()).start, before.start);
  // Back and forth without a save keeps it too.
  await h.page.click("#tab-settings");
  await h.page.click("#tab-captions");
  await frames(h);
  assert.equal((await topStart()).start, before.start);
});

pageTest("the seek range follows playback after a mouse drag, not while the keyboard holds it", async (h) => {
  const path = `${h.mediaDir}/clip-h264-640x360.mp4`;
  await openResult(h, fixtures.done({ path }));
  await until(h, () => $("player").readyState >= 1 && Number($("seek").max) > 1);
  const seekTo = (t) => h.page.evaluate((at) => new Promise((r) => {
    const p = $("player");
    p.addEventListener("timeupdate", () => r(Number($("seek").value)), { once: true });
    p.currentTime = at;
  }), t);
  // A mouse drag along the range leaves the focus on it.
  await h.page.evaluate(() => $("seek").scrollIntoView({ block: "center" }));
  const box = await h.page.evaluate(() => { const r = $("seek").getBoundingClientRect(); return { x: r.x, y: r.y + r.height / 2, w: r.width }; });
  await h.page.mouse.move(box.x + 4, box.y);
  await h.page.mouse.down();
  await h.page.mouse.move(box.x + box.w * 0.6, box.y, { steps: 5 });
  await h.page.mouse.up();
  assert.equal(await h.page.evaluate(() => document.activeElement === $("seek")), true);
  const followed = await seekTo(0.3);
  assert.ok(Math.abs(followed - 0.3) < 0.05, `after a drag the range shows the playback time: ${followed}`);
  // Keyboard focus: the range is the user's until the focus leaves.
  await h.page.focus("#play");
  await h.page.keyboard.press("Tab");
  assert.equal(await h.page.evaluate(() => document.activeElement === $("seek") && $("seek").matches(":focus-visible")), true);
  const held = await h.page.evaluate(() => Number($("seek").value));
  assert.equal(await seekTo(1.5), held);
});

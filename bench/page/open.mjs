// Opening a long result on the page (Chromium, through the page harness):
// from showResult to the rows drawn, for 5,000 and 20,000 captions
// (alternated, medians of 5), and the same 20,000 rows drawn as one plain
// list in the same run. Prints "name: value" lines.

import { fixtures, pageTest } from "../../tests/page/harness/index.mjs";
import { openQuiet } from "../../tests/page/harness/steps.mjs";

const ROUNDS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's own part: from showResult of the reply to the rows drawn and
// painted (the bridge's transfer of the reply is the window figure's part).
async function openOnce(h, n) {
  return h.page.evaluate((count) => new Promise((resolve) => {
    home();
    const done = structuredClone(window.__results[count]);
    const t0 = performance.now();
    showResult(done);
    requestAnimationFrame(() => resolve(performance.now() - t0));
  }), n);
}

pageTest("page open benchmark", async (h) => {
  // Media that exists and that the fake allows, as an opened job's is.
  const path = `${h.mediaDir}/clip-h264-160x90-30s.mp4`;
  h.fake.allow(path);
  await openQuiet(h);
  await h.page.evaluate((r) => { window.__results = r; },
    { 5000: fixtures.longDone(5000, { path }), 20000: fixtures.longDone(20000, { path }) });
  const times = { 5000: [], 20000: [] };
  await openOnce(h, 5000); // warm-up
  for (let r = 0; r < ROUNDS; r++) {
    for (const n of [5000, 20000]) times[n].push(await openOnce(h, n));
  }
  const drawn = await h.page.evaluate(() => document.querySelectorAll("#cue-list li[data-i]").length);
  // The same rows as one plain list: every row in the document at once.
  const plain = [];
  for (let r = 0; r < 3; r++) {
    plain.push(await h.page.evaluate(() => {
      const t0 = performance.now();
      const list = document.getElementById("cue-list");
      list.innerHTML = current.cues.map((c, i) => cueRow(c, i)).join("");
      void list.scrollHeight;
      return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - t0)));
    }));
  }
  const open5 = median(times[5000]);
  const open20 = median(times[20000]);
  console.log(`page_open_5k_ms: ${open5.toFixed(1)}`);
  console.log(`page_open_20k_ms: ${open20.toFixed(1)}`);
  console.log(`page_open_ratio_20k_5k: ${(open20 / open5).toFixed(2)}`);
  console.log(`page_rows_drawn_20k: ${drawn}`);
  console.log(`page_open_20k_vs_plain_list: ${(open20 / median(plain)).toFixed(3)}`);
});

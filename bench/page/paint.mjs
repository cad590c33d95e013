// The preview's paint while playing (Chromium, through the page harness):
// 20,000 captions a quarter second apart (eight times denser than speech),
// the middle ones over the 30 s clip, so the list follows a new caption
// every 15 frames; each paint timed over 5 s of playback, one frame at a
// time, and apart from it the list's draws as it follows; and one 40-word
// line wrapped with the bundled fonts (median of 50 samples). Prints
// "name: value" lines.

import { fixtures, pageTest } from "../../tests/page/harness/index.mjs";
import { openQuiet } from "../../tests/page/harness/steps.mjs";

const at = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];

pageTest("page paint benchmark", async (h) => {
  const path = `${h.mediaDir}/clip-h264-160x90-30s.mp4`;
  const long = fixtures.longDone(20000, { id: "job_bench", path });
  const k = 0.125;
  const shift = 10000 * 2 * k;
  const move = (t) => t * k - shift;
  for (const c of long.cues) {
    c.start = move(c.start);
    c.end = move(c.end);
    for (const w of c.words) { w.start = move(w.start); w.end = move(w.end); }
  }
  long.words = long.cues.flatMap((c) => c.words);
  h.fake.jobs.push(fixtures.entry({ id: "job_bench", path }));
  h.fake.results.set("job_bench", long);
  await openQuiet(h);
  await h.page.evaluate(() => openJob("job_bench"));
  await h.page.waitForFunction(() => $("player").readyState >= 2 && current.cues.length === 20000);
  await h.page.evaluate(() => ensureFonts());
  const { frames, draws } = await h.page.evaluate(async () => {
    const p = $("player");
    const list = $("cue-list");
    // Playing, as paint sees it; the player moved one 60 Hz frame at a time.
    Object.defineProperty(p, "paused", { configurable: true, get: () => false });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const times = [];
    // The list's own draws outside paint (the scroll handler's on the next
    // frame, as the list follows playback), timed apart.
    const draws = [];
    for (let i = 0; i < 5 * 60; i++) {
      await frame();
      p.currentTime = i / 60;
      const top = list.scrollTop;
      const t0 = performance.now();
      paint();
      times.push(performance.now() - t0);
      if (list.scrollTop === top) continue;
      const t1 = performance.now();
      drawCues(false);
      draws.push(performance.now() - t1);
    }
    delete p.paused;
    return { frames: times, draws };
  });
  const words = Array.from({ length: 40 }, (_, i) => ["ሰላም", "ለሁላችሁ", "እንኳን", "ደህና", "መጣችሁ"][i % 5]).join(" ");
  const wrap = await h.page.evaluate((line) => {
    // The page's timer is coarse: each sample is 20 wraps.
    const times = [];
    for (let r = 0; r < 50; r++) {
      const t0 = performance.now();
      for (let k = 0; k < 20; k++) wrapLine(line, fontInfo(), true);
      times.push((performance.now() - t0) / 20);
    }
    return times;
  }, words);
  console.log(`page_paint_p95_ms_20k: ${at(frames, 0.95).toFixed(3)}`);
  console.log(`page_paint_frames_20k: ${frames.length}`);
  console.log(`page_list_draw_p95_ms_20k: ${draws.length ? at(draws, 0.95).toFixed(3) : "0.000"}`);
  console.log(`page_list_draws_20k: ${draws.length}`);
  console.log(`page_wrap_40_words_ms: ${at(wrap, 0.5).toFixed(3)}`);
});

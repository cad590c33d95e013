// The preview's paint while playing (Chromium, through the page harness):
// 20,000 captions a quarter second apart (eight times denser than speech),
// the middle ones over the 30 s clip, so the list follows a new caption
// every 15 frames; each paint timed over 5 s of muted playback, and apart
// from it the list's draws as it follows; and one 40-word line wrapped with the
// bundled fonts (median of 50 samples). Prints "name: value" lines.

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
  const { frames, draws } = await h.page.evaluate(() => new Promise((resolve) => {
    const times = [];
    // Each animation frame's work is timed where the browser runs it: the
    // preview's frame callback (its step, which paints) apart from the
    // list's own draws (the scroll handler's, as the list follows playback).
    const draws = [];
    const realFrame = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => realFrame.call(window, (ts) => {
      const t0 = performance.now();
      cb(ts);
      (cb.name === "step" ? times : draws).push(performance.now() - t0);
    });
    const p = $("player");
    p.muted = true;
    p.play().then(() => setTimeout(() => {
      p.pause();
      window.requestAnimationFrame = realFrame;
      resolve({ frames: times, draws });
    }, 5000));
  }));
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

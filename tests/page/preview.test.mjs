// The caption preview: the player and its sound fallback, the caption fonts,
// the layout shared with the exports (picture, canvas, wrapped lines, style)
// and paint with the word highlight.

import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settingsWith, settle, until } from "./harness/steps.mjs";

const CANT_PLAY = "This file can\u2019t be played here. Captions and exports still work.";
const PICTURE_LOST = "The picture can\u2019t be shown here, so you hear the sound with the captions over a plain background.";
const AUDIO = "Audio file: captions are shown over a plain background.";
const HIGHLIGHT = "rgb(255, 211, 77)";
const WHITE = "rgb(255, 255, 255)";

const w = (text, start, end) => ({ text, start, end });
const cue = (start, end, text, words) => ({ start, end, lines: [text], words: words || [] });

let jobCount = 0;

// Opens a result over one of the media clips through the job list; waits
// until the player has read the clip (or reported an error).
async function openClip(h, clip, over = {}, { fresh = true, settings } = {}) {
  const id = `job_${(++jobCount).toString(16).padStart(4, "0")}`;
  const path = clip.startsWith("/") ? clip : `${h.mediaDir}/${clip}`;
  const done = fixtures.done({ id, path, ...over });
  h.fake.jobs.push(fixtures.entry({ id, path, name: path.split("/").pop() }));
  h.fake.results.set(id, done);
  if (fresh) await openQuiet(h, { settings });
  await h.page.evaluate((j) => openJob(j), id);
  await until(h, (p) => !document.getElementById("result").hidden && current.path === p, path);
  return done;
}

const metadata = (h) => until(h, () => $("player").readyState >= 1 && $("player").videoWidth > 0);

// Sets style fields on the page's copy and repaints.
function restyle(h, patch) {
  return h.page.evaluate((p) => {
    Object.assign(style(), p);
    repaint();
  }, patch);
}

// Seeks the player; when `playing`, plays it muted, draws one frame anew
// and pauses; gives the drawn cue.
async function cueAt(h, t, playing) {
  return h.page.evaluate(async ([at, play]) => {
    const p = $("player");
    p.muted = true;
    p.pause();
    await new Promise((r) => {
      p.addEventListener("seeked", r, { once: true });
      p.currentTime = at;
    });
    if (play) {
      await p.play();
      repaint();
      const shown = lastCue;
      p.pause();
      return shown;
    }
    repaint();
    return lastCue;
  }, [t, playing]);
}

pageTest("the cue of the moment, paused and playing", async (h) => {
  const cues = [
    cue(2, 4, "ሀ"), cue(6, 8, "ለ"),
    cue(10, 14, "ሐ"), cue(12, 16, "መ"), // overlapping
    cue(20, 20, "ሠ"), // ends at its start
    cue(24, 26, "ረ"),
  ];
  await openClip(h, "clip-h264-160x90-30s.mp4", { cues, words: [], speakers: [], translations: {} });
  await metadata(h);
  const table = [
    // [t, playing, drawn]
    [1, false, 0], // before the first: the first
    [27, false, -1], // after the last has ended: nothing
    [5, true, -1], // playing in a gap: nothing
    [5, false, 1], // paused there: the next
    [13, true, 3], // overlap: the later one
    [13, false, 3],
    [20, true, -1], // a cue that does not end after its start
    [3, true, 0],
  ];
  for (const [t, playing, want] of table) {
    assert.equal(await cueAt(h, t, playing), want, `t=${t} playing=${playing}`);
  }
  // The list row of the drawn cue carries the mark.
  await cueAt(h, 1, false);
  assert.deepEqual(await h.page.evaluate(() => Array.from(document.querySelectorAll("#cue-list li.on"), (r) => r.id)), ["cue-0"]);
});

pageTest("word highlight: word, karaoke and off; pieces beyond the words; labels", async (h) => {
  const words = [w("ሀ", 2.0, 2.4), w("ለ", 2.5, 2.9), w("ሐ", 3.0, 3.5)];
  // "መ" is beyond the words; the speaker's name goes in front of every caption.
  const cues = [{ ...cue(2.0, 3.5, "ሀ ለ ሐ መ", words), speaker: 0 }];
  await openClip(h, "clip-h264-160x90-30s.mp4", { cues, words, speakers: [{ id: 0, name: "Abebe" }], translations: {} },
    { settings: settingsWith(h, { guide_seen: true, speaker_names: "every" }) });
  await metadata(h);
  const lit = async (t, highlight) => {
    await restyle(h, { highlight });
    await cueAt(h, t, false);
    return h.page.evaluate(([hl, text]) => Array.from(document.querySelectorAll("#caption .w"), (el) => {
      const c = getComputedStyle(el).color;
      return c === hl ? "lit" : c === text ? "-" : c;
    }).join(" "), [HIGHLIGHT, WHITE]);
  };
  const table = [
    // label, ሀ, ለ, ሐ, መ (beyond)
    [2.6, "word", "- - lit - lit"],
    [2.6, "karaoke", "- lit lit - lit"],
    [2.6, "off", "- - - - -"],
    [3.2, "word", "- - - lit lit"],
    [3.2, "karaoke", "- lit lit lit lit"],
    [2.05, "word", "- lit - - lit"],
  ];
  for (const [t, hl, want] of table) assert.equal(await lit(t, hl), want, `${hl} at ${t}`);
  const marks = await h.page.evaluate(() => Array.from(document.querySelectorAll("#caption .w"), (el) => [el.dataset.l || "", el.dataset.s || "", el.dataset.e || ""]));
  assert.deepEqual(marks, [["1", "", ""], ["", "2", "2.5"], ["", "2.5", "3"], ["", "3", "3.5"], ["", "2", "3.5"]]);
});

// Measured in the page with the caption's own font stack and weight.
function widthsIn(h, texts, bold = true) {
  return h.page.evaluate(([list, b]) => {
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = (b ? "700" : "400") + " 100px " + fontStack();
    return list.map((t) => ctx.measureText(t).width / 100);
  }, [texts, bold]);
}

// Wraps at the style's size `size` (in % of the canvas height) on the
// canvas of the frame `frame`: the page has no picture, so that is the
// frame's (1080 x 1080 for the square one).
function wrapOn(h, line, size, frame = "square") {
  return h.page.evaluate(([l, pct, f]) => {
    Object.assign(style(), { frame: f, size_pct: pct });
    return wrapLine(l, fontInfo(), style().bold === true);
  }, [line, size, frame]);
}

// The size at which 90 % of the square frame holds `em` caption ems.
const sizeFor = (em) => 90 / em;

pageTest("wrapLine with the bundled Noto fonts", async (h) => {
  await openQuiet(h);
  await h.page.evaluate(() => ensureFonts());
  assert.equal(await h.page.evaluate(() => document.fonts.check("700 20px " + fontStack(), "ሰላም")), true);
  // Fewer than two words; a line that fits (em 54 px at 5 %: 18 em).
  assert.deepEqual(await wrapOn(h, "  ሰላም  ", 5), ["ሰላም"]);
  assert.deepEqual(await wrapOn(h, "ሰላም ዓለም", 5), ["ሰላም ዓለም"]);
  assert.deepEqual(await wrapOn(h, "", 5), [""]);

  // The tie of a repeated word: both splits are as wide; the first has two words.
  const [two, three] = await widthsIn(h, ["ሰላም ዓለም", "ሰላም ዓለም ሰላም"]);
  const between = (a, b) => sizeFor((a + b) / 2);
  assert.deepEqual(await wrapOn(h, "ሰላም ዓለም ሰላም", between(two, three)), ["ሰላም ዓለም", "ሰላም"]);

  // The most even split among the fewest lines (greedy filling would give 3 + 1).
  const even = "ሀ ሀ ሀ ሀሀሀሀሀሀ";
  const [a3, all] = await widthsIn(h, ["ሀ ሀ ሀ", even]);
  const lines = await wrapOn(h, even, between(a3, all));
  assert.equal(lines.length, 2);
  const wide = Math.max(...(await widthsIn(h, lines)));
  for (let cut = 1; cut < 4; cut++) {
    const parts = even.split(" ");
    const alt = Math.max(...(await widthsIn(h, [parts.slice(0, cut).join(" "), parts.slice(cut).join(" ")])));
    assert.ok(wide <= alt + 1e-9, `split after ${cut} is narrower than ${lines}`);
  }

  // A word wider than 90 % stands alone, unbroken.
  const long = "ሰላምለሁላችሁእንኳንደህናመጣችሁሰላምለሁላችሁ";
  const [longW, shortW] = await widthsIn(h, [long, "ሀ ሀ"]);
  assert.deepEqual(await wrapOn(h, `ሀ ሀ ${long} ሀ`, between(shortW, longW)), ["ሀ ሀ", long, "ሀ"]);

  // A cue of two lines gives at least two lines.
  assert.deepEqual(await h.page.evaluate(() => screenLines({ lines: ["ሀ", "ለ"] })), ["ሀ", "ለ"]);

  // Ethiopic captions with Latin words measure with both aliases.
  const stack = await h.page.evaluate(() => {
    wrapLine("ሰላም hello ዓለም world", fontInfo(), true);
    return { stack: fontStack(), measured: measure.font };
  });
  const names = await h.page.evaluate(() => fontList.map((f) => f.family));
  const sans = names.indexOf("Noto Sans");
  assert.equal(stack.stack, `"OrvekCap0", "OrvekCap${sans}"`);
  assert.match(stack.measured, new RegExp(`OrvekCap0.*OrvekCap${sans}`));
});

pageTest("wrapLine measures with the renderer's em: 1080 x 1080 at 0.4 %", async (h) => {
  await openQuiet(h);
  await h.page.evaluate(() => ensureFonts());
  // 4.32 px planned, but the renderer never draws below 8 px: 121.5 em allowed, not 225.
  const text = Array(4).fill("ሰላም ለሁላችሁ እንኳን ደህና መጣችሁ ዛሬ እንጀምር ሰላም ለሁላችሁ እንኳን ደህና መጣችሁ ዛሬ").join(" ");
  const [whole] = await widthsIn(h, [text]);
  assert.ok(whole > 121.5 && whole < 225, `fixture width ${whole} em`);
  const lines = await wrapOn(h, text, 0.4);
  assert.ok(lines.length >= 2, lines.join(" | "));
  for (const width of await widthsIn(h, lines)) assert.ok(width * 8 <= 0.9 * 1080 + 1e-6, `${width} em at 8 px is past the frame`);
  // Where the em is at least 8 px nothing changes: 1920 x 1080 at 5 % (54 px).
  const big = await wrapOn(h, text, 5, "landscape");
  for (const width of await widthsIn(h, big)) assert.ok(width <= 0.9 * 1920 / 54 + 1e-9);
});

pageTest("without any caption font nothing is wrapped, sans-serif, line height 1.3", async (h) => {
  h.reply("list_fonts", { value: [] });
  const words = [w("ሰላም", 0.1, 0.5), w("ዓለም", 0.6, 1.9)];
  await openClip(h, "clip-h264-640x360.mp4", { cues: [cue(0.1, 1.9, "ሰላም ዓለም ".repeat(30).trim(), words)], words, speakers: [], translations: {} });
  await metadata(h);
  await restyle(h, {});
  const got = await h.page.evaluate(() => ({
    info: fontInfo(), stack: fontStack(), wrapped: wrapLine("ሀ ".repeat(200), null, true).length,
    lines: document.querySelectorAll("#caption .ln").length, family: $("caption").style.fontFamily, lh: $("caption").style.lineHeight,
  }));
  assert.deepEqual(got, { info: null, stack: "sans-serif", wrapped: 1, lines: 1, family: "sans-serif", lh: "1.3" });
});

pageTest("fontInfo and fallbackInfo over font lists", async (h) => {
  await openQuiet(h);
  // Families as list_fonts gives them (their files are a bundled font's).
  const face = (family, ethiopic, latin) => ({ ...h.native.fonts[0], family, ethiopic, latin, ass_scale: 1.362 });
  const E = (family) => face(family, true, false);
  const L = (family) => face(family, false, true);
  const B = (family) => face(family, true, true);
  const table = [
    // [list, style font, lang, main, fallback]
    [[L("Sans"), E("Eth"), E("Named")], "Named", "am", "Named", "Sans"], // the named family covers the script
    [[E("Eth"), L("Named")], "Named", "am", "Eth", "Named"], // it does not: the first that does
    [[L("A"), L("Named")], "Named", "am", "Named", null], // none does: the named one anyway
    [[L("A"), L("B")], "Missing", "am", "A", null], // none does, none named: the first
    [[], "Named", "am", null, null], // an empty list
    [[E("Named"), L("Sans")], "Named", "en", "Sans", "Named"], // Latin captions
    [[B("Both"), L("Sans")], "Both", "am", "Both", null], // the main covers both
  ];
  for (const [list, font, lang, main, fallback] of table) {
    h.reply("list_fonts", { value: list });
    const got = await h.page.evaluate(async ([f, g]) => {
      // The families' files are not theirs: their loads fail.
      await loadFonts().catch(() => {});
      style().font = f;
      current.lang = g;
      const m = fontInfo();
      const b = fallbackInfo();
      return [m ? m.family : null, b ? b.family : null];
    }, [font, lang]);
    assert.deepEqual(got, [main, fallback], JSON.stringify([list.map((f) => f.family), font, lang]));
  }
});

pageTest("ensureFont: one font_file pair per family; a failed load is asked again", async (h) => {
  await openQuiet(h);
  await h.page.evaluate(() => ensureFonts());
  const serif = (h2) => h2.calls("font_file").filter((c) => c.args.family === "Noto Serif Ethiopic").map((c) => c.args.bold);
  assert.deepEqual(serif(h), []);
  await h.page.evaluate(() => {
    const f = fontList.find((x) => x.family === "Noto Serif Ethiopic");
    return Promise.all([ensureFont(f), ensureFont(f), ensureFont(f), ensureFont(null)]);
  });
  assert.deepEqual(serif(h), [false, true]);
  assert.equal(await h.page.evaluate(() => document.fonts.check("700 20px " + fontAlias(fontList.find((x) => x.family === "Noto Serif Ethiopic")), "ሀ")), true);

  h.replyOnce("font_file", { error: "font not found" });
  const first = await h.page.evaluate(() => {
    const f = fontList.find((x) => x.family === "Noto Sans");
    fontLoads.delete(f.family); // as if never loaded
    return Promise.all([ensureFont(f), ensureFont(f)]).then(() => "ok", (e) => errorText(e));
  });
  assert.equal(first, "font not found");
  const sansCalls = () => h.calls("font_file").filter((c) => c.args.family === "Noto Sans").length;
  const before = sansCalls();
  assert.equal(await h.page.evaluate(() => ensureFont(fontList.find((x) => x.family === "Noto Sans")).then(() => "ok")), "ok");
  assert.equal(sansCalls(), before + 2);
});

// Caption geometry relative to the screen, in pixels.
function geometry(h) {
  return h.page.evaluate(() => {
    const sr = $("screen").getBoundingClientRect();
    const cap = $("caption");
    const cr = cap.getBoundingClientRect();
    const lines = Array.from(cap.querySelectorAll(".ln"), (l) => l.getBoundingClientRect());
    const box = cap.querySelector(".box").getBoundingClientRect();
    const rel = (r) => ({ left: r.left - sr.left, top: r.top - sr.top, right: r.right - sr.left, bottom: r.bottom - sr.top });
    return {
      r: pictureRect(), screen: { w: sr.width, h: sr.height }, cap: rel(cr), box: rel(box),
      text: rel({ left: Math.min(...lines.map((l) => l.left)), top: lines[0].top, right: Math.max(...lines.map((l) => l.right)), bottom: lines[lines.length - 1].bottom }),
      em: parseFloat(cap.style.fontSize), stroke: cap.style.webkitTextStroke, lh: lines[0].height,
    };
  });
}

const near = (a, b, what, tol = 0.75) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);

pageTest("geometry over the 640 x 360 and 360 x 640 clips in the 16:9 screen", async (h) => {
  for (const clip of ["clip-h264-640x360.mp4", "clip-h264-360x640.mp4"]) {
    const words = [w("ሰላም", 0.1, 0.5), w("ዓለም", 0.6, 1.9)];
    await openClip(h, clip, { cues: [cue(0.1, 1.9, "ሰላም ዓለም", words)], words, speakers: [], translations: {} });
    await metadata(h);
    await h.page.evaluate(() => ensureFonts());
    // The portrait clip turned the frame vertical: back to 16:9 to see it letter-boxed.
    await restyle(h, { frame: "landscape", position: "bottom", margin_pct: 8, size_pct: 5, stroke_pct: 8, box_enabled: false });
    const g = await geometry(h);
    const { r } = g;
    near(g.screen.w / g.screen.h, 16 / 9, `${clip} screen`, 0.01);
    if (clip.includes("640x360")) near(r.w, g.screen.w, "picture fills the screen");
    else near(r.w, (r.h * 360) / 640, "picture keeps its shape");
    near(g.cap.left, r.x + 0.05 * r.w, `${clip} left`);
    near(g.cap.right - g.cap.left, 0.9 * r.w, `${clip} width`);
    near(g.em, Math.max(8, (r.h * 5) / 100), `${clip} em`, 1e-6);
    assert.match(g.stroke, /^[\d.]+px rgb\(0, 0, 0\)$/);
    near(parseFloat(g.stroke), 2 * g.em * 0.08, `${clip} stroke`, 1e-3);
    near(g.lh, g.em * 1.362, `${clip} line height`);
    near(g.text.bottom, r.y + r.h - (r.h * 8) / 100, `${clip} bottom`);

    // The box: the text keeps its place, the box reaches the stroke beyond it.
    await restyle(h, { box_enabled: true });
    const b = await geometry(h);
    const stroke = g.em * 0.08;
    for (const side of ["left", "top", "right", "bottom"]) near(b.text[side], g.text[side], `${clip} text ${side} with the box`);
    near(b.box.left, b.text.left - stroke, "box left");
    near(b.box.right, b.text.right + stroke, "box right");
    near(b.box.top, b.text.top - stroke, "box top");
    near(b.box.bottom, b.text.bottom + stroke, "box bottom");
    assert.equal(await h.page.evaluate(() => getComputedStyle(document.querySelector("#caption .box")).backgroundColor), "rgba(0, 0, 0, 0.6)");

    // Top; center, where the margin does not count.
    await restyle(h, { position: "top", box_enabled: false });
    near((await geometry(h)).text.top, r.y + (r.h * 8) / 100, `${clip} top`);
    await restyle(h, { position: "center", margin_pct: 0 });
    const c0 = await geometry(h);
    await restyle(h, { position: "center", margin_pct: 30 });
    const c30 = await geometry(h);
    near((c0.cap.top + c0.cap.bottom) / 2, r.y + r.h / 2, `${clip} center`);
    near(c30.cap.top, c0.cap.top, `${clip} center ignores the margin`, 0.01);
  }
  // A screen that measures 0 x 0 is laid out as 300 x 300.
  const hidden = await h.page.evaluate(() => {
    $("result").hidden = true;
    const video = pictureRect();
    $("player").classList.add("audio-only");
    const plain = pictureRect();
    $("player").classList.remove("audio-only");
    $("result").hidden = false;
    return { video, plain };
  });
  assert.deepEqual(hidden.plain, { x: 0, y: 0, w: 300, h: 300 });
  assert.deepEqual(hidden.video, { x: (300 - 168.75) / 2, y: 0, w: 168.75, h: 300 });
  // At 900 px the style panel stands below the preview.
  const size = h.page.viewportSize();
  await h.page.setViewportSize({ width: 900, height: 720 });
  try {
    const below = await h.page.evaluate(() => $("style-form").getBoundingClientRect().top >= document.querySelector(".stage").getBoundingClientRect().bottom);
    assert.equal(below, true);
  } finally {
    await h.page.setViewportSize(size);
  }
});

pageTest("the frame from the picture's aspect, changed once", async (h) => {
  const table = [
    ["clip-h264-480x400.mp4", "square"], // 1.2
    ["clip-h264-850x1000.mp4", "square"], // 0.85
    ["clip-h264-484x400.mp4", null], // 1.21: landscape, as the style has it
    ["clip-h264-1698x2000.mp4", "vertical"], // 0.849
  ];
  for (const [clip, frame] of table) {
    await openQuiet(h);
    const saves = h.calls("save_style").length;
    await openClip(h, clip, {}, { fresh: false });
    await metadata(h);
    await settle(h);
    // The change's save, sent now if its timer still waits.
    assert.equal(await h.page.evaluate(() => flushStyle()), null);
    const sent = h.calls("save_style").slice(saves).map((c) => c.args.style.frame);
    assert.deepEqual(sent, frame ? [frame] : [], clip);
    assert.deepEqual(await h.page.evaluate(() => [style().frame, $("st-frame").value]), Array(2).fill(frame || "landscape"), clip);
  }
});

pageTest("the fallback sound: once per path; a dropped answer; a failing WAV", async (h) => {
  const clip = "clip-prores.mov";
  const path = `${h.mediaDir}/${clip}`;
  await openClip(h, clip);
  await until(h, (t) => $("no-video").textContent === t, PICTURE_LOST).catch(async (e) => {
    console.log(await h.page.evaluate(() => [$("no-video").textContent, $("player").getAttribute("src"), $("player").error && $("player").error.code]), h.calls("preview_audio"));
    throw e;
  });
  await until(h, () => $("player").readyState >= 1 && $("player").duration > 0);
  assert.equal(h.calls("preview_audio").length, 1);
  assert.deepEqual(h.calls("preview_audio")[0].args, { path });
  assert.equal(await h.page.evaluate(() => $("player").classList.contains("audio-only") && !$("no-video").hidden), true);
  await h.page.evaluate(() => window.scrollTo(0, document.querySelector(".studio").getBoundingClientRect().top + window.scrollY - 72));
  await h.shot("fallback");

  // Opened again later: the last message at once, no call.
  await openClip(h, clip, {}, { fresh: false });
  await until(h, (t) => $("no-video").textContent === t, CANT_PLAY);
  assert.equal(h.calls("preview_audio").length, 1);

  // A WAV that fails itself; a failing preview_audio.
  const dir = mkdtempSync(join(tmpdir(), "orvek-preview-"));
  const bad = join(dir, "bad.wav");
  writeFileSync(bad, "not a sound");
  h.fake.allow(bad);
  h.reply("preview_audio", { value: bad });
  await openClip(h, clip);
  await until(h, (t) => $("no-video").textContent === t, CANT_PLAY);
  h.reply("preview_audio", { error: "ffmpeg failed" });
  await openClip(h, clip);
  await until(h, (t) => $("no-video").textContent === t, CANT_PLAY);

  // Another file opened while the WAV is made keeps its own player.
  h.reply("preview_audio", { delay: 400, value: `${h.mediaDir}/phrase-16000-1.wav` });
  await openClip(h, clip);
  await h.waitForCall("preview_audio", { count: 4 });
  await openClip(h, "clip-h264-640x360.mp4", {}, { fresh: false });
  await metadata(h);
  await new Promise((r) => setTimeout(r, 600)); // past the scripted answer
  await settle(h);
  const after = await h.page.evaluate(() => ({ src: $("player").getAttribute("src"), note: $("no-video").hidden, audio: $("player").classList.contains("audio-only") }));
  assert.ok(after.src.includes("clip-h264-640x360"), after.src);
  assert.deepEqual([after.note, after.audio], [true, false]);
});

pageTest("the caption is rebuilt only when the shown cue changes", async (h) => {
  const words = Array.from({ length: 12 }, (_, k) => w(`ቃል${k}`, 2 + k * 0.5, 2.4 + k * 0.5));
  await openClip(h, "clip-h264-160x90-30s.mp4", { cues: [cue(2, 8, words.map((x) => x.text).join(" "), words), cue(9, 10, "ሌላ")], words, speakers: [], translations: {} });
  await metadata(h);
  const seen = await h.page.evaluate(() => {
    const cap = $("caption");
    const records = [];
    const obs = new MutationObserver((list) => records.push(...list));
    obs.observe(cap, { subtree: true, childList: true, attributes: true, characterData: true });
    const p = $("player");
    // The first of the 120 paints draws anew.
    for (let k = 0; k < 120; k++) {
      p.currentTime = 2 + k * 0.05;
      if (k === 0) repaint();
      else paint();
    }
    records.push(...obs.takeRecords());
    const rebuilds = records.filter((r) => r.type === "childList" && r.target === cap).length;
    const other = records.filter((r) => !(r.type === "childList" && r.target === cap) &&
      !(r.type === "attributes" && r.attributeName === "style" && r.target.classList.contains("w")) &&
      !(r.type === "attributes" && r.attributeName === "style" && (r.target === cap || r.target.classList.contains("box"))));
    const colours = records.filter((r) => r.type === "attributes" && r.target.classList.contains("w")).length;
    // A window resize rebuilds and restyles.
    window.dispatchEvent(new Event("resize"));
    records.length = 0;
    records.push(...obs.takeRecords());
    obs.disconnect();
    return { rebuilds, other: other.length, colours, resized: records.filter((r) => r.type === "childList" && r.target === cap).length };
  });
  assert.deepEqual({ ...seen, colours: seen.colours > 10 }, { rebuilds: 1, other: 0, colours: true, resized: 1 });
  // Only the cue's own paint changes the caption's style: none during the 120 frames after it.
});

pageTest("a shown result reaches its first frame before the player loads; a load overtaken is dropped", async (h) => {
  const done = await openClip(h, "clip-h264-640x360.mp4");
  await metadata(h);
  const got = await h.page.evaluate(async (d) => {
    const p = $("player");
    const src = () => p.getAttribute("src");
    // Inside the next rendering, before its paint; then a task after it.
    const frame = () => new Promise((r) => {
      const watch = new ResizeObserver(() => { watch.disconnect(); r(src()); });
      watch.observe(document.documentElement);
    });
    const task = () => new Promise((r) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => r(src());
      channel.port2.postMessage(null);
    });
    home();
    showResult(structuredClone(d));
    const atOnce = src();
    const inFrame = await frame();
    let after = await task();
    for (let k = 0; k < 5 && !after; k++) after = await task();
    // Back home before the frame: the load never comes.
    home();
    showResult(structuredClone(d));
    home();
    await frame();
    await task();
    await task();
    return { atOnce, inFrame, after: !!after && after.includes("clip-h264-640x360"), home: src() };
  }, done);
  assert.deepEqual(got, { atOnce: null, inFrame: null, after: true, home: null });
});

pageTest("while playing, a new caption touches only its row and the row before; rows in range stay", async (h) => {
  // A caption every quarter second over the 30 s clip: the list follows
  // playback down past its visible end.
  const cues = Array.from({ length: 120 }, (_, i) => cue(i * 0.25, i * 0.25 + 0.2, `ቃል${i}`, [w(`ቃል${i}`, i * 0.25, i * 0.25 + 0.2)]));
  await openClip(h, "clip-h264-160x90-30s.mp4", { cues, words: cues.flatMap((c) => c.words), speakers: [], translations: {} });
  await metadata(h);
  const steps = await h.page.evaluate(() => {
    const p = $("player");
    const list = $("cue-list");
    // Playing, as paint sees it, without the player's own frames.
    Object.defineProperty(p, "paused", { configurable: true, get: () => false });
    const rows = () => new Map(Array.from(list.querySelectorAll("li[data-i]"), (r) => [r.dataset.i, r]));
    drawCues(true);
    p.currentTime = current.cues[20].start + 0.05;
    paint();
    drawCues(false);
    const obs = new MutationObserver(() => {});
    obs.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
    const out = [];
    for (let i = 21; i < 60; i++) {
      const before = rows();
      const top = list.scrollTop;
      p.currentTime = current.cues[i].start + 0.05;
      paint();
      const during = obs.takeRecords();
      const touched = [...new Set(during.map((r) => (r.target.id || r.target.nodeName) + ":" + r.type + ":" + (r.attributeName || "")))].sort();
      // What the scroll handler does on the next frame.
      drawCues(false);
      obs.takeRecords();
      const after = rows();
      const replaced = [...before.keys()].filter((k) => after.has(k) && after.get(k) !== before.get(k)).length;
      out.push({ i, shown: lastCue, touched, replaced, scrolled: list.scrollTop !== top,
        on: Array.from(list.querySelectorAll("li.on"), (r) => r.id) });
    }
    obs.disconnect();
    delete p.paused;
    return out;
  });
  for (const s of steps) {
    assert.deepEqual({ shown: s.shown, touched: s.touched, replaced: s.replaced, on: s.on },
      { shown: s.i, touched: [`cue-${s.i - 1}:attributes:class`, `cue-${s.i}:attributes:class`], replaced: 0, on: [`cue-${s.i}`] },
      `caption ${s.i}`);
  }
  assert.ok(steps.filter((s) => s.scrolled).length > 20, "the list followed playback");
});

pageTest("hostile cue text stays text in the caption layer", async (h) => {
  for (const text of ["<img src=x onerror=window.pwned=1>", "\"'><b>x</b>", "&amp; <script>window.pwned=1</script>"]) {
    const words = [w(text, 0.2, 1.8)];
    await openClip(h, "clip-h264-640x360.mp4", { cues: [cue(0.2, 1.8, text, words)], words, speakers: [], translations: {} });
    await metadata(h);
    await restyle(h, {});
    const got = await h.page.evaluate(() => ({
      text: Array.from(document.querySelectorAll("#caption .ln"), (l) => l.textContent).join(" "),
      injected: $("caption").querySelectorAll("img, b, script").length,
      pwned: window.pwned === 1,
    }));
    assert.deepEqual(got, { text: text.split(" ").join(" "), injected: 0, pwned: false }, text);
  }
});

pageTest("screenshots of the preview", async (h) => {
  const words = [w("ሰላም", 0.2, 0.6), w("ለሁላችሁ", 0.7, 1.1), w("እንኳን", 1.2, 1.5), w("ደህና", 1.55, 1.7), w("መጣችሁ", 1.75, 1.95)];
  const over = { cues: [cue(0.2, 1.95, "ሰላም ለሁላችሁ እንኳን ደህና መጣችሁ", words)], words, speakers: [], translations: {} };
  const shoot = async (clip, name, patch = {}) => {
    await openClip(h, clip, over);
    await metadata(h);
    await h.page.evaluate(() => ensureFonts());
    await restyle(h, patch);
    await cueAt(h, 1.0, false);
    await h.page.evaluate(() => window.scrollTo(0, document.querySelector(".studio").getBoundingClientRect().top + window.scrollY - 72));
    await h.shot(name);
  };
  await shoot("clip-h264-640x360.mp4", "landscape");
  await shoot("clip-h264-640x360.mp4", "landscape-box", { box_enabled: true });
  await shoot("clip-h264-360x640.mp4", "vertical", { frame: "vertical" });
  await shoot("clip-h264-360x640.mp4", "vertical-box", { frame: "vertical", box_enabled: true });
  await shoot("clip-h264-480x400.mp4", "square", { frame: "square" });
  await shoot("clip-h264-480x400.mp4", "square-box", { frame: "square", box_enabled: true, position: "center" });
  await shoot("clip-h264-640x360.mp4", "karaoke", { highlight: "karaoke" });
  const wav = `${h.mediaDir}/phrase-16000-1.wav`;
  await openClip(h, wav, over);
  await until(h, () => $("player").readyState >= 1);
  await h.page.evaluate(() => ensureFonts());
  await restyle(h, {});
  await cueAt(h, 1.0, false);
  assert.equal(await h.page.evaluate(() => $("no-video").textContent), AUDIO);
  await h.page.evaluate(() => window.scrollTo(0, document.querySelector(".studio").getBoundingClientRect().top + window.scrollY - 72));
  await h.shot("audio");
});

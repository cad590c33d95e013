// Caption and video exports from the page: the proposed names, the five
// caption formats and what each sends, the "More formats" menu, the video
// bar through the encoder offer, download, export and its events, the style
// save before the styled exports, and the styled export's agreement with the
// preview through the real renderer (orvek_page_tool ass-agreement).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settingsWith, settle, slowStyleSaves, stillInView, until } from "./harness/steps.mjs";

const NEEDS_PICTURE = "Video export needs a video file. For audio, export SRT or the styled captions instead.";
const SAME_FILE = "Choose a new file name; the original video is kept as it is.";
const EXPORTING = "Exporting video with captions";
const SYSTEM_ENCODER_MISSING = "the video encoder isn't installed: install the system's ffmpeg package, then try again";

let jobCount = 0;

// Opens a result (the fixture's two speakers and English translation) over
// a media clip through the job list; waits until the player has read it.
// `settings` patches the stored settings of a fresh page.
async function openResult(h, clip = "clip-h264-640x360.mp4", over = {}, { fresh = true, settings = {} } = {}) {
  const id = `job_e${(++jobCount).toString(16).padStart(3, "0")}`;
  const path = `${h.mediaDir}/${clip}`;
  const done = fixtures.done({ id, path, ...over });
  h.fake.jobs.push(fixtures.entry({ id, path, name: clip }));
  h.fake.results.set(id, done);
  if (fresh) await openQuiet(h, { settings: settingsWith(h, { guide_seen: true, ...settings }) });
  await h.page.evaluate((j) => openJob(j), id);
  await until(h, ([j, p]) => !$("result").hidden && current.jobId === j && current.path === p && $("player").readyState >= 1, [id, path]);
  await settle(h);
  return done;
}

// The fixture's speakers named in front of every caption, and a third
// named speaker that no caption has: openResult's `over` and options.
const SPEAKERS = { speakers: [{ id: 0, name: "Abebe" }, { id: 1, name: "Marta" }, { id: 2, name: "Selam" }] };
const NAMES_SHOWN = { settings: { speaker_names: "every" } };

// The English translation shown, as the languages area would show it.
const showEnglish = (h) => h.page.evaluate(() => {
  current.lang = "en";
  current.cues = current.tracks.en.cues;
  repaint();
});

const alertText = (h) => h.page.evaluate(() => ($("error").hidden ? null : $("error").textContent));
const clearAlert = (h) => h.page.evaluate(() => show($("error"), false));

// The video bar as the user sees it.
const bar = (h) => h.page.evaluate(() => ({
  shown: !$("video-box").hidden,
  text: $("video-text").textContent,
  pct: $("video-pct").textContent,
  track: !$("video-track").hidden,
  width: $("video-bar").style.width,
  get: !$("video-get").hidden,
  cancel: !$("video-cancel").hidden,
}));

// Opens "More formats". A click from the page itself, on a still page: the
// pointer's click scrolls the button into view first, and that scroll's event
// (or the one of the focus an Escape gave back to the button), arriving a
// frame later, closes the menu (any scroll does).
async function openExportMenu(h) {
  await stillInView(h, "export-more");
  await h.page.evaluate(() => $("export-more").click());
  await until(h, () => !$("menu").hidden);
}

// Clicks a "More formats" item by its first line.
async function pickFormat(h, first) {
  await openExportMenu(h);
  await h.page.evaluate((f) => {
    const item = Array.from(document.querySelectorAll("#menu .mi")).find((b) => b.textContent.startsWith(f));
    item.click();
  }, first);
}

pageTest("exportBase: the last extension goes, a translation adds its code", async (h) => {
  await openQuiet(h);
  const table = [
    // [path, lang, source, base]
    ["C:\\clips\\film.mp4", "am", "am", "C:\\clips\\film"],
    ["C:\\clips\\film.mp4", "en", "am", "C:\\clips\\film.en"],
    ["C:\\my.dir\\film", "am", "am", "C:\\my.dir\\film"],
    ["/home/u/my.dir/film", "am", "am", "/home/u/my.dir/film"],
    ["film.tar.gz", "am", "am", "film.tar"],
    ["/home/u/clip.", "am", "am", "/home/u/clip."],
    ["/home/u/ቃል.MOV", "om", "am", "/home/u/ቃል.om"],
    ["/home/u/talk.mp4", "en", "en", "/home/u/talk"],
  ];
  for (const [path, lang, source, want] of table) {
    const got = await h.page.evaluate(([p, l, s]) => {
      Object.assign(current, { path: p, lang: l, source: s });
      return exportBase();
    }, [path, lang, source]);
    assert.equal(got, want, `${path} shown in ${lang} from ${source}`);
  }
});

pageTest("exportAs, one row per format: filter, proposed name, cues, keys, latin, the folder shown", async (h) => {
  const done = await openResult(h, undefined, SPEAKERS, NAMES_SHOWN);
  const base = done.path.replace(/\.mp4$/, "");
  const dir = mkdtempSync(join(tmpdir(), "orvek-export-"));
  h.reply("dialog.save", (args) => ({ value: `${dir}/out.${args.filters[0].extensions[0]}` }));
  const table = [
    // [format, how, filter, cues, extra keys]
    ["srt", "#export-srt", "SRT", "labelled", []],
    ["vtt", "WebVTT", "VTT", "labelled", []],
    ["json", "JSON", "JSON", "labelled", []],
    ["ass", "#export-ass", "Styled captions", "drawn", ["height", "width"]],
    ["txt", "Text transcript", "Text transcript", "plain", ["speakers"]],
  ];
  for (const english of [false, true]) {
    if (english) await showEnglish(h);
    for (const [format, how, filter, kind, extra] of table) {
      const what = `${format}${english ? " (English)" : ""}`;
      // The fonts come again, so "ass" can be seen to wait for them.
      await h.page.evaluate(() => fontLoads.clear());
      const from = h.calls().length;
      const reveals = h.calls("opener.reveal_item_in_dir").length;
      if (how.startsWith("#")) await h.page.click(how);
      else await pickFormat(h, how);
      await h.waitForCall("opener.reveal_item_in_dir", { count: reveals + 1 });
      const calls = h.calls().slice(from);
      const save = calls.find((c) => c.name === "dialog.save");
      assert.deepEqual(save.args, {
        defaultPath: `${base}${english ? ".en" : ""}.${format}`,
        filters: [{ name: filter, extensions: [format] }],
      }, what);
      const at = calls.findIndex((c) => c.name === "export_captions");
      const { args } = calls[at];
      assert.deepEqual(Object.keys(args).sort(), ["cues", "dest", "format", "latin", ...extra].sort(), what);
      assert.equal(args.format, format);
      assert.equal(args.dest, `${dir}/out.${format}`);
      assert.equal(args.latin, english, `${what}: latin`);
      const expected = await h.page.evaluate((k) => (k === "plain" ? current.cues : k === "labelled" ? labeledCues() : drawnCues()), kind);
      assert.deepEqual(args.cues, expected, `${what}: ${kind} cues`);
      if (kind !== "plain") {
        assert.notDeepEqual(args.cues, await h.page.evaluate(() => current.cues), `${what}: names in front`);
        assert.match(args.cues[1].lines[0], /^Marta: /, `${what}: names in front`);
      }
      if (format === "ass") {
        assert.deepEqual([args.width, args.height], [640, 360]);
        // Both weights of the shown script's font came before the export.
        const family = english ? "Noto Sans" : "Noto Sans Ethiopic";
        const loads = calls.slice(0, at).filter((c) => c.name === "font_file" && c.args.family === family);
        assert.deepEqual(loads.map((c) => c.args.bold).sort(), [false, true], `${what}: fonts first`);
      }
      if (format === "txt") {
        assert.deepEqual(args.speakers, [{ id: 0, name: "Abebe" }, { id: 1, name: "Marta" }, { id: 2, name: "Selam" }]);
      }
      const reveal = calls.find((c) => c.name === "opener.reveal_item_in_dir");
      assert.deepEqual(reveal.args, { path: `${dir}/out.${format}` }, what);
      assert.equal(await alertText(h), null, what);
    }
  }
});

pageTest("exportAs: a failure shows the error alert; a cancelled dialog and no captions do nothing", async (h) => {
  await openResult(h);
  const dest = join(mkdtempSync(join(tmpdir(), "orvek-export-")), "out.srt");
  h.reply("dialog.save", { value: dest });
  const failures = [
    // [what fails, its plan, the alert]
    ["export_captions", { error: "Permission denied" }, "Permission denied"],
    ["export_captions", { error: "<img src=x onerror=window.pwned=1> & \"it's\"" }, "<img src=x onerror=window.pwned=1> & \"it's\""],
    ["dialog.save", { error: "the dialog could not open" }, "the dialog could not open"],
  ];
  for (const [name, plan, text] of failures) {
    await clearAlert(h);
    const reveals = h.calls("opener.reveal_item_in_dir").length;
    h.replyOnce(name, plan);
    await h.page.click("#export-srt");
    await until(h, () => !$("error").hidden);
    assert.equal(await alertText(h), text, name);
    assert.equal(await h.page.evaluate(() => document.querySelectorAll("#error img").length + (window.pwned ? 1 : 0)), 0);
    assert.equal(h.calls("opener.reveal_item_in_dir").length, reveals, `${name}: nothing shown`);
  }
  // A "cancelled" failure is never shown.
  await clearAlert(h);
  h.replyOnce("export_captions", { error: "cancelled" });
  const exports = h.calls("export_captions").length;
  await h.page.click("#export-srt");
  await h.waitForCall("export_captions", { count: exports + 1 });
  await settle(h);
  assert.equal(await alertText(h), null);

  // The dialog closed without a choice.
  h.reply("dialog.save", { value: null });
  const before = h.calls("export_captions").length;
  for (const id of ["#export-srt", "#export-ass"]) {
    const saves = h.calls("dialog.save").length;
    await h.page.click(id);
    await h.waitForCall("dialog.save", { count: saves + 1 });
  }
  await pickFormat(h, "Text transcript");
  await settle(h);
  assert.equal(h.calls("export_captions").length, before);
  assert.equal(await alertText(h), null);

  // No captions shown: no button does anything, the menu does not open.
  await h.page.evaluate(() => { current.cues = []; });
  const ops = h.calls().length;
  for (const id of ["#export-srt", "#export-ass", "#export-more", "#export-video"]) await h.page.click(id);
  await settle(h);
  assert.deepEqual(h.calls().slice(ops).map((c) => c.name), []);
  assert.equal(await h.page.evaluate(() => $("menu").hidden), true);
});

pageTest("the menu's second lines with and without speakers", async (h) => {
  await openResult(h);
  const lines = async () => {
    await openExportMenu(h);
    const got = await h.page.evaluate(() => Array.from(document.querySelectorAll("#menu .mi"), (b) => ({
      icon: b.querySelector("svg.icon") !== null,
      lines: Array.from(b.querySelectorAll(".mi-lines > span"), (s) => s.textContent),
      muted: b.querySelector(".mi-lines > span:last-child").classList.contains("muted"),
    })));
    await h.page.keyboard.press("Escape");
    return got;
  };
  const menu = (txt, json) => [
    { icon: true, lines: ["Text transcript (.txt)", txt], muted: true },
    { icon: true, lines: ["WebVTT (.vtt)", "Web players and YouTube"], muted: true },
    { icon: true, lines: ["JSON (.json)", json], muted: true },
  ];
  assert.deepEqual(await lines(), menu("Paragraphs by speaker, with times", "Every word with its time and speaker"));
  const plain = fixtures.longDone(2);
  await openResult(h, undefined, { cues: plain.cues, words: plain.words, speakers: [], translations: {} }, { fresh: false });
  assert.deepEqual(await lines(), menu("Paragraphs, with times", "Every word with its time"));
});

pageTest("video: an audio file shows its message, and its caption exports still work", async (h) => {
  await openResult(h, "phrase-16000-1.wav");
  await h.page.click("#export-video");
  await until(h, () => !$("error").hidden);
  assert.equal(await alertText(h), NEEDS_PICTURE);
  assert.equal(h.calls("video_tool_status").length, 0);
  // "Export styled" draws on the frame's canvas.
  h.reply("dialog.save", { value: join(tmpdir(), "audio.ass") });
  await h.page.click("#export-ass");
  const [call] = await h.waitForCall("export_captions");
  assert.deepEqual([call.args.width, call.args.height], [1920, 1080]);
});

pageTest("video: a missing encoder offers the download; Cancel hides the offer", async (h) => {
  await openResult(h);
  const table = [
    [35430500, "Video export needs the video encoder (ffmpeg, 35 MB, one-time download)."],
    [35500000, "Video export needs the video encoder (ffmpeg, 36 MB, one-time download)."],
    // The system's encoder downloads nothing: no "0 MB".
    [0, "Video export needs the video encoder (ffmpeg, one-time download)."],
  ];
  for (const [bytes, text] of table) {
    h.replyOnce("video_tool_status", { value: { installed: false, supported: true, bytes } });
    await h.page.click("#export-video");
    await until(h, () => !$("video-box").hidden);
    assert.deepEqual(await bar(h), { shown: true, text, pct: "", track: false, width: "0%", get: true, cancel: true });
    assert.equal(h.calls("dialog.save").length, 0, "no file name is asked for");
    const ops = h.calls().length;
    await h.page.click("#video-cancel");
    assert.equal((await bar(h)).shown, false);
    assert.deepEqual(h.calls().slice(ops).map((c) => c.name), [], "nothing to cancel");
  }
});

pageTest("video: the download's progress, its check, then the save dialog without a click", async (h) => {
  const done = await openResult(h);
  h.replyOnce("video_tool_status", { value: { installed: false, supported: true, bytes: 35430500 } });
  await h.page.click("#export-video");
  await until(h, () => !$("video-get").hidden);
  await h.page.click("#video-get");
  await h.waitForCall("install_video_tool");
  assert.deepEqual(await bar(h), { shown: true, text: "Downloading the video encoder", pct: "0%", track: true, width: "0%", get: false, cancel: true });
  const progress = [
    [17715250, "Downloading the video encoder", "50%"],
    [35430499, "Downloading the video encoder", "100%"],
    [35430500, "Checking the download", "100%"],
  ];
  for (const [got, text, pct] of progress) {
    await h.event("video-tool-progress", { id: "ffmpeg", done: got, total: 35430500 });
    const b = await bar(h);
    assert.deepEqual([b.text, b.pct, b.width, b.track], [text, pct, pct, true], String(got));
  }
  // A second Export video while the download runs does nothing.
  const statuses = h.calls("video_tool_status").length;
  await h.page.click("#export-video");
  await settle(h);
  assert.equal(h.calls("video_tool_status").length, statuses);
  // Cancel while busy asks the native side; the bar stays until its event.
  await h.page.click("#video-cancel");
  await h.waitForCall("cancel_video");
  assert.equal((await bar(h)).shown, true);

  h.reply("dialog.save", { value: null });
  await h.event("video-tool-done", null);
  const [save] = await h.waitForCall("dialog.save");
  assert.deepEqual(save.args, {
    defaultPath: done.path.replace(/\.mp4$/, ".captioned.mp4"),
    filters: [{ name: "MP4 video", extensions: ["mp4"] }],
  });
  assert.equal((await bar(h)).shown, false);

  // This build's install finds no system encoder: its text, the bar gone.
  h.replyOnce("video_tool_status", { value: { installed: false, supported: true, bytes: 0 } });
  await h.page.click("#export-video");
  await until(h, () => !$("video-get").hidden);
  await h.page.click("#video-get");
  await h.waitForCall("install_video_tool", { count: 2 });
  await h.event("video-error", SYSTEM_ENCODER_MISSING);
  assert.equal(await alertText(h), SYSTEM_ENCODER_MISSING);
  assert.equal((await bar(h)).shown, false);
  // A failing install command ends the bar with its text.
  await clearAlert(h);
  h.replyOnce("video_tool_status", { value: { installed: false, supported: true, bytes: 0 } });
  h.replyOnce("install_video_tool", { error: "the video encoder is already being downloaded" });
  await h.page.click("#export-video");
  await until(h, () => !$("video-get").hidden);
  await h.page.click("#video-get");
  await until(h, () => !$("error").hidden);
  assert.equal(await alertText(h), "the video encoder is already being downloaded");
  assert.deepEqual(await bar(h), { shown: true, text: "", pct: "", track: false, width: "0%", get: false, cancel: false });
  assert.equal(await h.page.evaluate(() => videoBusy), false);
});

pageTest("video: the open file as destination is refused; the export's arguments, progress and end", async (h) => {
  const done = await openResult(h, undefined, SPEAKERS, NAMES_SHOWN);
  h.replyOnce("dialog.save", { value: done.path });
  await h.page.click("#export-video");
  await until(h, () => !$("error").hidden);
  assert.equal(await alertText(h), SAME_FILE);
  assert.equal(h.calls("export_video").length, 0);
  assert.equal((await bar(h)).shown, false);
  await clearAlert(h);

  const dest = join(mkdtempSync(join(tmpdir(), "orvek-video-")), "out.captioned.mp4");
  h.reply("dialog.save", { value: dest });
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
  await h.page.click("#export-video");
  const [call] = await h.waitForCall("export_video");
  const page = await h.page.evaluate(() => ({ cues: drawnCues(), duration: $("player").duration }));
  assert.deepEqual(call.args, {
    cues: page.cues, source: done.path, dest, duration: page.duration, width: 640, height: 360, latin: false,
  });
  assert.ok(page.duration > 1.9 && page.duration < 2.2, String(page.duration));
  assert.deepEqual(await bar(h), { shown: true, text: EXPORTING, pct: "0%", track: true, width: "0%", get: false, cancel: true });
  // A second click while busy does nothing.
  const statuses = h.calls("video_tool_status").length;
  await h.page.click("#export-video");
  await settle(h);
  assert.equal(h.calls("video_tool_status").length, statuses);

  await h.event("video-progress", 0.125);
  assert.deepEqual(await bar(h), { shown: true, text: EXPORTING, pct: "13%", track: true, width: "13%", get: false, cancel: true });
  await h.event("video-done", dest);
  await h.waitForCall("opener.reveal_item_in_dir");
  assert.deepEqual(h.calls("opener.reveal_item_in_dir")[0].args, { path: dest });
  assert.deepEqual(await bar(h), { shown: true, text: "Video exported.", pct: "", track: false, width: "0%", get: false, cancel: false });
  await h.clock.runFor(7990);
  assert.equal((await bar(h)).shown, true, "still there before 8 s");
  await h.clock.runFor(20);
  assert.equal((await bar(h)).shown, false, "gone at 8 s");

  // Busy again within the 8 s: the bar stays.
  h.replyOnce("opener.reveal_item_in_dir", { error: "no file manager" });
  await h.page.click("#export-video");
  await h.waitForCall("export_video", { count: 2 });
  await h.event("video-done", dest);
  await h.clock.runFor(3000);
  await h.page.click("#export-video");
  await h.waitForCall("export_video", { count: 3 });
  await h.clock.runFor(6000);
  assert.deepEqual(await bar(h), { shown: true, text: EXPORTING, pct: "0%", track: true, width: "0%", get: false, cancel: true });
  assert.equal(await alertText(h), null, "a failure to show the folder is ignored");

  // "video-error": a cancel hides the bar quietly, any other text is shown.
  await h.event("video-error", "cancelled");
  assert.equal((await bar(h)).shown, false);
  assert.equal(await alertText(h), null);
  const hostile = "video export failed: <b onclick=x>bad</b> frame";
  await h.page.click("#export-video");
  await h.waitForCall("export_video", { count: 4 });
  await h.event("video-error", hostile);
  assert.equal((await bar(h)).shown, false);
  assert.equal(await alertText(h), hostile);
  assert.equal(await h.page.evaluate(() => $("error").querySelectorAll("b").length), 0);
  // A refused start ends the bar with the native text.
  await clearAlert(h);
  h.replyOnce("export_video", { error: "a video export is already running" });
  await h.page.click("#export-video");
  await until(h, () => !$("error").hidden);
  assert.equal(await alertText(h), "a video export is already running");
  assert.equal(await h.page.evaluate(() => videoBusy), false);
});

pageTest("video: a double click asks once; duration is the media element's, 0 when it is NaN or infinite", async (h) => {
  await openResult(h);
  h.reply("dialog.save", { value: join(tmpdir(), "d.captioned.mp4") });
  // Before the export is busy, while the encoder check is out.
  h.replyOnce("video_tool_status", { delay: 300, value: { installed: true, supported: true, bytes: 0 } });
  await h.page.evaluate(() => {
    $("export-video").click();
    $("export-video").click();
  });
  await h.waitForCall("export_video");
  await settle(h);
  assert.deepEqual([h.calls("video_tool_status").length, h.calls("dialog.save").length], [1, 1]);
  await h.event("video-error", "cancelled");
  for (const [value, want] of [[Number.NaN, 0], [Number.POSITIVE_INFINITY, 0], [3.25, 3.25]]) {
    const n = h.calls("export_video").length;
    await h.page.evaluate((v) => {
      Object.defineProperty($("player"), "duration", { configurable: true, get: () => v });
    }, value);
    await h.page.click("#export-video");
    const calls = await h.waitForCall("export_video", { count: n + 1 });
    assert.equal(calls[n].args.duration, want, String(value));
    await h.event("video-error", "cancelled");
  }
});

pageTest("the style save goes before a styled or video export; a refused save stops it", async (h) => {
  await openResult(h);
  const answered = slowStyleSaves(h);
  h.reply("dialog.save", (args) => ({ value: join(tmpdir(), `mend.${args.filters[0].extensions[0]}`) }));
  // The page clock holds the 400 ms timer: only the export can send the save.
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
  const rows = [
    ["#export-ass", "export_captions", "9"],
    ["#export-video", "export_video", "11"],
  ];
  for (const [button, command, size] of rows) {
    answered.length = 0;
    const saves = h.calls("save_style").length;
    const exports = h.calls(command).length;
    await h.page.evaluate((v) => {
      $("st-size").value = v;
      $("st-size").dispatchEvent(new Event("input", { bubbles: true }));
    }, size);
    await h.page.click(button);
    await h.waitForCall(command, { count: exports + 1 });
    assert.equal(h.calls("save_style").length, saves + 1, command);
    assert.equal(h.calls("save_style").at(-1).args.style.size_pct, Number(size));
    const at = h.calls().lastIndexOf(h.calls(command).at(-1));
    assert.equal(answered.length, 1, command);
    assert.ok(answered[0] <= at, `${command}: save_style answered before it was sent`);
    if (command === "export_video") await h.event("video-error", "cancelled");
  }

  // A refused save: its text, no export.
  const refusal = "invalid caption style: Style { size_pct: 99 }";
  h.reply("save_style", { error: refusal });
  for (const [button, command, size] of rows) {
    await clearAlert(h);
    const exports = h.calls(command).length;
    await h.page.evaluate((v) => {
      $("st-size").value = v;
      $("st-size").dispatchEvent(new Event("input", { bubbles: true }));
    }, size === "9" ? "10" : "12");
    await h.page.click(button);
    await until(h, () => !$("error").hidden);
    assert.equal(await alertText(h), refusal, button);
    await settle(h);
    assert.equal(h.calls(command).length, exports, `${command} not sent`);
  }
  const b = await bar(h);
  assert.deepEqual([b.shown, b.text, b.cancel], [true, "", false], "the video bar ends");
  assert.equal(await h.page.evaluate(() => videoBusy), false);
});

pageTest("styled export: a track switched during its wait gives the flag, lines and fonts of the track then shown", async (h) => {
  await openResult(h);
  h.reply("dialog.save", { value: join(tmpdir(), "switched.ass") });
  // An Ethiopic-only style font: each script then needs a family the other does not.
  await h.page.evaluate(() => styleChanged({ font: "Noto Serif Ethiopic" }));
  await h.page.evaluate(() => flushStyle());
  // Font files held per family until let through.
  let holding = false;
  let gates = new Map();
  const gate = (family) => {
    if (!gates.has(family)) {
      let open;
      const held = new Promise((r) => { open = r; });
      gates.set(family, { held, open });
    }
    return gates.get(family);
  };
  h.reply("font_file", (args) => (holding
    ? gate(args.family).held.then(() => h.fake.defaultReply("font_file", args))
    : h.fake.defaultReply("font_file", args)));
  const loaded = () => h.page.evaluate(() => Promise.allSettled([...fontLoads.values()]).then(() => undefined));
  // The families a track draws with.
  const families = (lang) => h.page.evaluate((l) => {
    const shown = current.lang;
    current.lang = l;
    const list = [fontInfo(), fallbackInfo()].filter(Boolean).map((f) => f.family);
    current.lang = shown;
    return list;
  }, lang);

  for (const [from, to, latin] of [["en", "am", false], ["am", "en", true]]) {
    const what = `${from} then ${to}`;
    await h.page.evaluate((l) => useTrack(l), from);
    await loaded();
    const before = await families(from);
    const only = (await families(to)).filter((f) => !before.includes(f));
    assert.ok(only.length > 0, `${what}: ${to} needs a family of its own`);
    holding = true;
    await h.page.evaluate(() => fontLoads.clear());
    const files = h.calls("font_file").length;
    const exports = h.calls("export_captions").length;
    await h.page.click("#export-ass");
    await h.waitForCall("font_file", { count: files + 2 * before.length });
    await h.page.evaluate((l) => useTrack(l), to);
    for (const f of before) gate(f).open();
    await h.page.evaluate((list) => Promise.allSettled(list.map((f) => fontLoads.get(f))), before);
    await settle(h);
    assert.equal(h.calls("export_captions").length, exports, `${what}: waits for the fonts of ${to}`);
    holding = false;
    for (const g of gates.values()) g.open();
    gates = new Map();
    const [call] = (await h.waitForCall("export_captions", { count: exports + 1 })).slice(exports);
    assert.equal(call.args.latin, latin, `${what}: latin`);
    assert.deepEqual(call.args.cues, await h.page.evaluate(() => drawnCues()), `${what}: the cues of ${to}`);
    await h.waitForCall("opener.reveal_item_in_dir", { count: exports + 1 });
  }
  assert.equal(await alertText(h), null);
});

// ---- agreement with the renderer ----

const run = promisify(execFile);

const AGREE = {
  frame: "landscape", position: "bottom", margin_pct: 8, size_pct: 5, font: "Noto Sans Ethiopic", bold: true,
  text_color: "#FF0000", highlight: "off", highlight_color: "#FFD34D", stroke_color: "#00FF00", stroke_pct: 12,
  box_enabled: false, box_color: "#0000FF", box_opacity: 1,
};
// Ethiopic with one Latin word, for the fallback family.
const AGREE_TEXT = "ሰላም ለሁላችሁ እንኳን ደህና መጣችሁ Orvek ዛሬ ስለ አዲሱ ሥራችን እንነጋገራለን በደንብ ተከታተሉ";

// The preview's drawn lines (the words' extent, the line's box) and its
// caption box, in canvas pixels.
function previewOnCanvas(h) {
  return h.page.evaluate(() => {
    const r = pictureRect();
    const { width, height } = canvasSize();
    const sr = $("screen").getBoundingClientRect();
    const kx = width / r.w;
    const ky = height / r.h;
    const at = (b) => ({
      left: (b.left - sr.left - r.x) * kx, right: (b.right - sr.left - r.x) * kx,
      top: (b.top - sr.top - r.y) * ky, bottom: (b.bottom - sr.top - r.y) * ky,
    });
    const lines = Array.from(document.querySelectorAll("#caption .ln"), (ln) => {
      const words = Array.from(ln.querySelectorAll(".w"), (w) => w.getBoundingClientRect());
      const box = at(ln.getBoundingClientRect());
      return { ...box, left: at(words[0]).left, right: at(words.at(-1)).right };
    });
    const em = Math.max(8, (height * style().size_pct) / 100);
    return {
      width, height, lines, box: at(document.querySelector("#caption .box").getBoundingClientRect()),
      stroke: (em * style().stroke_pct) / 100,
      case: { width, height, latin: isLatin(current.lang), style: structuredClone(style()), cues: drawnCues() },
    };
  });
}

pageTest("the styled export draws the preview's lines: landscape and vertical, box on and off, top and bottom", async (h) => {
  const words = AGREE_TEXT.split(" ").map((text, i) => ({ text, start: i * 0.2, end: i * 0.2 + 0.18 }));
  await openResult(h, "phrase-16000-1.wav", {
    cues: [{ start: 0, end: 5, lines: [AGREE_TEXT], words }], words, speakers: [], translations: {},
  });
  await h.page.evaluate(() => ensureFonts());
  const dir = mkdtempSync(join(tmpdir(), "orvek-agree-"));
  const cases = [];
  for (const frame of ["landscape", "vertical"]) {
    for (const box of [false, true]) {
      for (const position of ["bottom", "top"]) {
        await h.page.evaluate((p) => {
          Object.assign(style(), p);
          repaint();
        }, { ...AGREE, frame, box_enabled: box, position });
        const page = await previewOnCanvas(h);
        const name = `${frame}-${box ? "box" : "plain"}-${position}`;
        const file = join(dir, `${name}.json`);
        writeFileSync(file, JSON.stringify(page.case));
        cases.push({ name, page, file });
      }
    }
  }
  const results = await Promise.all(cases.map((c) => run(process.env.ORVEK_PAGE_TOOL, ["ass-agreement", c.file], { maxBuffer: 1 << 20 })));
  const report = [];
  const faults = [];
  const check = (ok, text) => {
    report.push(`${ok ? "  " : "! "}${text}`);
    if (!ok) faults.push(text);
  };
  cases.forEach(({ name, page }, k) => {
    const drawn = JSON.parse(results[k].stdout);
    const { width, height, lines } = page;
    const span = (b) => b[2] - b[0];
    const wide = (got, want, what) =>
      check(Math.abs(got - want) <= 0.03 * want, `${name} ${what} width: ${got.toFixed(1)} drawn, ${want.toFixed(1)} in the preview`);
    const high = (got, want, what) =>
      check(Math.abs(got - want) <= 0.02 * height, `${name} ${what}: ${got.toFixed(1)} drawn, ${want.toFixed(1)} in the preview, of ${height}`);
    assert.ok(lines.length >= 2, `${name}: the fixture wraps`);
    assert.equal(drawn.lines.length, lines.length, `${name}: lines`);
    assert.equal(page.case.cues[0].lines.length, lines.length, `${name}: drawn cue lines`);
    report.push(`${name}: ${page.case.cues[0].lines.join(" | ")}`);
    drawn.lines.forEach((d, i) => {
      const p = lines[i];
      assert.ok(d.text && d.stroke, `${name} line ${i}: text and stroke found`);
      wide(span(d.text), p.right - p.left, `line ${i} text`);
      wide(span(d.stroke), p.right - p.left + 2 * page.stroke, `line ${i} stroke`);
      high((d.text[1] + d.text[3]) / 2, (p.top + p.bottom) / 2, `line ${i} middle`);
      assert.ok(d.text[0] > 0.04 * width && d.text[2] < 0.96 * width, `${name} line ${i} inside the margins`);
    });
    const boxes = drawn.lines.map((d) => d.box).filter(Boolean);
    if (!page.case.style.box_enabled) {
      assert.deepEqual(boxes, [], `${name}: no box`);
      return;
    }
    const all = [Math.min(...boxes.map((b) => b[0])), Math.min(...boxes.map((b) => b[1])),
      Math.max(...boxes.map((b) => b[2])), Math.max(...boxes.map((b) => b[3]))];
    wide(span(all), page.box.right - page.box.left, "box");
    high(all[1], page.box.top, "box top");
    high(all[3], page.box.bottom, "box bottom");
  });
  if (process.env.PAGE_AGREEMENT_REPORT) console.log(report.join("\n"));
  assert.deepEqual(faults, []);
});

pageTest("screenshots of the export row and the video bar", async (h) => {
  await openResult(h);
  const shoot = async (name) => {
    await h.page.evaluate(() => window.scrollTo(0, document.querySelector(".toolbar").getBoundingClientRect().top + window.scrollY - 72));
    await h.shot(name);
  };
  h.replyOnce("video_tool_status", { value: { installed: false, supported: true, bytes: 35430500 } });
  await h.page.click("#export-video");
  await until(h, () => !$("video-get").hidden);
  await shoot("offer");
  await h.page.click("#video-cancel");
  h.reply("dialog.save", { value: join(tmpdir(), "shot.captioned.mp4") });
  await h.page.click("#export-video");
  await h.waitForCall("export_video");
  await h.event("video-progress", 0.43);
  await shoot("exporting");
  await h.event("video-done", join(tmpdir(), "shot.captioned.mp4"));
  await shoot("exported");
  await openExportMenu(h);
  await h.shot("menu");
  await h.page.keyboard.press("Escape");
});

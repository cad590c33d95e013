// What the Captions view shows at once: the sign-in card and the work
// screen take turns, the screen of a refused file shows only its alert, the
// footer's separators and the account menu without a site root, texts that
// must be read whole, and a written export whose folder cannot be shown.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { fixtures, pageTest } from "./harness/index.mjs";
import { openQuiet, settingsWith, settle, until } from "./harness/steps.mjs";

// The page with these app_info replies (the last one repeats), cloud mode.
async function openCloud(h, infos) {
  h.reply("get_settings", { value: settingsWith(h, { mode: "cloud", guide_seen: true }) });
  h.reply("save_settings", { value: null });
  for (const info of infos.slice(0, -1)) h.replyOnce("app_info", { value: info });
  h.reply("app_info", { value: infos[infos.length - 1] });
  await h.open();
  await h.waitForCall("list_fonts");
  await h.waitForCall("list_jobs");
}

// Which of the Captions view's screens are displayed, and the header items.
const views = (h) =>
  h.page.evaluate(() => {
    const on = (id) => getComputedStyle(document.getElementById(id)).display !== "none";
    return {
      card: on("signin"), work: on("work"), drop: on("drop"),
      body: document.body.classList.contains("signing-in"), account: on("account-btn"),
    };
  });

const WORK = { card: false, work: true, drop: false, body: false, account: true };

// A finished job opened from the job list of a fresh page.
async function openListed(h) {
  const done = fixtures.done();
  h.fake.jobs.push(fixtures.entry());
  h.fake.results.set(done.id, done);
  await openQuiet(h);
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, () => !$("result").hidden);
  return done;
}

// The default build: no site root in the page.
function defaultIndex() {
  const index = readFileSync(join(process.env.ORVEK_BUILD_DIR, "page", "files", "index.html"), "utf8");
  return index.replace(/(<meta name="orvek-site" content=")[^"]*(">)/, "$1$2");
}

pageTest("the work screen takes the sign-in card's place: a drop, an opened job, a start-up alert", async (h) => {
  // A file dropped while the card offers the saved key.
  await openCloud(h, [fixtures.appInfo({ has_api_key: true })]);
  await until(h, () => !$("signin").hidden);
  await h.drop("drop", ["/home/user/talk.mp4"]);
  await until(h, () => current.jobId !== null && !$("work").hidden);
  assert.deepEqual(await views(h), WORK, "a dropped file");
  assert.equal(await h.page.evaluate(() => $("file-name").textContent), "talk.mp4");

  // "Open" on the toast of a job that finished after a sign-out.
  await openCloud(h, [fixtures.signedInInfo(), fixtures.appInfo()]);
  h.reply("dialog.confirm", { value: true });
  h.reply("sign_out", { value: null });
  await h.page.evaluate(() => signOut());
  await until(h, () => !$("signin").hidden);
  const done = fixtures.done();
  h.fake.results.set(done.id, done);
  await h.event("job-update", fixtures.entry());
  await h.event("job-done", done);
  await h.page.click("#toasts .toast-action");
  await until(h, () => !$("result").hidden);
  assert.deepEqual(await views(h), WORK, "an opened job");

  // The font list failing at start-up while the card shows.
  h.reply("list_fonts", { error: "the font folder is unreadable" });
  await openCloud(h, [fixtures.appInfo()]);
  await until(h, () => !$("error").hidden);
  assert.deepEqual(await views(h), WORK, "a start-up alert");
  assert.equal(await h.page.evaluate(() => $("error").textContent), "the font folder is unreadable");
});

pageTest("a refused file opened from home shows no video bar of an earlier export", async (h) => {
  // A result over a clip with a picture, so that it can be exported as a video.
  const path = `${h.mediaDir}/clip-h264-640x360.mp4`;
  const done = fixtures.done({ path });
  h.fake.jobs.push(fixtures.entry({ path, name: "clip-h264-640x360.mp4" }));
  h.fake.results.set(done.id, done);
  await openQuiet(h);
  h.reply("dialog.save", { value: join(mkdtempSync(join(tmpdir(), "orvek-views-")), "out.captioned.mp4") });
  const box = () => h.page.evaluate(() => getComputedStyle($("video-box")).display !== "none");
  for (const [what, ending] of [["exported", () => h.event("video-done", "/tmp/out.captioned.mp4")],
    ["running", () => h.event("video-progress", 0.4)]]) {
    await h.page.evaluate((id) => openJob(id), done.id);
    await until(h, () => !$("result").hidden && $("player").videoWidth > 0);
    // A video export started as the user starts one; its events come later.
    const exports = h.calls("export_video").length;
    await h.page.click("#export-video");
    await h.waitForCall("export_video", { count: exports + 1 });
    await ending();
    assert.equal(await box(), true, `${what}: the bar shows over the result`);
    await h.page.click("#another");
    await h.page.evaluate(() => start("/home/user/notes.txt"));
    await until(h, () => !$("error").hidden);
    assert.equal(await box(), false, `${what}: no bar on the refused file's screen`);
    // A running export's later reports stay off this screen too.
    await h.event("video-progress", 0.6);
    assert.equal(await box(), false, `${what}: a later report`);
    const shown = await h.page.evaluate(() =>
      [...document.querySelectorAll("#work > *")].filter((el) => getComputedStyle(el).display !== "none")
        .map((el) => el.id || el.className));
    assert.deepEqual(shown, ["card file-card", "error"], what);
    // The export ends; the next row starts another.
    await h.event("video-error", "cancelled");
  }
});

pageTest("without a site root: the footer's dots stand between shown items; no site items in the menu", async (h) => {
  // What is read on screen: hidden items and their dots are not.
  const footer = () => h.page.evaluate(() => document.getElementById("foot").innerText.replace(/\s+/g, " ").trim());
  for (const size of [{ width: 1040, height: 720 }, { width: 720, height: 520 }]) {
    await h.page.setViewportSize(size);
    h.reply("app_info", { value: fixtures.signedInInfo() });
    h.reply("get_settings", { value: settingsWith(h, { guide_seen: true }) });
    await h.open({ files: { "/index.html": defaultIndex() } });
    await h.waitForCall("list_jobs");
    await h.page.waitForFunction(() => document.querySelector("#foot .app-version").textContent !== "");
    assert.equal(await footer(), "Orvek Lumetra 0.2.1 · Made by Orvek AI · Guide");
    await h.page.click("#account-btn");
    await h.page.waitForSelector("#menu:not([hidden])");
    const items = await h.page.evaluate(() => [...document.querySelectorAll("#menu .mi")].map((e) => e.textContent));
    assert.deepEqual(items, ["Settings", "How it works", "Sign out"]);
    await h.shot(`menu-${size.width}`);
    await h.page.keyboard.press("Escape");
    await h.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await h.shot(`footer-${size.width}`);
  }
  await h.page.setViewportSize({ width: 1040, height: 720 });
  // With a root the footer names it between two dots.
  await openQuiet(h);
  assert.equal(await footer(), "Orvek Lumetra 0.2.1 · Made by Orvek AI · orvek.example · Guide");
});

pageTest("a written export whose folder cannot be shown says so beside the export, not as a failure", async (h) => {
  const done = await openListed(h);
  const dest = join(mkdtempSync(join(tmpdir(), "orvek-export-")), "out.srt");
  h.reply("dialog.save", { value: dest });
  const state = () => h.page.evaluate(() => {
    const line = $("export-state");
    return {
      alert: $("error").hidden ? null : $("error").textContent,
      line: line && !line.hidden ? line.textContent : null,
      inToolbar: Boolean(line) && line.closest(".toolbar") === document.querySelector(".export").closest(".toolbar"),
    };
  });
  const SYSTEM = "Failed to find default application for content type 'inode/directory'";
  h.replyOnce("opener.reveal_item_in_dir", { error: SYSTEM });
  await h.page.click("#export-srt");
  await h.waitForCall("opener.reveal_item_in_dir");
  await until(h, () => !$("error").hidden || ($("export-state") !== null && !$("export-state").hidden));
  assert.deepEqual(await state(), {
    alert: null,
    line: `Saved to ${dest}. No program on this computer could show its folder.`,
    inToolbar: true,
  });
  await h.page.evaluate(() => window.scrollTo(0, document.querySelector(".toolbar").getBoundingClientRect().top + window.scrollY - 72));
  await h.shot("saved-no-folder");
  // The next export that shows its folder clears the line; so does another file.
  await h.page.click("#export-srt");
  await h.waitForCall("opener.reveal_item_in_dir", { count: 2 });
  await settle(h);
  assert.deepEqual(await state(), { alert: null, line: null, inToolbar: true });
  h.replyOnce("opener.reveal_item_in_dir", { error: SYSTEM });
  await h.page.click("#export-srt");
  await until(h, () => !$("export-state").hidden);
  await h.page.click("#another");
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, () => !$("result").hidden);
  assert.equal((await state()).line, null);
});

pageTest("long texts wrap: a refused style save and a failed job's error", async (h) => {
  const error = "The cloud service refused the audio: the file is longer than the four hours one request may hold, " +
    "and the upload was stopped before anything was charged. Split the recording into parts of at most four hours " +
    "each, or export a shorter range from your editor, and try again.";
  h.fake.jobs.push(fixtures.entry({ id: "job_f1", state: "failed", error, name: "a-very-long-recording-name.mp4" }));
  for (const size of [{ width: 1040, height: 720 }, { width: 720, height: 520 }]) {
    await h.page.setViewportSize(size);
    await openQuiet(h);
    const line = await h.page.evaluate(() => {
      const el = document.querySelector("#job-list .job-row.failed .job-line");
      return { lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
        cut: el.scrollWidth > el.clientWidth };
    });
    assert.ok(line.lines >= 2 && !line.cut, `${size.width}: the error wraps (${JSON.stringify(line)})`);
    await h.page.evaluate(() => window.scrollTo(0, $("jobs").getBoundingClientRect().top + window.scrollY - 72));
    await h.shot(`failed-job-${size.width}`);

    const done = fixtures.done();
    h.fake.results.set(done.id, done);
    await h.page.evaluate((id) => openJob(id), done.id);
    await until(h, () => !$("result").hidden);
    const refusal = "could not write /home/user/.local/share/ai.orvek.captions/settings.json.tmp: " +
      "Permission denied (the folder is read-only)";
    h.reply("save_style", { error: refusal });
    await h.page.evaluate(() => styleChanged({ bold: !style().bold }));
    await h.page.evaluate(() => flushStyle());
    await until(h, (t) => $("st-state").textContent === t, refusal);
    const st = await h.page.evaluate(() => {
      const el = $("st-state");
      const panel = $("style-form").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { cut: el.scrollWidth > el.clientWidth, inside: r.left >= panel.left && r.right <= panel.right,
        lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight)) };
    });
    assert.ok(!st.cut && st.inside && st.lines >= 2, `${size.width}: the refusal wraps (${JSON.stringify(st)})`);
    await h.page.evaluate(() => window.scrollTo(0, $("style-form").getBoundingClientRect().top + window.scrollY - 72));
    await h.shot(`style-refused-${size.width}`);
    h.reply("save_style", { value: null });
  }
  await h.page.setViewportSize({ width: 1040, height: 720 });
});

// The Settings view: filling it from the settings, the caption-length form
// and its save, the offline model cards, and the Adobe and Resolve cards.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { eachRow, openQuiet, refreshHeld, settingsWith, settle, until } from "./harness/steps.mjs";

const NEITHER = "Neither Premiere Pro nor After Effects is on this computer yet. You can install the panels now; they appear once you install the Adobe app.";
const DONE_LEAD = "Done: ";
const DONE_TAIL = " installed. Restart your Adobe app, then open the panel from the Window menu (steps above).";

const model = (over) => ({ id: "quorel-base", label: "Quorel base", file: "quorel-base.gguf", url: "", sha256: "", bytes: 0, installed: false, available: false, ...over });
const MODELS = [
  model({ id: "quorel-small", label: "Quorel small", installed: true, bytes: 480000000, url: "https://models.orvek.example/s.gguf", sha256: "a".repeat(64), available: true }),
  model({ id: "quorel-large", label: "Quorel large", bytes: 1549600000, url: "https://models.orvek.example/l.gguf", sha256: "b".repeat(64), available: true }),
  model({ id: "quorel-base", label: "Quorel base" }),
];

// The page opened on the Settings tab with both integration cards drawn.
async function openSettings(h, { info, settings, models, resolveRows = 2 } = {}) {
  if (models) h.reply("list_models", { value: models });
  await openQuiet(h, { info, settings: settings || settingsWith(h, { guide_seen: true }) });
  const reads = h.calls("resolve_status").length;
  await h.page.click("#tab-settings");
  await h.waitForCall("resolve_status", { count: reads + 1 });
  await until(h, (n) => document.querySelectorAll("#adobe-list li").length === 3 && document.querySelectorAll("#resolve-list li").length === n, resolveRows);
}

const lastSave = (h) => h.calls("save_settings").at(-1).args.settings;
const text = (h, id) => h.page.evaluate((i) => document.getElementById(i).textContent, id);

async function save(h) {
  const n = h.calls("save_settings").length;
  await h.page.click("#save-settings");
  await h.waitForCall("save_settings", { count: n + 1 });
}

async function stateAfterSave(h, before) {
  return until(h, (b) => { const t = document.getElementById("settings-state").textContent; return t !== b && t; }, before);
}

function checkList(h, id) {
  return h.page.evaluate((i) => [...document.querySelectorAll(`#${i} li`)].map((li) => [
    li.querySelector(".check-name").textContent, li.classList.contains("ok"), li.querySelector(".check-note").textContent]), id);
}

pageTest("filling the view: settings to controls, and the preset dims the custom fields", async (h) => {
  await openSettings(h);
  const rows = [
    // settings over the defaults → [raw-timing, notify-done, share-usage, preset, dimmed, fields]
    [{ notify_when_done: true, share_usage: true, raw_timing: false, caption_length: "" }, [false, true, true, "short", true]],
    [{ notify_when_done: false, share_usage: false, raw_timing: true, caption_length: "custom" }, [true, false, false, "custom", false]],
    [{ notify_when_done: true, share_usage: false, raw_timing: false, caption_length: "long" }, [false, true, false, "long", true]],
  ];
  for (const [over, want] of rows) {
    const s = settingsWith(h, { guide_seen: true, ...over });
    s.captions = { ...s.captions, max_line_chars: 37, max_lines: 3, max_duration: 6.5, pause: 0.7 };
    h.reply("get_settings", { value: s });
    await h.page.evaluate(() => loadSettingsView());
    const got = await h.page.evaluate(() => [
      $("raw-timing").checked, $("notify-done").checked, $("share-usage").checked, $("caption-length").value,
      $("custom-length").classList.contains("off"),
      ["max-line-chars", "max-lines", "max-duration", "pause"].map((id) => $(id).value),
      document.querySelector(".length-card .select-value").textContent]);
    assert.deepEqual(got.slice(0, 5), want, JSON.stringify(over));
    assert.deepEqual(got[5], ["37", "3", "6.5", "0.7"]);
    assert.match(got[6], new RegExp("^" + want[3], "i"));
  }
  // Through the styled select: Custom undims at once, Standard dims again.
  const choose = async (label) => {
    await h.page.click(".length-card .select-trigger");
    await h.page.click(`.select-option:has-text("${label}")`);
    return h.page.evaluate(() => [$("caption-length").value, $("custom-length").classList.contains("off")]);
  };
  assert.deepEqual(await choose("Custom"), ["custom", false]);
  assert.equal(await h.page.evaluate(() => getComputedStyle($("custom-length")).pointerEvents), "auto");
  assert.deepEqual(await choose("Standard"), ["standard", true]);
  // Dimmed to 45 % once the fade has run, and not clickable at once.
  assert.equal(await h.page.evaluate(() => getComputedStyle($("custom-length")).pointerEvents), "none");
  await until(h, () => getComputedStyle($("custom-length")).opacity === "0.45");
});

pageTest("save: bounded fields, only the named keys replaced, Standard keeps the custom values", async (h) => {
  const fixture = settingsWith(h, { guide_seen: true, mode: "cloud", model: "quorel-small", use_gpu: true, raw_timing: false,
    notify_when_done: true, share_usage: true, caption_length: "custom", speaker_labels: true, speaker_names: "every" });
  fixture.captions = { ...fixture.captions, max_line_chars: 30, max_lines: 2, max_duration: 5, pause: 0.5 };
  await openSettings(h, { settings: fixture });
  // offline_engine false: both offline cards hidden.
  assert.deepEqual(await h.page.evaluate(() => [$("mode-card").hidden, $("model-card").hidden]), [true, true]);

  await h.page.fill("#max-line-chars", "100");
  await h.page.fill("#max-duration", "");
  await h.page.fill("#pause", "0");
  await h.page.evaluate(() => { $("caption-length").value = "standard"; $("caption-length").dispatchEvent(new Event("change")); });
  await h.page.click("label:has(#raw-timing)");
  await h.page.click("label:has(#share-usage)");
  await save(h);
  const want = structuredClone(fixture);
  Object.assign(want, { raw_timing: true, share_usage: false, caption_length: "standard" });
  want.captions = { ...fixture.captions, max_line_chars: 80, max_lines: 2, max_duration: 1, pause: 0.1 };
  assert.deepEqual(lastSave(h), want);
  assert.equal(await stateAfterSave(h, ""), "Saved.");

  // Below the bounds: the minimums.
  await h.page.fill("#max-line-chars", "2");
  await h.page.fill("#max-lines", "9");
  await h.page.fill("#max-duration", "99");
  await h.page.fill("#pause", "-1");
  await save(h);
  const c = lastSave(h).captions;
  assert.deepEqual([c.max_line_chars, c.max_lines, c.max_duration, c.pause], [8, 3, 20, 0.1]);
});

pageTest("save: a fractional character count is sent as typed and the refusal is shown", async (h) => {
  await openSettings(h);
  const refusal = "invalid args `settings` for command `save_settings`: `captions.max_line_chars` is not a whole number";
  h.reply("save_settings", { refused: refusal });
  await h.page.fill("#max-line-chars", "20.5");
  await h.page.fill("#max-lines", "1.5");
  await save(h);
  assert.deepEqual([lastSave(h).captions.max_line_chars, lastSave(h).captions.max_lines], [20.5, 1.5]);
  assert.equal(await stateAfterSave(h, ""), refusal);
  // The form keeps what was typed.
  assert.equal(await h.page.evaluate(() => $("max-line-chars").value), "20.5");
});

pageTest("save with a file open regroups it with the saved length; a regroup failure is the status", async (h) => {
  const d = fixtures.done();
  h.fake.jobs.push(fixtures.entry({ id: d.id, path: d.path }));
  h.fake.results.set(d.id, d);
  h.reply("regroup", { value: d.cues });
  await openQuiet(h);
  await h.page.click("#job-list .job-open");
  await until(h, () => current.cues.length === 2);
  await h.page.click("#tab-settings");
  await until(h, () => document.querySelectorAll("#resolve-list li").length === 2);
  await h.page.evaluate(() => { $("caption-length").value = "long"; $("caption-length").dispatchEvent(new Event("change")); });
  h.reply("get_settings", (args) => ({ value: h.fake.settings }));
  await save(h);
  assert.equal(await stateAfterSave(h, ""), "Saved and applied to the open file.");
  assert.equal(h.calls("regroup").at(-1).args.length, "long");
  assert.equal(lastSave(h).caption_length, "long");

  h.reply("regroup", { error: "regroup failed: no words" });
  await save(h);
  assert.equal(await stateAfterSave(h, "Saved and applied to the open file."), "regroup failed: no words");
  h.reply("save_settings", { error: "disk full" });
  await save(h);
  assert.equal(await stateAfterSave(h, "regroup failed: no words"), "disk full");
});

pageTest("offline engine: mode and model cards, the three model rows, and Save sends the choices", async (h) => {
  const info = fixtures.signedInInfo({ offline_engine: true });
  await openSettings(h, { info, models: MODELS, settings: settingsWith(h, { guide_seen: true, mode: "local", model: "quorel-small" }) });
  assert.deepEqual(await h.page.evaluate(() => [$("mode-card").hidden, $("model-card").hidden, $("model-progress").hidden]), [false, false, true]);
  const rows = await h.page.evaluate(() => [...document.querySelectorAll("#models li")].map((li) => {
    const r = li.querySelector('input[name="model"]');
    return [r.value, r.checked, r.disabled, li.querySelector(".model-label").textContent, li.querySelector(".badge")?.textContent || "",
      li.querySelector(".model-action").textContent];
  }));
  assert.deepEqual(rows, [
    ["quorel-small", true, false, "Quorel small", "Installed", "Delete"],
    ["quorel-large", false, true, "Quorel large", "", "Download · 1550 MB"],
    ["quorel-base", false, true, "Quorel base", "", "Not published yet"],
  ]);
  assert.equal(await h.page.evaluate(() => document.querySelector('input[name="mode"]:checked').value), "local");
  await h.page.click('input[name="mode"][value="cloud"]');
  await h.page.click("label:has(#use-gpu)");
  await save(h);
  const s = lastSave(h);
  assert.deepEqual([s.mode, s.model, s.use_gpu], ["cloud", "quorel-small", !h.native.settings.use_gpu]);
});

pageTest("model download: progress texts, done, error and cancel", async (h) => {
  const info = fixtures.signedInInfo({ offline_engine: true });
  await openSettings(h, { info, models: MODELS });
  const progress = () => h.page.evaluate(() => [$("model-progress").hidden, $("model-bar").style.width, $("model-text").textContent]);
  await h.page.click("#models .model-download");
  await h.waitForCall("download_model");
  assert.deepEqual(h.calls("download_model").at(-1).args, { id: "quorel-large" });
  assert.deepEqual(await progress(), [false, "0%", "Starting"]);
  await h.event("model-progress", { id: "quorel-large", done: 250400000, total: 1549600000 });
  assert.deepEqual(await progress(), [false, "16%", "250 / 1550 MB"]);
  // A redraw of the list while downloading leaves the progress showing.
  await h.page.evaluate(() => loadSettingsView());
  assert.equal((await progress())[0], false);
  await h.event("model-progress", { id: "quorel-large", done: 1549600000, total: 1549600000 });
  assert.deepEqual(await progress(), [false, "100%", "Checking the download…"]);
  await h.event("model-progress", { id: "quorel-large", done: 0, total: 0 });
  assert.deepEqual(await progress(), [false, "0%", "0 / 0 MB"]);
  const lists = h.calls("list_models").length;
  await h.event("model-done", "quorel-large");
  assert.equal(await text(h, "settings-state"), "Model installed.");
  assert.equal((await progress())[0], true);
  await h.waitForCall("list_models", { count: lists + 1 });

  for (const [payload, shown] of [["cancelled", "Download cancelled."], ["download was corrupted (checksum mismatch); please try again", "download was corrupted (checksum mismatch); please try again"]]) {
    await h.page.click("#models .model-download");
    await h.page.click("#model-cancel");
    await h.waitForCall("cancel_download", { count: h.calls("cancel_download").length || 1 });
    await h.event("model-error", payload);
    assert.equal(await text(h, "settings-state"), shown);
    assert.equal((await progress())[0], true);
    assert.equal(await h.page.evaluate(() => downloading), false);
  }
  // A refused download_model call ends the download the same way.
  h.reply("download_model", { error: "this model has not been published yet" });
  await h.page.click("#models .model-download");
  await until(h, () => $("settings-state").textContent === "this model has not been published yet");
  assert.equal((await progress())[0], true);
});

pageTest("model import and delete: the dialog's filter, the imported model chosen, delete refills", async (h) => {
  const info = fixtures.signedInInfo({ offline_engine: true });
  let models = MODELS.map((m) => ({ ...m }));
  h.reply("list_models", () => ({ value: models }));
  await openSettings(h, { info });
  // No file chosen: nothing happens.
  h.reply("dialog.open", { value: null });
  await h.page.click("#import-model");
  await h.waitForCall("dialog.open");
  await settle(h);
  assert.equal(h.calls("import_model").length, 0);
  assert.deepEqual(h.calls("dialog.open")[0].args.filters, [{ name: "Orvek Quorel model", extensions: ["gguf"] }]);

  h.reply("dialog.open", { value: "/media/usb/quorel-large.gguf" });
  h.reply("import_model", (args) => {
    models[1].installed = true;
    return { delay: 200, value: "quorel-large" };
  });
  await h.page.click("#import-model");
  await until(h, () => $("settings-state").textContent === "Checking the model file…");
  await until(h, () => $("settings-state").textContent === "Model imported.");
  assert.deepEqual(h.calls("import_model").at(-1).args, { path: "/media/usb/quorel-large.gguf" });
  await until(h, () => document.querySelector('input[name="model"]:checked')?.value === "quorel-large");
  await save(h);
  assert.equal(lastSave(h).model, "quorel-large");

  h.reply("import_model", { error: "not an Orvek Quorel model file" });
  await h.page.click("#import-model");
  await until(h, () => $("settings-state").textContent === "not an Orvek Quorel model file");

  // Delete: no question, then the view is filled again.
  const lists = h.calls("list_models").length;
  h.reply("delete_model", (args) => { models = models.map((m) => (m.id === args.id ? { ...m, installed: false } : m)); return { value: null }; });
  await h.page.click("#models li:first-child .model-delete");
  await h.waitForCall("list_models", { count: lists + 1 });
  await until(h, () => !document.querySelector("#models li:first-child .model-delete"));
  assert.equal(h.calls("dialog.confirm").length + h.calls("dialog.ask").length, 0);
  h.reply("delete_model", { error: "model file is in use" });
  const before = await h.page.evaluate(() => $("models").innerHTML);
  await h.page.click("#models .model-delete");
  await until(h, () => $("settings-state").textContent === "model file is in use");
  assert.equal(await h.page.evaluate(() => $("models").innerHTML), before);
});

pageTest("Adobe card: rows, state line, install button and the revealed path", async (h) => {
  await openSettings(h);
  const cases = [
    [{ premiere: "Adobe Premiere Pro 2025", cep_installed: true, creative_cloud: true },
      [["Premiere Pro", true, "Premiere Pro 2025 found, panel installed"], ["After Effects", false, "Not installed on this computer"],
        ["Creative Cloud app", true, "Found (used for Premiere Pro 25.6 and later)"]], "", false,
      "/opt/orvek-lumetra/resources/adobe/orvek-lumetra-aftereffects.zxp"],
    [{ after_effects: "Adobe After Effects 2024", packages: ["orvek-lumetra-premiere.ccx"], dir: "C:\\Program Files\\Orvek Lumetra\\adobe" },
      [["Premiere Pro", false, "Not installed on this computer"], ["After Effects", false, "Found, but this build has no After Effects panel"],
        ["Creative Cloud app", false, "Not found (only needed for Premiere Pro 25.6 and later)"]], "", false,
      "C:\\Program Files\\Orvek Lumetra\\adobe\\orvek-lumetra-premiere.ccx"],
    [{ after_effects: "After Effects 2025" },
      [["Premiere Pro", false, "Not installed on this computer"], ["After Effects", true, "After Effects 2025 found"],
        ["Creative Cloud app", false, "Not found (only needed for Premiere Pro 25.6 and later)"]], "", false,
      "/opt/orvek-lumetra/resources/adobe/orvek-lumetra-aftereffects.zxp"],
    [{ packages: [] },
      [["Premiere Pro", false, "Not installed on this computer"], ["After Effects", false, "Not installed on this computer"],
        ["Creative Cloud app", false, "Not found (only needed for Premiere Pro 25.6 and later)"]], NEITHER, true,
      "/opt/orvek-lumetra/resources/adobe"],
  ];
  for (const [over, rows, state, disabled, path] of cases) {
    h.reply("adobe_status", { value: fixtures.adobeStatus(over) });
    await h.page.evaluate(() => loadAdobe());
    assert.deepEqual(await checkList(h, "adobe-list"), rows, JSON.stringify(over));
    assert.equal(await text(h, "adobe-state"), state);
    assert.equal(await h.page.evaluate(() => $("install-adobe").disabled), disabled);
    const n = h.calls("opener.reveal_item_in_dir").length;
    await h.page.click("#reveal-adobe");
    await h.waitForCall("opener.reveal_item_in_dir", { count: n + 1 });
    assert.deepEqual(h.calls("opener.reveal_item_in_dir").at(-1).args, { path });
  }
  assert.equal(await text(h, "service-state"), "ready");
  h.reply("opener.reveal_item_in_dir", { error: "no file manager" });
  await h.page.click("#reveal-adobe");
  await until(h, () => $("adobe-state").textContent === "no file manager");

  // A failing read keeps the list and shows its text.
  const list = await checkList(h, "adobe-list");
  h.reply("adobe_status", { error: "permission denied: /home/u/.config/Adobe" });
  await h.page.evaluate(() => loadAdobe());
  assert.equal(await text(h, "adobe-state"), "permission denied: /home/u/.config/Adobe");
  assert.deepEqual(await checkList(h, "adobe-list"), list);
});

pageTest("Adobe install: successes joined with and, then the failures' messages; a failure shows its text", async (h) => {
  await openSettings(h);
  const cases = [
    [[{ name: "After Effects panel", ok: true, message: "" }, { name: "Premiere Pro panel", ok: true, message: "" }],
      DONE_LEAD + "After Effects panel and Premiere Pro panel" + DONE_TAIL],
    [[{ name: "After Effects panel", ok: true, message: "" }, { name: "Premiere Pro panel", ok: false, message: "no Adobe extensions folder on this system" }],
      DONE_LEAD + "After Effects panel" + DONE_TAIL + " no Adobe extensions folder on this system"],
    [[{ name: "After Effects panel", ok: false, message: "no Adobe extensions folder on this system" }, { name: "Premiere Pro panel", ok: false, message: "" }],
      "no Adobe extensions folder on this system"],
  ];
  const seen = [];
  for (const [results, want] of cases) {
    const reads = h.calls("adobe_status").length;
    const installs = h.calls("install_adobe_panels").length;
    h.reply("install_adobe_panels", async () => {
      seen.push(await h.page.evaluate(() => $("adobe-state").textContent));
      return { value: results };
    });
    await h.page.click("#install-adobe");
    await h.waitForCall("install_adobe_panels", { count: installs + 1 });
    await h.waitForCall("adobe_status", { count: reads + 1 });
    await settle(h);
    assert.equal(await text(h, "adobe-state"), want);
  }
  assert.deepEqual(seen, Array(cases.length).fill("Installing the panels…"));
  h.reply("install_adobe_panels", { error: "could not write the panel files" });
  await h.page.click("#install-adobe");
  await until(h, () => $("adobe-state").textContent === "could not write the panel files");
});

pageTest("Resolve card: outdated script, install and reload, failures", async (h) => {
  h.reply("resolve_status", { value: fixtures.resolveStatus({ resolve: true, outdated: true }) });
  await openSettings(h);
  assert.deepEqual(await checkList(h, "resolve-list"), [
    ["DaVinci Resolve", true, "Found"],
    ["Orvek Lumetra script", false, "An older version is installed: click Install for Resolve to update it"],
  ]);
  assert.deepEqual(await h.page.evaluate(() => [$("install-resolve").textContent, !!$("install-resolve").querySelector("svg.icon")]), ["Update Resolve script", true]);

  const reads = h.calls("resolve_status").length;
  h.reply("resolve_status", { value: fixtures.resolveStatus({ resolve: true, installed: true }) });
  await h.page.click("#install-resolve");
  await h.waitForCall("install_resolve_script");
  await h.waitForCall("resolve_status", { count: reads + 1 });
  await until(h, () => $("resolve-list").querySelectorAll("li.ok").length === 2);
  assert.equal(await text(h, "resolve-state"), "Installed. Restart DaVinci Resolve, then open Workspace → Scripts → Orvek Lumetra.");
  assert.equal(await text(h, "install-resolve"), "Install for Resolve");
  assert.equal((await checkList(h, "resolve-list"))[1][2], "Installed");

  h.reply("install_resolve_script", { error: "DaVinci Resolve isn't supported on this system" });
  await h.page.click("#install-resolve");
  await until(h, () => $("resolve-state").textContent === "DaVinci Resolve isn't supported on this system");
  h.reply("resolve_status", { error: "could not read the scripts folder" });
  await h.page.evaluate(() => loadResolve());
  assert.equal(await text(h, "resolve-state"), "could not read the scripts folder");
  assert.equal((await checkList(h, "resolve-list")).length, 2);
});

pageTest("opening the tab twice while the reads run: each card shows its last finished read", async (h) => {
  await openSettings(h);
  await h.page.click("#tab-captions");
  // The first opening's reads are slow, the second's quick: the slow ones
  // finish last and their answers stay.
  h.replyOnce("adobe_status", { delay: 700, value: fixtures.adobeStatus({ premiere: "Adobe Premiere Pro 2024" }) });
  h.replyOnce("adobe_status", { value: fixtures.adobeStatus({ premiere: "Adobe Premiere Pro 2025" }) });
  h.replyOnce("resolve_status", { delay: 700, value: fixtures.resolveStatus({ outdated: true }) });
  h.replyOnce("resolve_status", { value: fixtures.resolveStatus({ installed: true }) });
  const reads = h.calls("resolve_status").length;
  await h.page.click("#tab-settings");
  await h.page.click("#tab-captions");
  await h.page.click("#tab-settings");
  await h.waitForCall("resolve_status", { count: reads + 2 });
  await until(h, () => $("adobe-list").textContent.includes("2025") && $("resolve-list").textContent.includes("Installed"));
  await until(h, () => $("adobe-list").textContent.includes("2024") && $("resolve-list").textContent.includes("An older version"));
  assert.equal(await text(h, "install-resolve"), "Update Resolve script");
});

pageTest("hostile folder names, package names, labels and messages stay text", async (h) => {
  const evil = '<img src=x onerror="window.__pwned=1">"&\'';
  const info = fixtures.signedInInfo({ offline_engine: true });
  h.reply("adobe_status", { value: fixtures.adobeStatus({ premiere: "Adobe " + evil, after_effects: evil, packages: [evil + ".zxp"], dir: "/opt/" + evil }) });
  h.reply("resolve_status", { error: evil });
  await openSettings(h, { info, models: [model({ id: evil, label: evil, installed: true })], settings: settingsWith(h, { guide_seen: true, model: evil }), resolveRows: 0 });
  await until(h, () => $("resolve-state").textContent !== "");
  assert.deepEqual((await checkList(h, "adobe-list")).map((r) => r[2]).slice(0, 2), [evil + " found", evil + " found"]);
  assert.equal(await text(h, "resolve-state"), evil);
  assert.equal(await h.page.evaluate(() => document.querySelector(".model-label").textContent), evil);
  assert.equal(await h.page.evaluate(() => document.querySelector('input[name="model"]').value), evil);
  h.reply("install_adobe_panels", { value: [{ name: evil, ok: true, message: "" }, { name: "x", ok: false, message: evil }] });
  await h.page.click("#install-adobe");
  await until(h, (lead) => $("adobe-state").textContent.startsWith(lead), DONE_LEAD);
  assert.equal(await text(h, "adobe-state"), DONE_LEAD + evil + DONE_TAIL + " " + evil);
  await h.page.click("#reveal-adobe");
  await h.waitForCall("opener.reveal_item_in_dir");
  assert.equal(h.calls("opener.reveal_item_in_dir").at(-1).args.path, "/opt/" + evil + "/" + evil + ".zxp");
  h.reply("save_settings", { error: evil });
  await save(h);
  assert.equal(await stateAfterSave(h, ""), evil);
  assert.equal(lastSave(h).model, evil);
  await h.event("model-error", evil);
  assert.equal(await text(h, "settings-state"), evil);
  assert.deepEqual(await h.page.evaluate(() => [document.querySelectorAll("#view-settings img").length, window.__pwned]), [0, undefined]);
});

pageTest("shots: the view with both integration cards, and with the model card", async (h) => {
  h.reply("adobe_status", { value: fixtures.adobeStatus({ premiere: "Adobe Premiere Pro 2025", cep_installed: true, creative_cloud: true }) });
  h.reply("resolve_status", { value: fixtures.resolveStatus({ resolve: true, outdated: true }) });
  await openSettings(h);
  await h.page.evaluate(() => document.querySelector(".resolve-card").scrollIntoView({ block: "end" }));
  await h.shot("integrations");
  h.reply("app_info", { value: fixtures.signedInInfo({ offline_engine: true }) });
  h.reply("list_models", { value: MODELS });
  h.reply("get_settings", { value: settingsWith(h, { guide_seen: true, mode: "local", model: "quorel-small", caption_length: "custom" }) });
  await h.page.evaluate(() => loadSettingsView());
  await h.page.click("#models .model-download");
  await h.event("model-progress", { id: "quorel-large", done: 612000000, total: 1549600000 });
  await h.page.evaluate(() => window.scrollTo(0, 0));
  await h.shot("models");
});

pageTest("a setting changed while get_settings is on its way is kept, shown and saved, as the style is", async (h) => {
  const done = fixtures.done();
  h.fake.jobs.push(fixtures.entry({ id: done.id, path: done.path }));
  h.fake.results.set(done.id, done);
  h.fake.settings = settingsWith(h, { guide_seen: true, speaker_labels: false, speaker_names: "off", caption_length: "short" });
  await openQuiet(h, { settings: structuredClone(h.fake.settings) });
  // The native side's get_settings and regroup: the record as stored (a
  // regroup stores its length).
  h.reply("get_settings", () => ({ value: structuredClone(h.fake.settings) }));
  h.reply("regroup", (args) => ({ value: done.cues, after: () => { h.fake.settings.caption_length = args.length; } }));
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, () => !$("result").hidden && current.cues.length > 0);
  const rows = [
    { key: "speaker_labels", want: true, change: () => { $("opt-speakers").click(); }, shown: () => $("opt-speakers").checked },
    { key: "speaker_names", want: "every", change: () => { setSpeakerMode("every"); }, shown: () => settings.speaker_names },
    { key: "caption_length", want: "long", change: () => { chooseLength("long"); },
      shown: () => document.querySelector("[data-len=\"long\"]").getAttribute("aria-pressed") === "true" && "long" },
  ];
  // Every row runs, and the failing ones are named together.
  await eachRow(rows, oneSetting, (row) => row.key);

  async function oneSetting(row) {
    const open = await refreshHeld(h);
    await h.page.evaluate(row.change);
    await until(h, ([key, want]) => JSON.stringify(settings[key]) === JSON.stringify(want), [row.key, row.want]);
    await settle(h);
    open();
    await h.page.evaluate(() => window.__refresh);
    assert.deepEqual(await h.page.evaluate((key) => settings[key], row.key), row.want, `${row.key}: the change made meanwhile`);
    assert.equal(await h.page.evaluate(row.shown), row.want, `${row.key}: shown`);
    // The next save of the whole record carries it.
    const saves = h.calls("save_settings").length;
    await h.page.evaluate(() => setSpeakerMode(settings.speaker_names));
    await h.waitForCall("save_settings", { count: saves + 1 });
    assert.equal(h.calls("save_settings").at(-1).args.settings[row.key], row.want, `${row.key}: saved`);
  }
});

pageTest("a Save pressed while the view is still loading: the form keeps what was saved, and the next Save sends it", async (h) => {
  // A reply held until the returned function is called.
  const hold = (name) => {
    let open;
    const held = new Promise((r) => { open = r; });
    h.replyOnce(name, (args) => held.then(() => (name === "get_settings" ? { value: structuredClone(h.fake.settings) } : { value: null,
      after: () => { h.fake.settings = structuredClone(args.settings); } })));
    return open;
  };
  const rows = [
    { name: "the preset", set: () => h.page.evaluate(() => { $("caption-length").value = "long"; $("caption-length").dispatchEvent(new Event("change")); }),
      shown: () => h.page.evaluate(() => [$("caption-length").value, $("custom-length").classList.contains("off")]), want: ["long", true],
      saved: (s) => s.caption_length, value: "long" },
    { name: "characters per line", set: () => h.page.fill("#max-line-chars", "50"),
      shown: () => h.page.inputValue("#max-line-chars"), want: "50", saved: (s) => s.captions.max_line_chars, value: 50 },
    { name: "raw timing", set: () => h.page.click("label:has(#raw-timing)"),
      shown: () => h.page.isChecked("#raw-timing"), want: true, saved: (s) => s.raw_timing, value: true },
  ];
  await eachRow(rows, async (row) => {
    h.fake.settings = settingsWith(h, { guide_seen: true, caption_length: "short", raw_timing: false });
    h.fake.settings.captions = { ...h.fake.settings.captions, max_line_chars: 32 };
    await openSettings(h, { settings: structuredClone(h.fake.settings) });
    h.reply("get_settings", () => ({ value: structuredClone(h.fake.settings) }));
    await h.page.click("#tab-captions");
    // The view's read is held; the user changes the field and saves meanwhile.
    const gets = h.calls("get_settings").length;
    const reading = hold("get_settings");
    await h.page.click("#tab-settings");
    await h.waitForCall("get_settings", { count: gets + 1 });
    await row.set();
    const saving = hold("save_settings");
    await save(h);
    // The read answers with the record as it was asked for, before the save is.
    const reads = h.calls("adobe_status").length;
    reading();
    await h.waitForCall("adobe_status", { count: reads + 1 });
    saving();
    assert.equal(await stateAfterSave(h, ""), "Saved.");
    assert.equal(row.saved(h.fake.settings), row.value, "stored");
    assert.deepEqual(await row.shown(), row.want, "shown");
    await save(h);
    assert.equal(row.saved(lastSave(h)), row.value, "the next Save");
  });
});

// The page shell: shared helpers, start-up order, header, toasts, menu,
// guide, drop zone, quit question, site links, and the start of the shared
// hostile-text table.
//
// Safety rules every page area keeps (and tests in its own file):
// 1. Outside text (native replies, file names, e-mails, error texts, speaker
//    names, cue text, typed input) enters markup only through esc() or
//    textContent, attribute values included.
// 2. No inline script or handler, no javascript: address, no eval, new
//    Function or string timers (the harness fails a test on a violation).
// 3. The page never navigates: links carry data-href, dragover and drop
//    defaults are cancelled, form submits are handled in script.
// 4. No storage and no network: everything goes through commands.
// 5. The text "cancelled" is never shown.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { fixtures, pageTest, SITE_ROOT } from "./harness/index.mjs";
import { openQuiet, settingsWith, settle, until } from "./harness/steps.mjs";

const MEDIA = ["mp4", "mov", "m4v", "m4a", "mp3", "wav", "aif", "aiff", "flac", "ogg", "oga", "aac"];
const QUIT_1 = "An upload is still in progress. Quit anyway? It continues when you open Orvek Lumetra again.";
const QUIT_3 = "3 uploads are still in progress. Quit anyway? They continue when you open Orvek Lumetra again.";

const names = (h) => h.calls().map((c) => c.name);

pageTest("fmt gives the clock text of a time", async (h) => {
  await openQuiet(h);
  const rows = [
    [0, "00:00.0"],
    [-5, "00:00.0"],
    [59.96, "00:59.9"],
    [83.46, "01:23.4"],
    [3600, "1:00:00.0"],
    [3723.95, "1:02:03.9"],
    [undefined, "00:00.0"],
    [NaN, "00:00.0"],
    [Infinity, "00:00.0"],
  ];
  const got = await h.page.evaluate((ts) => ts.map((t) => fmt(t)), rows.map(([t]) => t));
  assert.deepEqual(got, rows.map(([, text]) => text));
});

pageTest("esc replaces the five characters and nothing else", async (h) => {
  await openQuiet(h);
  const rows = [
    ["&", "&amp;"],
    ["<", "&lt;"],
    [">", "&gt;"],
    ['"', "&quot;"],
    ["'", "&#39;"],
    ["<a href='x'>&amp;</a>", "&lt;a href=&#39;x&#39;&gt;&amp;amp;&lt;/a&gt;"],
    ["ሰላም ለዓለም፣ ትግርኛ", "ሰላም ለዓለም፣ ትግርኛ"],
    ["Grüße · 字幕 — ok", "Grüße · 字幕 — ok"],
  ];
  const got = await h.page.evaluate((ss) => ss.map((s) => esc(s)), rows.map(([s]) => s));
  assert.deepEqual(got, rows.map(([, e]) => e));
});

pageTest("baseName takes the part after the last separator", async (h) => {
  await openQuiet(h);
  const rows = [
    ["C:\\Videos\\talk.mp4", "talk.mp4"],
    ["/home/user/Videos/ቃለ መጠይቅ.mov", "ቃለ መጠይቅ.mov"],
    ["/home/user/Videos/", ""],
    ["C:\\Videos\\", ""],
    ["talk.mp4", "talk.mp4"],
  ];
  const got = await h.page.evaluate((ps) => ps.map((p) => baseName(p)), rows.map(([p]) => p));
  assert.deepEqual(got, rows.map(([, b]) => b));
});

pageTest("errorText: a text, a message, an empty message, a number", async (h) => {
  await openQuiet(h);
  const got = await h.page.evaluate(() => [
    errorText("That file can't be read."),
    errorText(new Error("the disk is full")),
    errorText(new Error("")),
    errorText(42),
  ]);
  assert.deepEqual(got, ["That file can't be read.", "the disk is full", "Error", "42"]);
});

pageTest("start-up: app_info, get_settings, then jobs and fonts, then the sign-in or the guide", async (h) => {
  const rows = [
    { name: "cloud, no account", info: fixtures.appInfo(), mode: "cloud", then: "card" },
    { name: "cloud, stored key, no account", info: fixtures.appInfo({ has_api_key: true }), mode: "cloud", then: "card" },
    { name: "cloud, signed in", info: fixtures.signedInInfo(), mode: "cloud", then: "guide" },
    { name: "local", info: fixtures.appInfo(), mode: "local", then: "guide" },
    { name: "offline engine", info: fixtures.appInfo({ offline_engine: true }), mode: "local", then: "guide" },
  ];
  // Then the sign-in card, or the guide of a first start.
  const then = () => h.page.evaluate(() => [...(!$("signin").hidden ? ["card"] : []), ...($("guide").open ? ["guide"] : [])]);
  for (const row of rows) {
    h.fake.calls.length = 0;
    h.reply("app_info", { value: row.info });
    h.reply("list_models", { value: [] });
    h.reply("get_settings", { value: settingsWith(h, { mode: row.mode, guide_seen: false }) });
    await h.open();
    await until(h, () => !$("signin").hidden || $("guide").open, undefined, row.name);
    await h.waitForCall("list_fonts");
    await h.waitForCall("list_jobs");
    const calls = names(h);
    const models = row.info.offline_engine ? ["list_models"] : [];
    assert.deepEqual(calls.slice(0, 2 + models.length), ["app_info", "get_settings", ...models], row.name);
    const rest = calls.slice(2 + models.length);
    assert.deepEqual(rest.filter((n) => n !== "font_file").sort(), ["list_fonts", "list_jobs"], row.name);
    // The style's fonts load once the list is there.
    assert.ok(rest.indexOf("font_file") === -1 || rest.indexOf("font_file") > rest.indexOf("list_fonts"), row.name);
    assert.deepEqual(await then(), [row.then], row.name);
    assert.deepEqual(await h.page.evaluate(() => fontList.length > 0), true, "loadFonts keeps the list");
  }
});

pageTest("start-up: a failing refresh shows its text and starts nothing else", async (h) => {
  for (const failing of ["app_info", "get_settings"]) {
    h.fake.calls.length = 0;
    h.reply("app_info", failing === "app_info" ? { error: "The settings file could not be read." } : { value: fixtures.appInfo() });
    h.reply("get_settings", failing === "get_settings" ? { error: "The settings file could not be read." } : { value: h.native.settings });
    await h.open();
    await until(h, () => !document.getElementById("error").hidden, undefined, "the error alert");
    const state = await h.page.evaluate(() => ({
      text: document.getElementById("error").textContent,
      work: !document.getElementById("work").hidden,
      drop: !document.getElementById("drop").hidden,
    }));
    assert.deepEqual(state, { text: "The settings file could not be read.", work: true, drop: false }, failing);
    assert.deepEqual(names(h), failing === "app_info" ? ["app_info"] : ["app_info", "get_settings"], failing);
  }
});

pageTest("start-up: a failing font load shows its text; a failing job list is ignored", async (h) => {
  h.reply("list_fonts", { error: "The fonts folder is missing." });
  h.reply("list_jobs", { error: "The job list could not be read." });
  await openQuiet(h);
  await until(h, () => !document.getElementById("error").hidden, undefined, "the error alert");
  assert.equal(await h.page.evaluate(() => document.getElementById("error").textContent), "The fonts folder is missing.");
});

pageTest("header: the mode pill, the avatar and the account button's title", async (h) => {
  const model = { id: "quorel-small", label: "Orvek Quorel", file: "quorel.gguf", url: "", sha256: "", bytes: 0, installed: true, available: false };
  const pills = [
    { name: "cloud with a key", info: fixtures.appInfo({ has_api_key: true }), mode: "cloud", text: "Orvek AI cloud", cls: "badge ok", shown: false },
    { name: "cloud without", info: fixtures.appInfo(), mode: "cloud", text: "Not signed in", cls: "badge attn", shown: true },
    { name: "local, installed", info: fixtures.appInfo({ offline_engine: true }), mode: "local", models: [model], text: "Offline", cls: "badge ok", shown: true },
    { name: "local, not installed", info: fixtures.appInfo({ offline_engine: true }), mode: "local", models: [{ ...model, installed: false }], text: "Offline: model not installed", cls: "badge attn", shown: true },
  ];
  for (const row of pills) {
    h.reply("list_models", { value: row.models || [] });
    await openQuiet(h, { info: row.info, settings: settingsWith(h, { mode: row.mode, model: "quorel-small", guide_seen: true }) });
    const got = await h.page.evaluate(() => {
      const pill = document.getElementById("mode-pill");
      return { text: pill.textContent, cls: pill.className, shown: !pill.hidden, cards: !document.getElementById("mode-card").hidden };
    });
    assert.deepEqual(got, { text: row.text, cls: row.cls, shown: row.shown, cards: row.info.offline_engine }, row.name);
  }

  const avatars = [
    { name: "e-mail", info: fixtures.appInfo({ has_api_key: true, account: { id: "u1", email: "  abebe@example.com " } }), text: "a", icon: null, none: false, title: "Signed in as abebe@example.com" },
    { name: "Ethiopic e-mail", info: fixtures.appInfo({ has_api_key: true, account: { id: "u1", email: "ሰላም@example.com" } }), text: "ሰ", icon: null, none: false, title: "Signed in as ሰላም@example.com" },
    { name: "no e-mail", info: fixtures.appInfo({ has_api_key: true, account: { id: "u1", email: " " } }), text: "?", icon: null, none: false, title: "Using an API key" },
    { name: "a stored key", info: fixtures.appInfo({ has_api_key: true }), text: "", icon: "key", none: true, title: "Using an API key" },
    { name: "nothing", info: fixtures.appInfo(), text: "", icon: "user", none: true, title: "Not signed in" },
  ];
  for (const row of avatars) {
    await openQuiet(h, { info: row.info });
    const got = await h.page.evaluate((name) => {
      const a = document.getElementById("account-avatar");
      return {
        text: a.textContent,
        icon: name ? a.innerHTML === Object.assign(document.createElement("span"), { innerHTML: icon(name) }).innerHTML
                   : a.querySelector("svg") === null,
        none: a.classList.contains("none"),
        title: document.getElementById("account-btn").title,
      };
    }, row.icon);
    assert.deepEqual(got, { text: row.text, icon: true, none: row.none, title: row.title }, row.name);
  }

  await h.page.setViewportSize({ width: 640, height: 720 });
  const narrow = await h.page.evaluate(() => ({
    name: getComputedStyle(document.querySelector(".brand-name")).display,
    logo: document.getElementById("brand-logo").getBoundingClientRect().width,
  }));
  assert.deepEqual(narrow, { name: "none", logo: 28 });
});

pageTest("tabs: one view at a time, and the Settings view is filled on every visit", async (h) => {
  const stored = settingsWith(h, { guide_seen: true, share_usage: true });
  await openQuiet(h, { settings: stored });
  const gets = h.calls("get_settings").length;
  await h.page.click("#tab-settings");
  await h.waitForCall("get_settings", { count: gets + 1 });
  await until(h, () => document.getElementById("share-usage").checked, undefined, "the stored setting shown");
  await h.page.click("#tab-captions");
  // Changed on disk meanwhile: the next visit reads and shows it.
  h.reply("get_settings", { value: { ...stored, share_usage: false } });
  await h.page.click("#tab-settings");
  await h.waitForCall("get_settings", { count: gets + 2 });
  await until(h, () => !document.getElementById("share-usage").checked, undefined, "the stored setting shown");
  const got = await h.page.evaluate(() => ({
    captions: [document.getElementById("tab-captions").getAttribute("aria-pressed"), !document.getElementById("view-captions").hidden],
    settings: [document.getElementById("tab-settings").getAttribute("aria-pressed"), !document.getElementById("view-settings").hidden],
  }));
  assert.deepEqual(got, { captions: ["false", false], settings: ["true", true] });
  await settle(h);
  assert.equal(h.calls("get_settings").length, gets + 2, "one read per visit");
});

pageTest("toasts: three at most, focus-timed success, sticky errors, buttons", async (h) => {
  await openQuiet(h);
  const now = await h.page.evaluate(() => Date.now());
  await h.clock.pauseAt(now + 1000);

  // A fourth pushes out the oldest, an error included.
  await h.page.evaluate(() => {
    toast("first, an error", { error: true });
    toast("second");
    toast("third");
    toast("fourth");
  });
  const texts = () => h.page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent));
  assert.deepEqual(await texts(), ["second", "third", "fourth"]);
  await h.page.evaluate(() => document.getElementById("toasts").replaceChildren());

  // Without the focus a success stays; from the next focus 10 s more.
  await h.page.evaluate(() => {
    document.hasFocus = () => false;
    toast("Captions are ready.");
    toast("The export failed.", { error: true });
  });
  await h.clock.runFor(60000);
  assert.deepEqual(await texts(), ["Captions are ready.", "The export failed."]);
  await h.page.evaluate(() => {
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("blur"));
  });
  await h.clock.runFor(9900);
  assert.deepEqual(await texts(), ["Captions are ready.", "The export failed."]);
  await h.clock.runFor(200);
  assert.deepEqual(await texts(), ["The export failed."], "an error toast stays");
  await h.clock.runFor(600000);
  assert.deepEqual(await texts(), ["The export failed."]);

  // With the focus the 10 s start at once.
  await h.page.evaluate(() => {
    document.hasFocus = () => true;
    toast("Saved.");
  });
  await h.clock.runFor(10100);
  assert.deepEqual(await texts(), ["The export failed."]);

  // The action runs and then closes; dismiss only closes.
  await h.page.evaluate(() => {
    document.getElementById("toasts").replaceChildren();
    window.acted = 0;
    toast("Done.", { action: "Open", onAction: () => window.acted++ });
    toast("Other.");
  });
  const first = await h.page.evaluate(() => {
    const t = document.querySelector("#toasts .toast");
    return { role: t.getAttribute("role"), action: t.querySelector(".btn.primary").textContent, dismiss: t.querySelector("[aria-label=Dismiss]") !== null };
  });
  assert.deepEqual(first, { role: "status", action: "Open", dismiss: true });
  await h.page.click("#toasts .toast .btn.primary");
  assert.equal(await h.page.evaluate(() => window.acted), 1);
  assert.deepEqual(await texts(), ["Other."]);
  await h.page.click("#toasts .toast [aria-label=Dismiss]");
  assert.deepEqual(await texts(), []);
  assert.equal(await h.page.evaluate(() => (toast("x", { error: true }), document.querySelector("#toasts .toast").getAttribute("role"))), "alert");
  await h.clock.resume();
});

// A test anchor at a fixed place and a menu of three items.
function openTestMenu(h, style, checked = null) {
  return h.page.evaluate(
    ({ style, checked }) => {
      let a = document.getElementById("test-anchor");
      if (!a) {
        a = document.createElement("button");
        a.id = "test-anchor";
        a.textContent = "Menu";
        document.body.append(a);
      }
      a.setAttribute("style", `position: fixed; ${style}`);
      window.chosen = [];
      openMenu(a, () => {
        menuTitle("Pick one");
        for (const [i, label] of ["One", "Two", "Three"].entries()) {
          menuItem(esc(label), () => window.chosen.push(label), checked === null ? undefined : checked === i);
        }
        menuSep();
      });
    },
    { style, checked },
  );
}

const menuBox = (h) =>
  h.page.evaluate(() => {
    const m = document.getElementById("menu");
    const r = m.getBoundingClientRect();
    const a = document.getElementById("test-anchor").getBoundingClientRect();
    return {
      open: !m.hidden,
      right: document.documentElement.clientWidth - r.right,
      left: r.left,
      top: r.top,
      bottom: r.bottom,
      anchorTop: a.top,
      anchorBottom: a.bottom,
      focus: document.activeElement && document.activeElement.textContent,
    };
  });

pageTest("menu: placement, keys, closing, one at a time", async (h) => {
  await openQuiet(h);

  await openTestMenu(h, "right: 0; top: 100px;");
  let box = await menuBox(h);
  assert.equal(box.open, true);
  assert.equal(Math.round(box.right), 8, "ends 8 px before the right edge");
  assert.equal(Math.round(box.top - box.anchorBottom), 6, "below the anchor");
  assert.equal(box.focus, "One");

  await openTestMenu(h, "left: 40px; bottom: 0;");
  box = await menuBox(h);
  assert.equal(Math.round(box.anchorTop - box.bottom), 6, "above the anchor near the bottom");
  assert.equal(Math.round(box.left), 40);

  // The checked item takes the focus; arrows wrap at both ends.
  await openTestMenu(h, "left: 40px; top: 40px;", 2);
  assert.equal((await menuBox(h)).focus, "Three");
  const roles = await h.page.evaluate(() => [...document.querySelectorAll("#menu .mi")].map((b) => [b.getAttribute("role"), b.getAttribute("aria-checked")]));
  assert.deepEqual(roles, [["menuitemradio", "false"], ["menuitemradio", "false"], ["menuitemradio", "true"]]);
  await h.page.keyboard.press("ArrowDown");
  assert.equal((await menuBox(h)).focus, "One");
  await h.page.keyboard.press("ArrowUp");
  assert.equal((await menuBox(h)).focus, "Three");
  await h.page.keyboard.press("ArrowUp");
  assert.equal((await menuBox(h)).focus, "Two");

  // Choosing closes, then runs the action.
  await h.page.keyboard.press("Enter");
  assert.deepEqual(await h.page.evaluate(() => [window.chosen, document.getElementById("menu").hidden]), [["Two"], true]);

  // Escape gives the focus back to the anchor.
  await openTestMenu(h, "left: 40px; top: 40px;");
  await h.page.keyboard.press("Escape");
  box = await menuBox(h);
  assert.deepEqual([box.open, box.focus], [false, "Menu"]);

  // Tab closes and the focus moves on.
  await openTestMenu(h, "left: 40px; top: 40px;");
  await h.page.keyboard.press("Tab");
  box = await menuBox(h);
  assert.equal(box.open, false);
  assert.ok(!["One", "Two", "Three"].includes(box.focus));

  // A press outside, or a scroll, closes it.
  await openTestMenu(h, "left: 40px; top: 40px;");
  await h.page.mouse.click(700, 400);
  assert.equal((await menuBox(h)).open, false);
  await openTestMenu(h, "left: 40px; top: 40px;");
  await h.page.evaluate(() => document.dispatchEvent(new Event("scroll")));
  assert.equal((await menuBox(h)).open, false);

  // One at a time: a second open leaves one menu with the second's items,
  // and the first's key handler is gone.
  await openTestMenu(h, "left: 40px; top: 40px;");
  await h.page.evaluate(() =>
    openMenu(document.getElementById("drop"), () => {
      menuItem("Only", () => {});
    }),
  );
  assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll("#menu .mi")].map((b) => b.textContent)), ["Only"]);
  await h.page.keyboard.press("Escape");
  assert.equal(await h.page.evaluate(() => document.activeElement.id), "drop");
});

pageTest("guide: opens once, Escape counts as seen, a failed save is ignored", async (h) => {
  const settings = settingsWith(h, { mode: "local", guide_seen: false });
  h.reply("get_settings", { value: settings });
  h.reply("save_settings", { error: "The settings could not be saved." });
  await h.open();
  await until(h, () => document.getElementById("guide").open, undefined, "the guide");
  await h.shot("guide");
  await h.page.keyboard.press("Escape");
  const [save] = await h.waitForCall("save_settings");
  assert.deepEqual(save.args, { settings: { ...settings, guide_seen: true } });
  const after = await h.page.evaluate(() => {
    maybeGuide();
    return { open: document.getElementById("guide").open, error: document.getElementById("error").hidden, toasts: document.getElementById("toasts").children.length };
  });
  assert.deepEqual(after, { open: false, error: true, toasts: 0 });

  // The footer's Guide link opens it by hand; Start closes it and saves nothing more.
  await h.page.click("#foot .guide-open");
  assert.equal(await h.page.evaluate(() => document.getElementById("guide").open), true);
  await h.page.click("#guide-close");
  assert.equal(await h.page.evaluate(() => document.getElementById("guide").open), false);
  assert.equal(h.calls("save_settings").length, 1);
});

pageTest("drop zone: the picker, clicks and keys, drags and drops", async (h) => {
  await openQuiet(h);
  // The files started since call `from`.
  const startedSince = (from) => h.calls("transcribe").slice(from).map((c) => c.args);
  const picks = [
    { reply: { value: "/home/user/Videos/talk.mp4" }, started: "/home/user/Videos/talk.mp4" },
    { reply: { value: { path: "/home/user/Videos/ቃለ.mov" } }, started: "/home/user/Videos/ቃለ.mov" },
    { reply: { value: null }, started: null },
  ];
  for (const row of picks) {
    h.replyOnce("dialog.open", row.reply);
    const starts = h.calls("transcribe").length;
    const before = h.calls("dialog.open").length;
    await h.page.evaluate(() => pickMedia());
    const call = h.calls("dialog.open")[before];
    assert.deepEqual(call.args, { filters: [{ name: "Audio or video", extensions: MEDIA }] });
    if (row.started) await h.waitForCall("transcribe", { count: starts + 1 });
    await settle(h);
    assert.deepEqual(startedSince(starts), row.started ? [{ path: row.started, fresh: false }] : []);
  }

  // The picks above started transcriptions: back to the zone.
  await h.waitForCall("set_viewing", { count: 2 });
  await h.page.evaluate(() => home());

  // Click on the zone, Enter and Space on the zone: one dialog each; the
  // switch and the guide link open none.
  const ways = [
    ["zone click", () => h.page.mouse.click(520, 110)],
    ["button", () => h.page.click("#pick")],
    ["Enter", () => h.page.focus("#drop").then(() => h.page.keyboard.press("Enter"))],
    ["Space", () => h.page.focus("#drop").then(() => h.page.keyboard.press(" "))],
  ];
  for (const [name, act] of ways) {
    const before = h.calls("dialog.open").length;
    await act();
    await h.waitForCall("dialog.open", { count: before + 1 });
    assert.equal(h.calls("dialog.open").length, before + 1, name);
  }
  const before = h.calls("dialog.open").length;
  await h.page.click("#opt-speakers", { force: true });
  await h.page.click("#drop .guide-open");
  assert.equal(await h.page.evaluate(() => document.getElementById("guide").open), true);
  await h.page.keyboard.press("Escape");
  assert.equal(h.calls("dialog.open").length, before, "the switch and the guide link open no picker");

  // Drags: over while entering or over, gone on leave and drop.
  const over = () => h.page.evaluate(() => document.getElementById("drop").classList.contains("over"));
  const starts = h.calls("transcribe").length;
  await h.drop("enter", ["/a.mp4"]);
  assert.equal(await over(), true);
  await h.drop("leave");
  assert.equal(await over(), false);
  await h.drop("over", ["/a.mp4"]);
  assert.equal(await over(), true);
  await h.drop("drop", ["/home/user/first.mp4", "/home/user/second.mp4"]);
  assert.equal(await over(), false);
  await h.waitForCall("transcribe", { count: starts + 1 });
  await settle(h);
  assert.deepEqual(startedSince(starts), [{ path: "/home/user/first.mp4", fresh: false }]);

  // While Settings is shown a drop only removes the highlight.
  await h.page.click("#tab-settings");
  await h.drop("over", ["/a.mp4"]);
  await h.drop("drop", ["/home/user/third.mp4"]);
  assert.equal(await over(), false);
  await h.drop("drop", []);
  await settle(h);
  assert.equal(startedSince(starts).length, 1);
});

pageTest("quit question: texts, no, yes after the flush, events while it waits", async (h) => {
  await openQuiet(h);
  // The close guard's event ("confirm-close") calls this; it settles when
  // the dialogue has ended.
  const askToQuit = (n) => h.page.evaluate((count) => confirmClose(count), n);

  // No: nothing changes, and a later close asks again.
  for (const [n, text] of [[1, QUIT_1], [3, QUIT_3]]) {
    const before = h.calls("dialog.confirm").length;
    h.replyOnce("dialog.confirm", { value: false });
    await askToQuit(n);
    const call = h.calls("dialog.confirm")[before];
    assert.equal(call.args.message, text);
  }
  assert.equal(h.calls("quit_app").length, 0);

  // A question that fails or rejects is no.
  h.replyOnce("dialog.confirm", { error: "operation dialog.confirm is not allowed" });
  await askToQuit(1);
  await h.page.evaluate(() => {
    window.realConfirm = window.confirm;
    window.confirm = () => Promise.reject(new Error("no dialog"));
  });
  await askToQuit(1);
  await h.page.evaluate(() => (window.confirm = window.realConfirm));
  assert.equal(h.calls("quit_app").length, 0);
  assert.equal(await h.page.evaluate(() => document.getElementById("drop").hidden), false);

  // Yes: a job-update is still drawn while the question waits; quit_app
  // comes only after the flush has settled, here a style save held until
  // let through (its timer held by the page clock).
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
  let answer;
  const asked = new Promise((r) => (answer = r));
  h.replyOnce("dialog.confirm", async () => {
    await asked;
    return { value: true };
  });
  let release;
  const held = new Promise((r) => (release = r));
  h.reply("save_style", () => held.then(() => ({ value: null })));
  await h.page.evaluate(() => styleChanged({ size_pct: 7 }));
  let released = false;
  let quitAfterFlush = null;
  h.reply("quit_app", () => {
    quitAfterFlush = released;
    return { value: null };
  });
  const quitting = askToQuit(1);
  await h.waitForCall("dialog.confirm", { count: 4 });
  await h.event("job-update", fixtures.entry({ state: "running", phase: "uploading", started: false, progress: 0.2 }));
  assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll("#job-list .job-row")].map((r) => r.textContent.includes("interview.mp4"))),
    [true], "the job drawn");
  assert.equal(h.calls("save_style").length, 0, "no flush before the answer");
  answer();
  const [save] = await h.waitForCall("save_style");
  assert.equal(save.args.style.size_pct, 7, "the flush sent the pending style");
  await settle(h);
  assert.equal(h.calls("quit_app").length, 0, "quit_app waits for the flush");
  released = true;
  release();
  await quitting;
  assert.equal(h.calls("quit_app").length, 1);
  assert.equal(quitAfterFlush, true, "quit_app waits for the flush");
});

pageTest("flushEdits is awaited on a close and settles with a failing part", async (h) => {
  const done = fixtures.done();
  h.fake.jobs.push(fixtures.entry());
  h.fake.results.set(done.id, done);
  await openQuiet(h);
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, (id) => current.jobId === id && current.cues.length > 0, done.id);
  // A caption edit whose save is held, and a style change whose save is
  // refused; both timers held by the page clock, so the close sends both.
  await h.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000);
  let releaseSave;
  const held = new Promise((r) => (releaseSave = r));
  h.reply("save_job_edits", () => held.then(() => ({ value: null })));
  h.reply("save_style", { error: "The style could not be saved: disk full." });
  await h.page.evaluate(() => {
    current.cues[0] = { ...current.cues[0], lines: ["edited"] };
    cuesEdited();
    styleChanged({ size_pct: 7 });
  });
  let settled = false;
  const closing = h.close().then((n) => ((settled = true), n));
  await h.waitForCall("save_job_edits");
  await h.waitForCall("save_style");
  await settle(h);
  assert.equal(settled, false, "the close waits for the pending saves");
  releaseSave();
  assert.equal(await closing, 1);
  assert.deepEqual(h.calls("save_job_edits").map((c) => c.args.cues[0].lines[0]), ["edited"]);
});

pageTest("site links open through the opener and never navigate", async (h) => {
  await openQuiet(h);
  const foot = await h.page.evaluate(() => {
    const link = document.getElementById("site-link");
    return { text: link.textContent, shown: !link.hidden };
  });
  assert.deepEqual(foot, { text: new URL(SITE_ROOT).hostname, shown: true });
  const address = h.page.url();
  await h.page.click("#site-link");
  await h.page.evaluate(() => show(document.getElementById("signin")));
  h.replyOnce("opener.open_url", { error: "opening this address is not allowed" });
  await h.page.click("#signin [data-href='/terms']");
  await h.page.click("#signin [data-href='/privacy']");
  await h.waitForCall("opener.open_url", { count: 3 });
  assert.deepEqual(h.calls("opener.open_url").map((c) => c.args.url), [SITE_ROOT, `${SITE_ROOT}/terms`, `${SITE_ROOT}/privacy`]);
  assert.equal(h.page.url(), address);

  // With an empty root the links, the legal line and the footer's site item are hidden.
  const index = readFileSync(join(process.env.ORVEK_BUILD_DIR, "page", "files", "index.html"), "utf8");
  const empty = index.replace(/(<meta name="orvek-site" content=")[^"]*(">)/, "$1$2");
  assert.notEqual(empty.indexOf('content="">'), -1);
  await h.open({ files: { "/index.html": empty } });
  await h.waitForCall("list_fonts", { count: 2 });
  const hidden = await h.page.evaluate(() => [...document.querySelectorAll("[data-href], .site-item, .legal")].map((el) => el.hidden));
  assert.deepEqual(hidden, [true, true, true, true, true]);
});

pageTest("hostile text shows literally in the alert, toasts, menu and titles", async (h) => {
  const texts = ["<img src=x onerror=window.pwned=1>", "\"'><b>x</b>", "&amp;", "ሰላም <ዓለም>"];
  for (const text of texts) {
    await openQuiet(h, { info: fixtures.appInfo({ has_api_key: true, account: { id: "u1", email: text } }) });
    const got = await h.page.evaluate((t) => {
      const staticB = document.querySelectorAll("b").length;
      alertError(t);
      toast(t, { action: t, onAction: () => {} });
      toast(baseName("/home/user/" + t), { error: true });
      openMenu(document.getElementById("account-btn"), () => {
        menuTitle(t);
        menuItem(esc(baseName("C:\\Videos\\" + t)), () => {}, true);
      });
      const toasts = [...document.querySelectorAll("#toasts .toast")];
      return {
        alert: document.getElementById("error").textContent,
        toast: toasts[0].querySelector(".msg").textContent,
        action: toasts[0].querySelector(".btn.primary").textContent,
        file: toasts[1].querySelector(".msg").textContent,
        menu: [...document.querySelectorAll("#menu > *")].map((el) => el.textContent),
        title: document.getElementById("account-btn").title,
        injected: document.querySelectorAll("img").length + document.querySelectorAll("b").length - staticB,
        pwned: window.pwned === 1,
      };
    }, text);
    const base = (t) => t.slice(Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\")) + 1);
    assert.deepEqual(got, {
      alert: text,
      toast: text,
      action: text,
      file: base("/home/user/" + text),
      menu: [text, base("C:\\Videos\\" + text)],
      title: `Signed in as ${text.trim()}`,
      injected: 0,
      pwned: false,
    }, text);
  }
});

pageTest("the header is opaque: nothing scrolled under it shows through, in light and dark", async (h) => {
  const done = fixtures.done();
  h.fake.jobs.push(fixtures.entry({ id: done.id, path: done.path }));
  h.fake.results.set(done.id, done);
  await openQuiet(h);
  await h.page.evaluate((id) => openJob(id), done.id);
  await until(h, () => !$("result").hidden && current.cues.length > 0);
  await h.page.emulateMedia({ reducedMotion: "reduce" });
  await h.page.mouse.move(0, 400);
  // Low enough that the page scrolls the toolbar up to the header.
  await h.page.setViewportSize({ width: 1040, height: 420 });
  try {
    await headerOpaque(h);
    await h.page.evaluate(() => { for (const el of $("bar").children) el.style.visibility = ""; });
    for (const [width, height] of [[1040, 720], [720, 520]]) {
      await h.page.setViewportSize({ width, height });
      await h.page.evaluate(() => window.scrollTo({ top: window.scrollY + $("export-video").getBoundingClientRect().top - 20, behavior: "instant" }));
      await h.shot(`header-over-toolbar-${width}`);
    }
  } finally {
    await h.page.setViewportSize({ width: 1040, height: 720 });
    await h.page.emulateMedia({ colorScheme: "light" });
  }
});

async function headerOpaque(h) {
  // The blue Export video button scrolled to the middle of the header, whose
  // own items are made invisible: what is left there is the header itself.
  const clip = await h.page.evaluate(() => {
    const bar = $("bar");
    for (const el of bar.children) el.style.visibility = "hidden";
    const b = $("export-video").getBoundingClientRect();
    window.scrollTo({ top: window.scrollY + b.top + b.height / 2 - bar.offsetHeight / 2, behavior: "instant" });
    const r = $("export-video").getBoundingClientRect();
    const top = Math.max(0, Math.ceil(r.top));
    return { x: Math.ceil(r.left), y: top, width: Math.floor(r.width), height: Math.min(Math.floor(r.bottom), bar.offsetHeight - 1) - top };
  });
  assert.ok(clip.width > 20 && clip.height > 10, JSON.stringify(clip));
  const showing = [];
  for (const colorScheme of ["light", "dark"]) {
    await h.page.emulateMedia({ colorScheme });
    await h.page.evaluate(() => new Promise((r) => afterNextRendering(r)));
    const png = (await h.page.screenshot({ clip })).toString("base64");
    // Pixels of the shot that are not the page's background colour.
    const off = await h.page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(image.width, image.height);
      const g = canvas.getContext("2d");
      g.drawImage(image, 0, 0);
      const px = g.getImageData(0, 0, image.width, image.height).data;
      const bg = getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number);
      let n = 0;
      for (let i = 0; i < px.length; i += 4) {
        if ([0, 1, 2].some((k) => Math.abs(px[i + k] - bg[k]) > 3)) n++;
      }
      return { n, of: px.length / 4 };
    }, png);
    if (off.n) showing.push(`${colorScheme}: ${off.n} of ${off.of} pixels`);
  }
  assert.deepEqual(showing, []);
}

pageTest("screenshots of the shell", async (h) => {
  await openQuiet(h, { info: fixtures.appInfo() });
  // No transition caught half-way when the scheme flips.
  await h.page.emulateMedia({ reducedMotion: "reduce" });
  await h.page.mouse.move(0, 700);
  for (const width of [640, 480]) {
    await h.page.setViewportSize({ width, height: 720 });
    await h.shot(`home-${width}`);
  }
  await h.page.setViewportSize({ width: 1040, height: 720 });
  await h.page.evaluate(() =>
    openMenu(document.getElementById("account-btn"), () => {
      menuTitle("abebe@example.com");
      menuItem(icon("wallet") + "<span>Wallet and usage</span>", () => {});
      menuItem(icon("info") + "<span>How it works</span>", () => {});
      menuSep();
      menuItem(icon("logOut") + "<span>Sign out</span>", () => {});
    }),
  );
  await h.shot("menu");
  await h.page.evaluate(() => {
    closeMenu();
    toast("Captions are ready for interview.mp4.", { action: "Open", onAction: () => {} });
    toast("Saved to Downloads.");
    toast("The export failed: the disk is full.", { error: true });
  });
  await h.shot("toasts");
});

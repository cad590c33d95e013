// Sign-in and account on the page: the card and its steps, the Google,
// e-mail code and API key flows, the account menu, the account card with its
// key box and sign-out.

import assert from "node:assert/strict";

import { fixtures, pageTest } from "./harness/index.mjs";
import { eachRow, settle } from "./harness/steps.mjs";

const BUSY_SET = ["signin-google", "signin-email-start", "signin-key-start", "signin-email-btn",
  "signin-code-btn", "signin-key-btn", "settings-signin"];
const STEP_BLOCKS = { choose: "signin-choose", email: "signin-email-form", code: "signin-code-form",
  key: "signin-key-form" };
const SIGN_OUT_QUESTION = "Sign out of Orvek Lumetra on this computer? You can sign in again at any time.";
const HOSTILE_EMAIL = `<img src=x onerror="window.__owned=1">'"&@example.com`;

const account = (email = "abebe@example.com") => ({ id: "user_1", email });
const keyInfo = () => fixtures.appInfo({ has_api_key: true });

// Opens the page with these app_info replies (the last one repeats) and the
// settings over the native defaults.
async function openWith(h, { infos = [fixtures.appInfo()], settings = {} } = {}) {
  const all = { ...h.native.settings, mode: "cloud", guide_seen: true, ...settings };
  h.reply("get_settings", { value: all });
  h.reply("save_settings", { value: null });
  for (const info of infos.slice(0, -1)) h.replyOnce("app_info", { value: info });
  h.reply("app_info", { value: infos[infos.length - 1] });
  await h.open();
  await h.waitForCall("get_settings");
  await h.page.waitForFunction(() => document.getElementById("mode-pill").textContent !== "…");
}

// Opens signed out in cloud mode: the card is up.
async function openCard(h, opts) {
  await openWith(h, opts);
  await h.page.waitForSelector("#signin:not([hidden])");
}

// The later app_info replies, after the start-up one.
function thenInfo(h, ...infos) {
  for (const info of infos.slice(0, -1)) h.replyOnce("app_info", { value: info });
  h.reply("app_info", { value: infos[infos.length - 1] });
}

function cardState(h) {
  return h.page.evaluate(([blocks, busy]) => {
    const $ = (id) => document.getElementById(id);
    const shown = Object.entries(blocks).filter(([, id]) => !$(id).hidden).map(([step]) => step);
    return {
      card: !$("signin").hidden,
      steps: shown,
      state: $("signin-state").textContent,
      cancel: !$("signin-cancel").hidden,
      disabled: busy.filter((id) => $(id).disabled === true || $(id).getAttribute("aria-disabled") === "true"),
      body: document.body.classList.contains("signing-in"),
    };
  }, [STEP_BLOCKS, BUSY_SET]);
}

const value = (h, id) => h.page.evaluate((i) => document.getElementById(i).value, id);
const text = (h, id) => h.page.evaluate((i) => document.getElementById(i).textContent, id);
const toasts = (h) => h.page.evaluate(() => [...document.querySelectorAll("#toasts .msg")].map((m) => m.textContent));
const guideOpen = (h) => h.page.evaluate(() => document.getElementById("guide").open);
const waitState = (h, want) =>
  h.page.waitForFunction((w) => document.getElementById("signin-state").textContent === w, want);
const waitIdle = (h) =>
  h.page.waitForFunction(() => !document.getElementById("signin-google").disabled);

// Every call after the start-up's.
function callsSince(h, mark) {
  return h.calls().slice(mark).map((c) => c.name);
}

async function toEmailStep(h, email = "abebe@example.com") {
  await h.page.click("#signin-email-start");
  await h.page.fill("#signin-email", email);
}

async function toCodeStep(h, email = "abebe@example.com") {
  await toEmailStep(h, email);
  await h.page.click("#signin-email-btn");
  await h.page.waitForSelector("#signin-code-form:not([hidden])");
  await waitIdle(h);
}

pageTest("until the start-up knows whether someone is signed in, neither screen is offered; a file dropped meanwhile waits", async (h) => {
  const rows = [
    { name: "first start without a key", info: fixtures.appInfo(), card: true, transcribed: 0 },
    { name: "signed in", info: fixtures.signedInInfo(), card: false, transcribed: 1 },
  ];
  const offered = () => h.page.evaluate(() => {
    const on = (id) => { const el = document.getElementById(id); return !el.hidden && el.getClientRects().length > 0; };
    const drop = document.getElementById("drop");
    drop.focus();
    return { drop: on("drop"), pick: on("pick"), list: on("jobs"), card: on("signin"), pill: on("jobs-pill"),
      account: on("account-btn"), focus: document.activeElement === drop };
  });
  await eachRow(rows, async (row) => {
    let answer;
    const held = new Promise((r) => { answer = r; });
    h.reply("get_settings", { value: { ...h.native.settings, mode: "cloud", guide_seen: true } });
    h.reply("app_info", { value: row.info });
    // The start-up's app_info, the reply that tells who is signed in, waits.
    h.replyOnce("app_info", () => held.then(() => ({ value: row.info })));
    const infos = h.calls("app_info").length;
    const starts = h.calls("transcribe").length;
    await h.open();
    await h.waitForCall("app_info", { count: infos + 1 });
    // A job the native side resumed reports meanwhile, and a file is dropped.
    await h.event("job-update", fixtures.entry({ id: "job_resumed", state: "running", progress: 0.2, phase: "uploading", started: false }));
    await h.drop("drop", ["/home/user/Videos/talk.mp4"]);
    await settle(h);
    assert.deepEqual(await offered(), { drop: false, pick: false, list: false, card: false, pill: false, account: false, focus: false }, "while it waits");
    assert.equal(h.calls("transcribe").length, starts, "the dropped file waits");
    if (!row.transcribed) await h.shot("starting");
    answer();
    await h.page.waitForFunction(() => document.getElementById("mode-pill").textContent !== "…");
    await settle(h);
    if (row.transcribed) await h.waitForCall("transcribe", { count: starts + 1 });
    assert.equal(h.calls("transcribe").length, starts + row.transcribed, "then the drop starts only with credentials");
    const now = await offered();
    assert.equal(now.card, row.card, "the sign-in card");
    assert.deepEqual([now.account, now.pill], [!row.card, !row.card], "the account button and the jobs pill");
    if (row.transcribed) assert.equal(h.calls("transcribe").at(-1).args.path, "/home/user/Videos/talk.mp4");
  });
});

pageTest("the card: header items hidden while it shows; hiding it brings back the drop zone and the list", async (h) => {
  // A finished job not yet opened: the list has it and the jobs pill counts it.
  h.fake.jobs.push(fixtures.entry());
  await openCard(h, { infos: [keyInfo()] });
  await h.waitForCall("list_jobs");
  await h.page.waitForFunction(() => document.getElementById("jobs-pill").textContent === "1 ready");
  const displayed = () =>
    h.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const on = (id) => getComputedStyle($(id)).display !== "none";
      return { mode: on("mode-pill"), account: on("account-btn"), jobs: on("jobs-pill"), drop: on("drop"),
        work: on("work"), list: on("jobs"), body: document.body.classList.contains("signing-in") };
    });
  // The key-state pill is hidden for a stored key; show it to see the card hide it.
  await h.page.evaluate(() => { document.getElementById("mode-pill").hidden = false; });
  assert.deepEqual(await displayed(),
    { mode: false, account: false, jobs: false, drop: false, work: false, list: false, body: true });
  await h.page.click("#signin-key-start"); // "Use it": the stored key
  const after = await displayed();
  assert.deepEqual(after, { mode: true, account: true, jobs: true, drop: true, work: false, list: true, body: false });
  assert.equal(await h.page.evaluate(() => document.querySelectorAll("#job-list .job-row").length), 1, "the list drawn");
});

pageTest("each step shows alone and focuses its field 30 ms later", async (h) => {
  await openCard(h);
  const paths = [
    { go: ["#signin-email-start"], step: "email", field: "signin-email" },
    { go: ["#signin-key-start"], step: "key", field: "signin-key-input" },
  ];
  for (const { go, step, field } of paths) {
    await h.page.evaluate(() => document.activeElement.blur());
    const now = await h.page.evaluate(() => Date.now());
    await h.clock.pauseAt(now + 1000);
    for (const sel of go) await h.page.click(sel);
    assert.deepEqual((await cardState(h)).steps, [step]);
    await h.clock.runFor(29);
    assert.notEqual(await h.page.evaluate(() => document.activeElement.id), field);
    await h.clock.runFor(1);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), field, step);
    await h.clock.resume();
    await h.page.click(`#${STEP_BLOCKS[step]} .signin-back`);
    assert.deepEqual((await cardState(h)).steps, ["choose"]);
  }
  // The code step, reached by a sent code.
  await toEmailStep(h);
  const now = await h.page.evaluate(() => Date.now());
  await h.clock.pauseAt(now + 1000);
  await h.page.click("#signin-email-btn");
  await h.page.waitForSelector("#signin-code-form:not([hidden])");
  assert.notEqual(await h.page.evaluate(() => document.activeElement.id), "signin-code");
  await h.clock.runFor(30);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), "signin-code");
  await h.clock.resume();
});

pageTest("Google: success with and without an e-mail, and a refusal at Google", async (h) => {
  const rows = [
    { reply: { value: account() }, toast: "Signed in as abebe@example.com. Drop a video or audio file to make captions." },
    { reply: { value: account("") }, toast: "Signed in as your Orvek AI account. Drop a video or audio file to make captions." },
    { reply: { error: "Sign-in was cancelled." }, state: "Sign-in was cancelled." },
  ];
  for (const row of rows) {
    await openCard(h);
    const afterInfo = row.toast ? fixtures.signedInInfo({ account: row.reply.value }) : fixtures.appInfo();
    thenInfo(h, afterInfo);
    h.reply("sign_in_google", row.reply);
    await h.page.click("#signin-google");
    if (row.toast) {
      await h.page.waitForSelector("#signin", { state: "hidden" });
      assert.deepEqual(await toasts(h), [row.toast]);
      const s = await cardState(h);
      assert.deepEqual(s, { card: false, steps: ["choose"], state: "", cancel: false, disabled: [], body: false });
      assert.equal(await guideOpen(h), false);
    } else {
      await waitState(h, row.state);
      await waitIdle(h);
      assert.deepEqual(await cardState(h),
        { card: true, steps: ["choose"], state: row.state, cancel: false, disabled: [], body: true });
      assert.deepEqual(await toasts(h), []);
    }
  }
});

pageTest("Google: Cancel is sent at once and the waiting sign-in's \"cancelled\" leaves the card idle", async (h) => {
  await openCard(h);
  let answer;
  let pendingAtCancel = null;
  h.reply("sign_in_google", () => new Promise((resolve) => { answer = resolve; }));
  h.reply("cancel_sign_in", () => {
    pendingAtCancel = answer !== undefined;
    answer({ error: "cancelled" });
    return { value: null };
  });
  await h.page.click("#signin-google");
  await h.waitForCall("sign_in_google");
  const waiting = await cardState(h);
  assert.equal(waiting.state, "Finish signing in with Google in your browser, then come back here.");
  assert.equal(waiting.cancel, true);
  assert.deepEqual(waiting.disabled, BUSY_SET);
  await h.page.click("#signin-cancel");
  await h.waitForCall("cancel_sign_in");
  assert.equal(pendingAtCancel, true);
  await waitIdle(h);
  assert.deepEqual(await cardState(h),
    { card: true, steps: ["choose"], state: "", cancel: false, disabled: [], body: true });
  assert.equal(await h.page.evaluate(() => document.body.textContent.includes("cancelled")), false);
});

pageTest("Google: while it waits, the key link and a second submit send nothing", async (h) => {
  await openCard(h);
  h.reply("sign_in_google", { none: true });
  await h.page.click("#signin-google");
  await h.waitForCall("sign_in_google");
  const mark = h.calls().length;
  await h.page.click("#signin-key-start", { force: true });
  assert.deepEqual((await cardState(h)).steps, ["choose"]);
  await h.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    $("signin-email").value = "abebe@example.com";
    $("signin-code").value = "123456";
    $("signin-key-input").value = "sk-1";
    for (const form of ["signin-email-form", "signin-code-form", "signin-key-form"]) $(form).requestSubmit();
    // The handler's own guard, not just the disabled button.
    $("signin-google").disabled = false;
    $("signin-google").click();
  });
  await h.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(callsSince(h, mark), []);
  assert.equal(h.calls("sign_in_google").length, 1);
  assert.equal((await cardState(h)).state, "Finish signing in with Google in your browser, then come back here.");
});

pageTest("E-mail: the address is sent and repeated trimmed; the code goes as typed, at most 10 characters", async (h) => {
  await openCard(h);
  h.reply("send_sign_in_code", { value: null });
  await toCodeStep(h, "  abebe@example.com  ");
  assert.deepEqual(h.calls("send_sign_in_code").map((c) => c.args), [{ email: "abebe@example.com" }]);
  assert.equal((await cardState(h)).state, "We emailed a 6-digit code to abebe@example.com. It works for 30 minutes.");
  assert.equal(await h.page.getAttribute("#signin-code", "maxlength"), "10");
  await h.page.locator("#signin-code").pressSequentially("123 456 7890");
  assert.equal(await value(h, "signin-code"), "123 456 78");
  await h.page.fill("#signin-code", "");
  await h.page.locator("#signin-code").pressSequentially("123 456");
  thenInfo(h, fixtures.signedInInfo());
  h.reply("verify_sign_in_code", { value: account() });
  await h.page.click("#signin-code-btn");
  await h.page.waitForSelector("#signin", { state: "hidden" });
  assert.deepEqual(h.calls("verify_sign_in_code").map((c) => c.args), [{ email: "abebe@example.com", code: "123 456" }]);
  assert.equal(await value(h, "signin-code"), "");
  assert.deepEqual(await toasts(h), ["Signed in as abebe@example.com. Drop a video or audio file to make captions."]);
});

pageTest("E-mail: \"Use another email\" keeps the address and empties the code and the line", async (h) => {
  await openCard(h);
  h.reply("send_sign_in_code", { value: null });
  await toCodeStep(h);
  await h.page.fill("#signin-code", "123456");
  await h.page.click("#signin-code-back");
  const s = await cardState(h);
  assert.deepEqual([s.steps, s.state], [["email"], ""]);
  assert.equal(await value(h, "signin-email"), "abebe@example.com");
  assert.equal(await value(h, "signin-code"), "");
});

pageTest("each failure on the card keeps the input and the step and enables every control", async (h) => {
  const rows = [
    { step: "email", command: "send_sign_in_code", error: "Too many tries. Wait a minute and try again.",
      go: (h) => toEmailStep(h), field: "signin-email", typed: "abebe@example.com", submit: "#signin-email-btn" },
    { step: "code", command: "verify_sign_in_code", error: "That code is wrong or has expired. Ask for a new one.",
      go: async (h) => { h.replyOnce("send_sign_in_code", { value: null }); await toCodeStep(h); },
      field: "signin-code", typed: "12 34 56", submit: "#signin-code-btn" },
    { step: "key", command: "set_api_key", error: "Couldn't access platform secure storage: locked",
      go: (h) => h.page.click("#signin-key-start"), field: "signin-key-input", typed: "sk-live-1",
      submit: "#signin-key-btn" },
    // The native side trims the key; only spaces is its empty key.
    { step: "key", command: "set_api_key", error: "the API key is empty",
      go: (h) => h.page.click("#signin-key-start"), field: "signin-key-input", typed: "   ",
      submit: "#signin-key-btn" },
  ];
  for (const row of rows) {
    await openCard(h);
    await row.go(h);
    await h.page.fill(`#${row.field}`, row.typed);
    h.reply(row.command, { error: row.error });
    const mark = h.calls(row.command).length;
    await h.page.click(row.submit);
    await waitState(h, row.error);
    await waitIdle(h);
    assert.equal(h.calls(row.command).length, mark + 1);
    assert.deepEqual(await cardState(h),
      { card: true, steps: [row.step], state: row.error, cancel: false, disabled: [], body: true }, row.error);
    assert.equal(await value(h, row.field), row.typed);
    if (row.command === "set_api_key") assert.deepEqual(h.calls("set_api_key").at(-1).args, { key: row.typed });
    assert.deepEqual(await toasts(h), []);
  }
});

pageTest("Key: with a key saved and no account, \"Use it\" leaves the card without a command; guide if unseen", async (h) => {
  for (const seen of [true, false]) {
    await openCard(h, { infos: [keyInfo()], settings: { guide_seen: seen } });
    assert.equal(await text(h, "signin-key-lead"), "An API key is saved on this computer.");
    assert.equal(await text(h, "signin-key-start"), "Use it");
    const mark = h.calls().length;
    await h.page.click("#signin-key-start");
    assert.equal((await cardState(h)).card, false);
    assert.equal(await guideOpen(h), !seen);
    assert.deepEqual(callsSince(h, mark), []);
  }
  // Without a stored key the line offers the key step.
  await openCard(h);
  assert.equal(await text(h, "signin-key-lead"), "Have an API key?");
  assert.equal(await text(h, "signin-key-start"), "Use it instead");
});

pageTest("a key on the card signs in: field emptied after success, toast, guide when unseen", async (h) => {
  await openCard(h, { settings: { guide_seen: false } });
  await h.page.click("#signin-key-start");
  await h.page.fill("#signin-key-input", " sk-live-1 ");
  thenInfo(h, keyInfo());
  let fieldAtCall = null;
  h.reply("set_api_key", async () => {
    fieldAtCall = await h.page.evaluate(() => document.getElementById("signin-key-input").value);
    return { value: null };
  });
  await h.page.click("#signin-key-btn");
  await h.page.waitForSelector("#signin", { state: "hidden" });
  assert.deepEqual(h.calls("set_api_key").map((c) => c.args), [{ key: " sk-live-1 " }]);
  assert.equal(fieldAtCall, " sk-live-1 ");
  assert.equal(await value(h, "signin-key-input"), "");
  assert.deepEqual(await toasts(h), ["API key saved in your keychain. Drop a video or audio file to make captions."]);
  assert.equal(await guideOpen(h), true);
  assert.deepEqual((await cardState(h)).steps, ["choose"]);
});

pageTest("a failing refresh after a successful sign-in shows its text in the status line", async (h) => {
  await openCard(h);
  h.reply("app_info", { error: "the settings could not be read" });
  h.reply("sign_in_google", { value: account() });
  await h.page.click("#signin-google");
  await waitState(h, "the settings could not be read");
  await waitIdle(h);
  const s = await cardState(h);
  assert.deepEqual([s.card, s.disabled, s.cancel], [true, [], false]);
  assert.deepEqual(await toasts(h), []);
});

async function menuOf(h) {
  await h.page.click("#account-btn");
  await h.page.waitForSelector("#menu:not([hidden])");
  return h.page.evaluate(() => ({
    expanded: document.getElementById("account-btn").getAttribute("aria-expanded"),
    avatar: document.querySelector("#menu .menu-head .avatar")?.textContent ?? null,
    head: [...document.querySelectorAll("#menu .menu-head-lines > *")].map((e) => e.textContent),
    items: [...document.querySelectorAll("#menu .mi")].map((e) => e.textContent),
  }));
}

pageTest("account menu: its items for an account, a stored key and neither", async (h) => {
  const siteItems = ["Wallet and usage", "API keys"];
  const rows = [
    { info: fixtures.signedInInfo(), avatar: "a", head: ["Signed in", "abebe@example.com"],
      items: [...siteItems, "Settings", "How it works", "Sign out"] },
    { info: fixtures.signedInInfo({ account: account("") }), avatar: "?", head: ["Signed in", "Orvek AI account"],
      items: [...siteItems, "Settings", "How it works", "Sign out"] },
    { info: keyInfo(), mode: "local", avatar: null, head: ["Orvek Lumetra", "Using an API key"],
      items: [...siteItems, "Settings", "How it works", "Sign out"] },
    { info: fixtures.appInfo(), mode: "local", avatar: null, head: ["Orvek Lumetra", "Not signed in"],
      items: ["Settings", "How it works", "Sign in"] },
  ];
  for (const row of rows) {
    await openWith(h, { infos: [row.info], settings: { mode: row.mode || "cloud" } });
    const menu = await menuOf(h);
    assert.deepEqual(menu, { expanded: "true", avatar: row.avatar, head: row.head, items: row.items });
  }
  // The site items open their paths; "Sign in" brings the card up at the choice.
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  await menuOf(h);
  await h.page.click("#menu .mi >> text=Wallet and usage");
  await menuOf(h);
  await h.page.click("#menu .mi >> text=API keys");
  // Until the build writes the site root into the page, the site items open nothing.
  const site = await h.page.evaluate(() => SITE);
  if (site) {
    const urls = (await h.waitForCall("opener.open_url", { count: 2 })).map((c) => c.args.url);
    assert.deepEqual(urls, [`${site}/usage`, `${site}/apikeys`]);
  } else {
    await h.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(h.calls("opener.open_url"), []);
  }
  await openWith(h, { settings: { mode: "local" } });
  await h.page.click("#tab-settings");
  await menuOf(h);
  await h.page.click("#menu .mi >> text=Sign in");
  const s = await cardState(h);
  assert.deepEqual([s.card, s.steps, s.body], [true, ["choose"], true]);
  assert.equal(await h.page.evaluate(() => document.getElementById("view-captions").hidden), false);
});

pageTest("account menu: aria-expanded goes back to false however the menu closes", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  const expanded = () => h.page.getAttribute("#account-btn", "aria-expanded");
  assert.equal(await expanded(), "false");
  const closers = [
    ["Escape", () => h.page.keyboard.press("Escape")],
    ["Tab", () => h.page.keyboard.press("Tab")],
    ["outside press", () => h.page.mouse.click(5, 700)],
    ["scroll", () => h.page.evaluate(() => document.dispatchEvent(new Event("scroll")))],
    ["an item", () => h.page.click("#menu .mi >> text=Settings")],
  ];
  for (const [name, close] of closers) {
    await menuOf(h);
    await close();
    await h.page.waitForSelector("#menu", { state: "hidden" });
    await h.page.waitForFunction(() => document.getElementById("account-btn").getAttribute("aria-expanded") === "false")
      .catch(() => assert.fail(name));
    assert.equal(await expanded(), "false", name);
  }
});

pageTest("account menu: \"Sign out\" asks the card's question; no changes nothing", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  h.reply("dialog.confirm", { value: false });
  await menuOf(h);
  const mark = h.calls().length;
  await h.page.click("#menu .mi >> text=Sign out");
  const asked = await h.waitForCall("dialog.confirm");
  assert.equal(asked[0].args.message, SIGN_OUT_QUESTION);
  await h.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(callsSince(h, mark), ["dialog.confirm"]);
  assert.equal(await text(h, "key-state"), "");
  assert.equal((await cardState(h)).card, false);
});

pageTest("account card: the line and the buttons for each state", async (h) => {
  await openWith(h, { settings: { mode: "local" } });
  const rows = [
    [fixtures.signedInInfo(), "Signed in as abebe@example.com.", false, true],
    [fixtures.signedInInfo({ account: account("") }), "Signed in as your Orvek AI account.", false, true],
    [keyInfo(), "Using a saved API key.", true, true],
    [fixtures.appInfo(), "Not signed in.", true, false],
  ];
  for (const [info, line, signin, signout] of rows) {
    const got = await h.page.evaluate((i) => {
      showAccount(i);
      const $ = (id) => document.getElementById(id);
      return [$("account-line").textContent, !$("settings-signin").hidden, !$("clear-key").hidden];
    }, info);
    assert.deepEqual(got, [line, signin, signout], line);
  }
});

pageTest("account card: saving a key closes the box with no toast and no guide", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()], settings: { guide_seen: false } });
  await h.page.evaluate(() => document.getElementById("guide").close());
  // A work screen in front stays there: only the card gives way to the drop zone.
  await h.page.evaluate(() => {
    document.getElementById("drop").hidden = true;
    document.getElementById("work").hidden = false;
  });
  await h.page.click("#tab-settings");
  await h.page.click("#api-key-box > summary");
  await h.page.fill("#api-key", "sk-live-2");
  thenInfo(h, keyInfo());
  h.reply("set_api_key", { value: null });
  await h.page.click("#save-key");
  await h.page.waitForFunction(() => document.getElementById("key-state").textContent === "Key saved in the keychain.");
  await h.page.waitForFunction(() => document.getElementById("account-line").textContent === "Using a saved API key.");
  assert.deepEqual(h.calls("set_api_key").map((c) => c.args), [{ key: "sk-live-2" }]);
  assert.equal(await value(h, "api-key"), "");
  assert.equal(await h.page.evaluate(() => document.getElementById("api-key-box").open), false);
  assert.deepEqual(await toasts(h), []);
  assert.equal(await guideOpen(h), false);
  assert.equal((await cardState(h)).card, false);
  assert.deepEqual(await h.page.evaluate(() => [document.getElementById("drop").hidden,
    document.getElementById("work").hidden]), [true, false]);

  // A failure keeps the key and shows the store's text.
  await h.page.click("#api-key-box > summary");
  await h.page.fill("#api-key", "   ");
  h.reply("set_api_key", { error: "the API key is empty" });
  await h.page.click("#save-key");
  await h.page.waitForFunction(() => document.getElementById("key-state").textContent === "the API key is empty");
  assert.equal(await value(h, "api-key"), "   ");
});

pageTest("account card: signing out shows its text, refreshes, and brings up the card behind the Settings view", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  await h.page.click("#tab-settings");
  await h.page.evaluate(() => showAccount(appInfo));
  h.reply("dialog.confirm", { value: true });
  thenInfo(h, fixtures.appInfo());
  h.reply("sign_out", { value: null });
  await h.page.click("#clear-key");
  await h.page.waitForSelector("#signin:not([hidden])", { state: "attached" });
  assert.equal(await text(h, "key-state"), "Signed out on this computer.");
  assert.equal(await text(h, "account-line"), "Not signed in.");
  assert.equal(await h.page.evaluate(() => document.getElementById("view-settings").hidden), false);
  assert.equal(await h.page.evaluate(() => document.getElementById("view-captions").hidden), true);
  assert.equal((await cardState(h)).body, true);
  // The refresh after the sign-out (the Settings visit may refresh too).
  const out = h.calls().findIndex((c) => c.name === "sign_out");
  assert.ok(h.calls().slice(out + 1).some((c) => c.name === "app_info"));
});

pageTest("account card: a failed refresh after a sign-out shows nothing more", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  await h.page.click("#tab-settings");
  await h.page.evaluate(() => showAccount(appInfo));
  h.reply("dialog.confirm", { value: true });
  h.reply("app_info", { error: "the settings could not be read" });
  h.reply("sign_out", { value: null });
  await h.page.click("#clear-key");
  await h.waitForCall("app_info", { count: 2 });
  await h.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await text(h, "key-state"), "Signed out on this computer.");
  assert.equal((await cardState(h)).card, false);
  assert.equal(await text(h, "account-line"), "Signed in as abebe@example.com.");
});

pageTest("a failed sign-out shows the store's text in key-state and changes nothing else", async (h) => {
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  await h.page.click("#tab-settings");
  await h.page.evaluate(() => showAccount(appInfo));
  h.reply("dialog.confirm", { value: true });
  const failure = "Couldn't access platform secure storage: the keyring is locked";
  h.reply("sign_out", { error: failure });
  await h.page.click("#clear-key");
  await h.page.waitForFunction((f) => document.getElementById("key-state").textContent === f, failure);
  const out = h.calls().findIndex((c) => c.name === "sign_out");
  assert.equal(h.calls().slice(out + 1).some((c) => c.name === "app_info"), false, "no refresh after a failed sign-out");
  assert.equal(await text(h, "account-line"), "Signed in as abebe@example.com.");
  assert.equal((await cardState(h)).card, false);
  assert.equal(await h.page.getAttribute("#account-btn", "title"), "Signed in as abebe@example.com");
});

pageTest("\"Sign in\" on the Settings view brings the Captions view forward with the focus on Google", async (h) => {
  await openWith(h, { settings: { mode: "local" } });
  await h.page.click("#tab-settings");
  await h.page.evaluate(() => showAccount(appInfo));
  const now = await h.page.evaluate(() => Date.now());
  await h.clock.pauseAt(now + 1000);
  await h.page.click("#settings-signin");
  const s = await cardState(h);
  assert.deepEqual([s.card, s.steps, s.body], [true, ["choose"], true]);
  assert.equal(await h.page.evaluate(() => document.getElementById("view-captions").hidden), false);
  await h.clock.runFor(30);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), "signin-google");
  await h.clock.resume();
});

pageTest("hostile e-mails stay text in the account line, menu head, toast and title", async (h) => {
  const hostile = fixtures.signedInInfo({ account: account(HOSTILE_EMAIL) });
  await openCard(h);
  thenInfo(h, hostile);
  h.reply("sign_in_google", { value: account(HOSTILE_EMAIL) });
  await h.page.click("#signin-google");
  await h.page.waitForSelector("#signin", { state: "hidden" });
  assert.deepEqual(await toasts(h), [`Signed in as ${HOSTILE_EMAIL}. Drop a video or audio file to make captions.`]);
  assert.equal(await h.page.getAttribute("#account-btn", "title"), `Signed in as ${HOSTILE_EMAIL}`);
  const menu = await menuOf(h);
  assert.deepEqual(menu.head, ["Signed in", HOSTILE_EMAIL]);
  assert.equal(menu.avatar, "<");
  await h.page.keyboard.press("Escape");
  await h.page.evaluate(() => showAccount(appInfo));
  assert.equal(await text(h, "account-line"), `Signed in as ${HOSTILE_EMAIL}.`);
  assert.equal(await h.page.evaluate(() => document.querySelectorAll("img").length), 0);
  assert.equal(await h.page.evaluate(() => window.__owned), undefined);
});

pageTest("screenshots: the four steps, a busy card, the account menu", async (h) => {
  await openCard(h);
  await h.shot("choose");
  await toEmailStep(h);
  await h.shot("email");
  h.reply("send_sign_in_code", { value: null });
  await h.page.click("#signin-email-btn");
  await h.page.waitForSelector("#signin-code-form:not([hidden])");
  await waitIdle(h);
  await h.page.fill("#signin-code", "123456");
  await h.shot("code");
  await h.page.click("#signin-code-back");
  await h.page.click("#signin-email-form .signin-back");
  await h.page.click("#signin-key-start");
  await h.page.fill("#signin-key-input", "sk-live-1");
  await h.shot("key");
  await h.page.click("#signin-key-form .signin-back");
  h.reply("sign_in_google", { none: true });
  await h.page.click("#signin-google");
  await h.waitForCall("sign_in_google");
  await h.shot("busy");
  await openWith(h, { infos: [fixtures.signedInInfo()] });
  await menuOf(h);
  await h.shot("account-menu");
  await h.page.keyboard.press("Escape");
  await h.page.click("#tab-settings");
  await h.page.evaluate(() => showAccount(appInfo));
  await h.page.click("#api-key-box > summary");
  await h.shot("account-card");
});

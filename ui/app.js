// The page's script: shared state and helpers, the header, the two views,
// links, the guide, the drop zone and the quit question, then one section
// per area of the page, and last the event listeners and the start-up.
// Safety rules for every section: outside text reaches markup only through
// esc() or textContent; no inline script, eval or string timers; the page
// never navigates (links carry data-href); no storage, no network besides
// orvek.invoke; the text "cancelled" is never shown.
"use strict";

// ---- Shared state -------------------------------------------------------

const MEDIA = ["mp4", "mov", "m4v", "m4a", "mp3", "wav", "aif", "aiff", "flac", "ogg", "oga", "aac"];

let settings = null;
let appInfo = {};
let current = {jobId: null, path: null, cues: [], words: [], speakers: [], lang: "am", source: "am", tracks: {}};
// Job id to its latest Entry, in the order the page first learned of each.
const jobs = new Map();
let downloading = false;

// The maker's web site root from the build ("" when none: links stay hidden).
const SITE = siteRoot();

// ---- Shared functions ---------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function show(el, on = true) {
  el.hidden = !on;
}

function fmt(t) {
  const ms = Math.max(0, Math.round(Number(t) * 1000));
  if (!Number.isFinite(ms)) return "00:00.0";
  const hours = Math.floor(ms / 3600000);
  const minutes = Math.floor(ms / 60000) % 60;
  const seconds = Math.floor(ms / 1000) % 60;
  const tenths = Math.floor(ms / 100) % 10;
  const two = (n) => String(n).padStart(2, "0");
  return (hours > 0 ? hours + ":" : "") + two(minutes) + ":" + two(seconds) + "." + tenths;
}

const ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;"};

function esc(s) {
  return String(s == null ? "" : s).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function baseName(path) {
  const p = String(path == null ? "" : path);
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string" && e.message !== "") return e.message;
  try {
    return String(e);
  } catch (_) {
    return Object.prototype.toString.call(e);
  }
}

function setAlert(el, iconName, message) {
  el.innerHTML = icon(iconName) + "<span class=\"alert-text\">" + esc(message) + "</span>";
  show(el);
}

function alertError(message) {
  setAlert($("error"), "alert", message);
  show($("work"));
  show($("drop"), false);
  show($("jobs"), false);
}

// Toasts: at most three, the oldest leaves first; a success closes itself
// 10 s after the window has (or next gains) the focus.
const toastClosers = new WeakMap();

function toast(message, {action, onAction, error = false} = {}) {
  const box = $("toasts");
  while (box.children.length >= 3) {
    const oldest = box.firstElementChild;
    (toastClosers.get(oldest) || (() => oldest.remove()))();
  }
  const el = document.createElement("div");
  el.className = error ? "toast error" : "toast";
  el.setAttribute("role", error ? "alert" : "status");
  el.innerHTML = icon(error ? "alert" : "check") + "<span class=\"msg\">" + esc(message) + "</span>" +
    (action ? "<button type=\"button\" class=\"btn primary sm toast-action\">" + esc(action) + "</button>" : "") +
    "<button type=\"button\" class=\"btn ghost sm icon-btn toast-x\" aria-label=\"Dismiss\">" + icon("x") + "</button>";
  let timer = 0;
  const arm = () => { timer = setTimeout(close, 10000); };
  function close() {
    clearTimeout(timer);
    window.removeEventListener("focus", arm);
    el.remove();
  }
  toastClosers.set(el, close);
  const actionBtn = el.querySelector(".toast-action");
  if (actionBtn) {
    actionBtn.addEventListener("click", () => {
      try {
        if (onAction) onAction();
      } finally {
        close();
      }
    });
  }
  el.querySelector(".toast-x").addEventListener("click", close);
  box.append(el);
  if (!error) {
    if (document.hasFocus()) arm();
    else window.addEventListener("focus", arm, {once: true});
  }
  return el;
}

// The one popup menu.
let menuOpen = null;

function openMenu(anchor, build) {
  closeMenu();
  const menu = $("menu");
  menu.replaceChildren();
  build(menu);
  show(menu);
  const r = anchor.getBoundingClientRect();
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const mw = menu.offsetWidth;
  const mh = menu.offsetHeight;
  menu.style.left = Math.max(8, Math.min(r.left, width - mw - 8)) + "px";
  menu.style.top = (r.bottom + 6 + mh <= height ? r.bottom + 6 : Math.max(8, r.top - mh - 6)) + "px";
  const items = () => Array.from(menu.querySelectorAll(".mi"));
  const first = menu.querySelector(".mi[aria-checked=\"true\"]") || items()[0];
  if (first) first.focus();
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
      anchor.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      e.stopPropagation();
      const list = items();
      if (!list.length) return;
      const at = list.indexOf(document.activeElement);
      const step = e.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
      list[next].focus();
    } else if (e.key === "Tab") {
      // Close and let the focus move on from the anchor.
      closeMenu();
      anchor.focus();
    }
  };
  const onPress = (e) => {
    if (!menu.contains(e.target)) closeMenu();
  };
  const onScroll = (e) => {
    if (!(e.target instanceof Node && menu.contains(e.target))) closeMenu();
  };
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("pointerdown", onPress, true);
  document.addEventListener("scroll", onScroll, true);
  menuOpen = {anchor, onKey, onPress, onScroll};
}

function closeMenu() {
  if (!menuOpen) return;
  document.removeEventListener("keydown", menuOpen.onKey, true);
  document.removeEventListener("pointerdown", menuOpen.onPress, true);
  document.removeEventListener("scroll", menuOpen.onScroll, true);
  menuOpen = null;
  show($("menu"), false);
}

function menuTitle(text) {
  const el = document.createElement("div");
  el.className = "menu-title";
  el.textContent = text;
  $("menu").append(el);
  return el;
}

// `html` is markup built from escaped parts; `checked` (true or false)
// makes the item a radio item with a tick.
function menuItem(html, action, checked) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "mi";
  if (checked === undefined) {
    b.setAttribute("role", "menuitem");
  } else {
    b.setAttribute("role", "menuitemradio");
    b.setAttribute("aria-checked", checked ? "true" : "false");
  }
  b.innerHTML = html + (checked ? icon("check", "tick") : "");
  b.addEventListener("click", () => {
    closeMenu();
    if (action) action();
  });
  $("menu").append(b);
  return b;
}

function menuSep() {
  const el = document.createElement("div");
  el.className = "menu-sep";
  el.setAttribute("role", "separator");
  $("menu").append(el);
  return el;
}

function tab(view) {
  $("tab-captions").setAttribute("aria-pressed", view === "captions" ? "true" : "false");
  $("tab-settings").setAttribute("aria-pressed", view === "settings" ? "true" : "false");
  show($("view-captions"), view === "captions");
  show($("view-settings"), view === "settings");
  if (view === "settings") loadSettingsView();
}

// Reads app_info and get_settings (and the models with an offline engine)
// and repaints the header. Fails with the first failing command's error.
async function refreshMode() {
  await flushStyle();
  const info = await orvek.invoke("app_info");
  appInfo = info;
  for (const el of document.querySelectorAll(".app-version")) el.textContent = info.version;
  settings = await orvek.invoke("get_settings");
  const models = info.offline_engine === true ? await orvek.invoke("list_models") : [];
  const installed = models.some((m) => m.installed === true && m.id === settings.model);
  show($("mode-card"), info.offline_engine === true);
  show($("model-card"), info.offline_engine === true);

  const cloud = settings.mode === "cloud";
  const ready = cloud ? info.has_api_key === true : installed;
  const pill = $("mode-pill");
  pill.textContent = cloud ? (info.has_api_key ? "Orvek AI cloud" : "Not signed in")
                           : (installed ? "Offline" : "Offline: model not installed");
  pill.className = ready ? "badge ok" : "badge attn";
  show(pill, !ready || !cloud);

  const avatar = $("account-avatar");
  const button = $("account-btn");
  const email = info.account && typeof info.account.email === "string" ? info.account.email.trim() : "";
  if (info.account) {
    avatar.className = "avatar";
    avatar.textContent = email ? Array.from(email)[0] : "?";
  } else {
    avatar.className = "avatar none";
    avatar.innerHTML = icon(info.has_api_key ? "key" : "user");
  }
  button.title = email ? "Signed in as " + email : info.has_api_key ? "Using an API key" : "Not signed in";

  $("service-state").textContent = info.service ? "ready" : "not running (restart Orvek Lumetra)";
  $("opt-speakers").checked = settings.speaker_labels === true;
  return {info, models, installed};
}

// The one helper behind every yes/no question: only a true answer is yes.
async function ask(text) {
  try {
    return (await confirm(text)) === true;
  } catch (_) {
    return false;
  }
}

// Sends every pending save at once; resolves when all are answered,
// failures included.
function flushEdits() {
  const parts = [flushSaves, flushStyle].map((fn) => Promise.resolve().then(() => fn()));
  return Promise.allSettled(parts).then(() => undefined);
}

// ---- Links, guide, drop zone, quit ------------------------------------

function siteRoot() {
  const meta = document.querySelector("meta[name=\"orvek-site\"]");
  const root = meta ? meta.getAttribute("content").trim().replace(/\/+$/, "") : "";
  try {
    return root && new URL(root).protocol === "https:" ? root : "";
  } catch (_) {
    return "";
  }
}

// Opens a path of the maker's site ("/" for the root) in the browser; a
// refusal is ignored.
function openSite(path) {
  if (!SITE) return;
  orvek.opener.openUrl(path === "/" ? SITE : SITE + path).catch(() => {});
}

function setupLinks() {
  for (const el of document.querySelectorAll("[data-href]")) show(el, SITE !== "");
  for (const el of document.querySelectorAll(".site-item")) show(el, SITE !== "");
  if (SITE) $("site-link").textContent = new URL(SITE).hostname;
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("[data-href], .guide-open") : null;
    if (!link) return;
    e.preventDefault();
    if (link.classList.contains("guide-open")) openGuide();
    else openSite(link.dataset.href);
  });
  // The page never navigates: no drop or form default.
  document.addEventListener("dragover", (e) => e.preventDefault());
  document.addEventListener("drop", (e) => e.preventDefault());
  document.addEventListener("submit", (e) => e.preventDefault(), true);
}

function openGuide() {
  const guide = $("guide");
  if (!guide.open) guide.showModal();
}

function maybeGuide() {
  if (settings && settings.guide_seen === false) openGuide();
}

function setupGuide() {
  $("guide-close").addEventListener("click", () => $("guide").close());
  $("guide").addEventListener("close", () => {
    if (!settings || settings.guide_seen !== false) return;
    settings.guide_seen = true;
    orvek.invoke("save_settings", {settings}).catch(() => {});
  });
}

async function pickMedia() {
  let chosen;
  try {
    chosen = await orvek.dialog.open({filters: [{name: "Audio or video", extensions: MEDIA}]});
  } catch (e) {
    if (e !== "cancelled") toast(errorText(e), {error: true});
    return;
  }
  const path = typeof chosen === "string" ? chosen : chosen && typeof chosen.path === "string" ? chosen.path : "";
  if (path) start(path, false);
}

function setupDrop() {
  const drop = $("drop");
  $("pick").addEventListener("click", () => pickMedia());
  drop.addEventListener("click", (e) => {
    if (e.target instanceof Element && e.target.closest("#pick, .switch, .guide-open")) return;
    pickMedia();
  });
  drop.addEventListener("keydown", (e) => {
    if (e.target !== drop || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    pickMedia();
  });
  orvek.onDragDrop(({type, paths}) => {
    if (type === "enter" || type === "over") {
      drop.classList.add("over");
      return;
    }
    drop.classList.remove("over");
    if (type === "drop" && paths.length > 0 && !$("view-captions").hidden) start(paths[0], false);
  });
}

function quitQuestion(n) {
  return n === 1
    ? "An upload is still in progress. Quit anyway? It continues when you open Orvek Lumetra again."
    : n + " uploads are still in progress. Quit anyway? They continue when you open Orvek Lumetra again.";
}

let quitAsking = false;

// "confirm-close": the close guard has flushed already; this flushes what
// changed while the question was open.
async function confirmClose(n) {
  if (quitAsking) return;
  quitAsking = true;
  try {
    if (!(await ask(quitQuestion(Number(n))))) return;
    await flushEdits();
    await orvek.invoke("quit_app");
  } catch (e) {
    toast(errorText(e), {error: true});
  } finally {
    quitAsking = false;
  }
}

function setupShell() {
  $("tab-captions").addEventListener("click", () => tab("captions"));
  $("tab-settings").addEventListener("click", () => tab("settings"));
  $("signin-logo").replaceChildren($("brand-logo").firstElementChild.cloneNode(true));
  setupLinks();
  setupGuide();
  setupDrop();
  orvek.onBeforeClose(flushEdits);
}


// ---- Sign-in ------------------------------------------------------------
// Sign-in card, account menu, account card.

// True while a sign-in command started from the card runs: one at a time.
let signingIn = false;

const SIGNIN_BUSY = ["signin-google", "signin-email-start", "signin-key-start", "signin-email-btn",
  "signin-code-btn", "signin-key-btn", "settings-signin"];
// Step name to its block and the field that takes the focus.
const SIGNIN_STEPS = {
  choose: ["signin-choose", null],
  email: ["signin-email-form", "signin-email"],
  code: ["signin-code-form", "signin-code"],
  key: ["signin-key-form", "signin-key-input"],
};
const SIGN_OUT_QUESTION = "Sign out of Orvek Lumetra on this computer? You can sign in again at any time.";

function accountEmail(account) {
  return account && typeof account.email === "string" ? account.email.trim() : "";
}

function signedInText(account) {
  const email = accountEmail(account);
  return email ? "Signed in as " + email + "." : "Signed in as your Orvek AI account.";
}

// A command's failure as the status lines show it; "cancelled" is never shown.
function failText(e) {
  const text = errorText(e);
  return text === "cancelled" ? "" : text;
}

function signinState(text) {
  $("signin-state").textContent = text;
}

function keySaved() {
  return appInfo.has_api_key === true && appInfo.account == null;
}

function signinStep(step) {
  for (const [name, [block]] of Object.entries(SIGNIN_STEPS)) show($(block), name === step);
  const [block, field] = SIGNIN_STEPS[step];
  if (field) {
    setTimeout(() => {
      if (!$(block).hidden) $(field).focus();
    }, 30);
  }
}

function signinBusy(on) {
  signingIn = on;
  for (const id of SIGNIN_BUSY) {
    const el = $(id);
    // The key link cannot be disabled like a button: its handler checks signingIn.
    if (el.tagName === "A") {
      if (on) el.setAttribute("aria-disabled", "true");
      else el.removeAttribute("aria-disabled");
    } else {
      el.disabled = on;
    }
  }
}

function showSignin(on) {
  const card = $("signin");
  const wasShown = !card.hidden;
  show(card, on);
  document.body.classList.toggle("signing-in", on);
  const saved = keySaved();
  $("signin-key-lead").textContent = saved ? "An API key is saved on this computer." : "Have an API key?";
  $("signin-key-start").textContent = saved ? "Use it" : "Use it instead";
  if (on) {
    show($("drop"), false);
    show($("work"), false);
    show($("jobs"), false);
  } else if (wasShown) {
    // Only the card gives way to the drop zone: a work screen already in
    // front (a key saved on the Settings view) stays as it is.
    show($("drop"));
    renderJobs();
  }
}

// Cloud mode without an account: the sign-in card instead of the drop zone.
function needKey() {
  tab("captions");
  showSignin(true);
}

// After a sign-in or key entry from the card; rejects when the refresh does.
async function signedIn(text) {
  await refreshMode();
  signinState("");
  $("key-state").textContent = "";
  showSignin(false);
  signinStep("choose");
  toast(text + " Drop a video or audio file to make captions.");
  maybeGuide();
}

// Runs one sign-in command from the card: `run` resolves to the text for
// signedIn, or to null when it has shown a failure itself.
async function signinRun(progress, run) {
  if (signingIn) return;
  signinBusy(true);
  if (progress !== null) signinState(progress);
  try {
    let text;
    try {
      text = await run();
    } catch (e) {
      signinState(failText(e));
      return;
    }
    await signedIn(text);
  } catch (e) {
    signinState(failText(e));
  } finally {
    signinBusy(false);
  }
}

function signinGoogle() {
  if (signingIn) return;
  show($("signin-cancel"));
  signinRun("Finish signing in with Google in your browser, then come back here.", async () =>
    signedInText(await orvek.invoke("sign_in_google"))).finally(() => show($("signin-cancel"), false));
}

async function sendCode() {
  if (signingIn) return;
  const email = $("signin-email").value.trim();
  signinBusy(true);
  signinState("Sending a code…");
  try {
    await orvek.invoke("send_sign_in_code", {email});
    signinState("We emailed a 6-digit code to " + email + ". It works for 30 minutes.");
    signinStep("code");
  } catch (e) {
    signinState(failText(e));
  } finally {
    signinBusy(false);
  }
}

function verifyCode() {
  // The native side strips white space from the code and checks its digits.
  signinRun("Checking the code…", async () => {
    const account = await orvek.invoke("verify_sign_in_code",
      {email: $("signin-email").value.trim(), code: $("signin-code").value});
    $("signin-code").value = "";
    return signedInText(account);
  });
}

function saveCardKey() {
  signinRun(null, async () => {
    await orvek.invoke("set_api_key", {key: $("signin-key-input").value});
    $("signin-key-input").value = "";
    return "API key saved in your keychain.";
  });
}

function keyStart() {
  if (signingIn) return;
  signinState("");
  if (keySaved()) {
    showSignin(false);
    maybeGuide();
  } else {
    signinStep("key");
  }
}

// "Sign in" on the Settings view (focus on Google) or in the account menu.
function signinFromElsewhere(focusGoogle) {
  tab("captions");
  signinStep("choose");
  showSignin(true);
  if (focusGoogle) setTimeout(() => $("signin-google").focus(), 30);
}

function showAccount(info) {
  const account = info ? info.account : null;
  const hasKey = Boolean(info) && info.has_api_key === true;
  $("account-line").textContent = account ? signedInText(account)
                                          : hasKey ? "Using a saved API key." : "Not signed in.";
  show($("settings-signin"), !account);
  show($("clear-key"), hasKey);
}

async function saveKey() {
  const field = $("api-key");
  const state = $("key-state");
  try {
    await orvek.invoke("set_api_key", {key: field.value});
  } catch (e) {
    state.textContent = failText(e);
    return;
  }
  field.value = "";
  state.textContent = "Key saved in the keychain.";
  $("api-key-box").open = false;
  try {
    const {info} = await refreshMode();
    showAccount(info);
    showSignin(false);
  } catch (e) {
    state.textContent = failText(e);
  }
}

async function signOut() {
  if (!(await ask(SIGN_OUT_QUESTION))) return;
  const state = $("key-state");
  try {
    await orvek.invoke("sign_out");
  } catch (e) {
    state.textContent = failText(e);
    return;
  }
  state.textContent = "Signed out on this computer.";
  let info;
  try {
    ({info} = await refreshMode());
  } catch (_) {
    return;
  }
  showAccount(info);
  if (settings.mode === "cloud") showSignin(true);
}

function accountMenuHead(menu) {
  const head = document.createElement("div");
  head.className = "menu-head";
  let first;
  let second;
  if (appInfo.account) {
    const email = accountEmail(appInfo.account);
    const avatar = document.createElement("span");
    avatar.className = "avatar";
    avatar.textContent = email ? Array.from(email)[0] : "?";
    head.append(avatar);
    first = "Signed in";
    second = email || "Orvek AI account";
  } else {
    first = "Orvek Lumetra";
    second = appInfo.has_api_key === true ? "Using an API key" : "Not signed in";
  }
  const lines = document.createElement("div");
  lines.className = "menu-head-lines";
  const b = document.createElement("b");
  b.textContent = first;
  const s = document.createElement("span");
  s.textContent = second;
  s.title = second;
  lines.append(b, s);
  head.append(lines);
  menu.append(head);
}

// Watches the menu (it follows the scripts in the markup) from the first opening.
let accountMenuWatch = null;

function openAccountMenu() {
  const button = $("account-btn");
  if (!accountMenuWatch) {
    // However the menu closes (or passes to another anchor), the button says so.
    accountMenuWatch = new MutationObserver(() => {
      if ($("menu").hidden || !menuOpen || menuOpen.anchor !== button) button.setAttribute("aria-expanded", "false");
    });
    accountMenuWatch.observe($("menu"), {attributes: true, attributeFilter: ["hidden"]});
  }
  openMenu(button, (menu) => {
    const hasKey = appInfo.has_api_key === true;
    accountMenuHead(menu);
    menuSep();
    if (hasKey) {
      menuItem(icon("wallet") + "<span>Wallet and usage</span>", () => openSite("/usage"));
      menuItem(icon("key") + "<span>API keys</span>", () => openSite("/apikeys"));
    }
    menuItem(icon("settings") + "<span>Settings</span>", () => tab("settings"));
    menuItem(icon("info") + "<span>How it works</span>", () => openGuide());
    menuSep();
    if (hasKey) menuItem(icon("logOut") + "<span>Sign out</span>", () => signOut());
    else menuItem(icon("logIn") + "<span>Sign in</span>", () => signinFromElsewhere(false));
  });
  button.setAttribute("aria-expanded", "true");
}

function setupSignin() {
  $("signin-google").addEventListener("click", signinGoogle);
  $("signin-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_sign_in").catch(() => {});
  });
  $("signin-email-start").addEventListener("click", () => {
    signinState("");
    signinStep("email");
  });
  $("signin-key-start").addEventListener("click", (e) => {
    e.preventDefault();
    keyStart();
  });
  for (const back of document.querySelectorAll("#signin .signin-back")) {
    back.addEventListener("click", () => {
      signinState("");
      signinStep("choose");
    });
  }
  $("signin-code-back").addEventListener("click", () => {
    $("signin-code").value = "";
    signinState("");
    signinStep("email");
  });
  const onSubmit = (form, fn) => $(form).addEventListener("submit", (e) => {
    e.preventDefault();
    fn();
  });
  onSubmit("signin-email-form", sendCode);
  onSubmit("signin-code-form", verifyCode);
  onSubmit("signin-key-form", saveCardKey);

  $("settings-signin").addEventListener("click", () => signinFromElsewhere(true));
  $("save-key").addEventListener("click", () => saveKey());
  $("clear-key").addEventListener("click", () => signOut());

  const button = $("account-btn");
  button.setAttribute("aria-expanded", "false");
  button.addEventListener("click", openAccountMenu);
}

// ---- end of Sign-in ----


// ---- Job list and work screen -------------------------------------------
// start, the job list and pill, the work screen, the three job events.

function emptyCurrent(jobId = null, path = null) {
  return {jobId, path, cues: [], words: [], speakers: [], lang: "am", source: "am", tracks: {}};
}

function setupJobs() {
  $("job-list").addEventListener("click", onJobListClick);
  $("jobs-pill").addEventListener("click", () => {
    tab("captions");
    const entry = current.jobId != null ? jobs.get(current.jobId) : null;
    const workingShown = !$("work").hidden && $("result").hidden && entry && entry.state === "running";
    if (!workingShown) home();
  });
  $("cancel").addEventListener("click", () => {
    const entry = current.jobId != null ? jobs.get(current.jobId) : null;
    if (entry) stopJob(entry);
  });
  $("retranscribe").addEventListener("click", async () => {
    const path = current.path;
    if (!path) return;
    if (await ask("Transcribe this file again? Your caption edits are replaced, and the transcription is billed again.")) {
      start(path, true);
    }
  });
  $("another").addEventListener("click", () => home());
}

// Starts (or finds) the transcription of a media path.
async function start(path, fresh = false) {
  if (settings && settings.mode === "cloud" && appInfo.has_api_key === false) {
    needKey();
    return;
  }
  const p = String(path);
  const dot = p.lastIndexOf(".");
  const ext = (dot < 0 ? p : p.slice(dot + 1)).toLowerCase();
  if (!MEDIA.includes(ext)) {
    // From home the work screen shows only the file name and the alert;
    // over an open file the alert stands above what is shown.
    if ($("work").hidden) {
      for (const id of ["progress-box", "cancel", "retranscribe", "result", "warn"]) show($(id), false);
      $("file-name").textContent = baseName(p);
      $("file-meta").textContent = "";
    }
    alertError("“" + baseName(p) + "” is not a supported audio or video file.");
    return;
  }
  let id;
  try {
    id = await orvek.invoke("transcribe", {path: p, fresh: fresh === true});
  } catch (e) {
    showWork(null, p);
    fail(errorText(e));
    return;
  }
  showWork(id, p);
}

function unloadPlayer() {
  const player = $("player");
  player.pause();
  player.removeAttribute("src");
  player.load();
}

function showWork(id, path) {
  current = emptyCurrent(id, path);
  orvek.invoke("set_viewing", {id}).catch(() => {});
  unloadPlayer();
  show($("retranscribe"), false);
  show($("video-box"), false);
  show($("drop"), false);
  show($("jobs"), false);
  show($("work"));
  $("file-name").textContent = baseName(path);
  $("file-meta").textContent = "";
  show($("result"), false);
  show($("error"), false);
  show($("warn"), false);
  show($("progress-box"), id != null);
  paintJob(jobs.get(id) || {progress: 0, message: "Starting"});
}

function setProgress(fraction, text) {
  const pct = Math.round((Number(fraction) || 0) * 100);
  $("progress-bar").style.width = pct + "%";
  $("progress-pct").textContent = pct + "%";
  $("progress-text").textContent = text;
}

function paintJob(entry) {
  setProgress(entry.progress == null ? 0 : entry.progress, entry.message == null ? "" : String(entry.message));
  let note = "";
  if (entry.started === true) {
    note = "This finishes at Orvek AI even if you open another file or close the app. " +
      (settings && settings.notify_when_done ? "You’ll get a notification when the captions are ready."
                                             : "They wait for you in the list here.");
  } else if (entry.resumable === true) {
    note = "You can open another file meanwhile. If you close the app, the upload continues when you open it again.";
  }
  $("progress-note").textContent = note;
  show($("progress-note"), note !== "");
  show($("cancel"), entry.started !== true);
}

function fail(text) {
  show($("progress-box"), false);
  show($("cancel"), false);
  alertError(text);
}

function home() {
  current = emptyCurrent();
  orvek.invoke("set_viewing", {id: null}).catch(() => {});
  unloadPlayer();
  show($("work"), false);
  show($("drop"));
  renderJobs();
}

function clock(seconds) {
  const n = Number(seconds);
  const s = Number.isFinite(n) && n > 0 ? Math.round(n) : 0;
  const two = (v) => String(v).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const rest = s % 60;
  return h > 0 ? h + ":" + two(m) + ":" + two(rest) : Math.floor(s / 60) + ":" + two(rest);
}

function jobLine(entry) {
  if (entry.state === "done") return "Ready · " + clock(entry.audio_seconds) + " of audio";
  if (entry.state === "failed") return entry.error ? String(entry.error) : "Failed";
  return entry.message ? String(entry.message) : "Starting";
}

function jobName(entry) {
  return entry.name ? String(entry.name) : baseName(entry.path);
}

function jobRow(entry) {
  const name = jobName(entry);
  const id = esc(entry.id);
  const state = entry.state === "done" || entry.state === "failed" ? entry.state : "running";
  const mark = state === "done" && entry.opened !== true ? " <span class=\"badge new\">New</span>" : "";
  let bar = "";
  if (state === "running") {
    const pct = Math.round((Number(entry.progress) || 0) * 100);
    bar = "<div class=\"track thin job-track\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"100\" aria-valuenow=\"" +
      pct + "\" aria-label=\"" + esc(name) + "\"><div class=\"fill\" style=\"width:" + pct + "%\"></div></div>";
  }
  const remove = (title, label) => "<button type=\"button\" class=\"btn ghost sm icon-btn job-stop\" data-id=\"" + id +
    "\" title=\"" + title + "\" aria-label=\"" + esc(label + " " + name) + "\">" + icon("x") + "</button>";
  let actions;
  if (state === "running") {
    actions = "<button type=\"button\" class=\"btn outline sm job-view\" data-id=\"" + id + "\">View</button>" +
      remove("Stop and remove", "Stop and remove");
  } else if (state === "done") {
    actions = "<button type=\"button\" class=\"btn primary sm job-open\" data-id=\"" + id + "\">Open</button>" +
      remove("Remove from the list", "Remove");
  } else {
    actions = "<button type=\"button\" class=\"btn outline sm job-retry\" data-id=\"" + id + "\">" + icon("reset") +
      "Try again</button>" + remove("Remove from the list", "Remove");
  }
  const glyph = state === "done" ? "check" : state === "failed" ? "alert" : "cloud";
  return "<div class=\"job-row " + state + "\">" + icon(glyph, "job-icon") +
    "<div class=\"job-main\"><div class=\"job-name\" title=\"" + esc(entry.path) + "\">" + esc(name) + mark + "</div>" +
    "<div class=\"job-line small\">" + esc(jobLine(entry)) + "</div>" + bar + "</div>" +
    "<div class=\"job-actions\">" + actions + "</div></div>";
}

function renderJobs() {
  const list = Array.from(jobs.values()).map((e, i) => [e, i]);
  list.sort((a, b) => (Number(b[0].created) || 0) - (Number(a[0].created) || 0) || a[1] - b[1]);
  let running = 0;
  let ready = 0;
  for (const [e] of list) {
    if (e.state === "running") running++;
    else if (e.state === "done" && e.opened !== true) ready++;
  }
  const pill = $("jobs-pill");
  pill.textContent = running > 0 ? running + " transcribing" : ready > 0 ? ready + " ready" : "";
  show(pill, running > 0 || ready > 0);
  show($("jobs"), jobs.size > 0 && !$("drop").hidden);
  $("job-list").innerHTML = list.map(([e]) => jobRow(e)).join("");
}

function onJobListClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button[data-id]") : null;
  if (!button) return;
  const entry = jobs.get(button.dataset.id);
  if (!entry) return;
  if (button.classList.contains("job-view")) {
    showWork(entry.id, entry.path);
  } else if (button.classList.contains("job-open")) {
    openJob(entry.id);
  } else if (button.classList.contains("job-retry")) {
    orvek.invoke("remove_job", {id: entry.id}).catch(() => {});
    jobs.delete(entry.id);
    start(entry.path, false);
  } else if (button.classList.contains("job-stop")) {
    stopJob(entry);
  }
}

async function stopJob(entry) {
  if (entry.state !== "running") {
    orvek.invoke("remove_job", {id: entry.id}).catch(() => {});
    jobs.delete(entry.id);
    renderJobs();
    return;
  }
  const name = String(entry.name == null ? "" : entry.name);
  let question;
  if (entry.started === true) {
    question = "“" + name + "” is already being transcribed at Orvek AI and is charged either way. " +
      "Stop waiting for it? Adding the same file again today picks up the result at no extra charge.";
  } else if (entry.phase === "uploading" || entry.phase === "preparing") {
    question = "Stop “" + name + "”? Nothing has been charged for it.";
  } else {
    question = "Stop transcribing “" + name + "”?";
  }
  if (await ask(question)) orvek.invoke("cancel_transcribe", {id: entry.id}).catch(() => {});
}

async function openJob(id) {
  // A save still pending for this job would be overwritten by the next
  // edit of the stored captions we are about to show.
  await flushSaves(id);
  let done;
  try {
    done = await orvek.invoke("open_job", {id});
  } catch (e) {
    toast(errorText(e), {error: true});
    return;
  }
  showResult(done);
  tab("captions");
}

function showResult(done) {
  if (current.jobId !== done.id || $("work").hidden) showWork(done.id, done.path);
  const lang = done.language || "am";
  const tracks = {[lang]: {cues: done.cues, words: done.words}};
  for (const [code, cues] of Object.entries(done.translations || {})) {
    tracks[code] = {cues, words: cues.flatMap((c) => c.words || [])};
  }
  current.cues = done.cues;
  current.words = done.words;
  current.speakers = done.speakers || [];
  current.source = lang;
  current.lang = lang;
  current.tracks = tracks;
  show($("progress-box"), false);
  show($("cancel"), false);
  show($("retranscribe"));
  $("file-meta").textContent = "· " + fmt(done.audio_seconds) + " · " + String(done.backend == null ? "" : done.backend);
  if (done.reused === true) {
    setAlert($("warn"), "info", "This is your earlier transcription of this file, so it was not charged again. Use Transcribe again for a new one.");
  } else if (done.approximate_timing === true) {
    setAlert($("warn"), "info", "The cloud API returned text without word times, so caption timing is spread evenly.");
  } else {
    show($("warn"), false);
  }
  orvek.invoke("mark_job_opened", {id: done.id}).catch(() => {});
  const entry = jobs.get(done.id);
  if (entry) jobs.set(done.id, Object.assign({}, entry, {opened: true}));
  renderJobs();
  renderResult();
}

async function loadJobs() {
  const list = await orvek.invoke("list_jobs");
  for (const entry of list) jobs.set(entry.id, entry);
  renderJobs();
}

function onScreen(id) {
  return current.jobId != null && current.jobId === id && !$("work").hidden;
}

function onJobUpdate(entry) {
  jobs.set(entry.id, entry);
  renderJobs();
  if (onScreen(entry.id) && $("result").hidden && entry.state === "running") paintJob(entry);
}

function onJobDone(done) {
  const entry = jobs.get(done.id);
  const name = entry && entry.name ? String(entry.name) : baseName(done.path);
  const text = "Captions for “" + name + "” are ready.";
  if (onScreen(done.id) && $("result").hidden) {
    showResult(done);
    if ($("view-captions").hidden) toast(text, {action: "Show", onAction: () => tab("captions")});
  } else {
    toast(text, {action: "Open", onAction: () => openJob(done.id)});
  }
}

function onJobError(payload) {
  const id = payload.id;
  const entry = jobs.get(id);
  const cancelled = payload.cancelled === true;
  if (cancelled) jobs.delete(id);
  renderJobs();
  if (onScreen(id)) {
    if (cancelled) home();
    else fail(String(payload.error == null ? "" : payload.error));
  } else if (!cancelled) {
    const name = entry && entry.name ? String(entry.name) : "A file";
    toast("“" + name + "”: " + String(payload.error == null ? "" : payload.error), {error: true});
  }
}

// ---- end of Job list and work screen ----


// ---- Caption list and editing -------------------------------------------
// renderResult, the list, the editor, the caption-length toolbar, saves.

// Pixels of rows kept drawn above and below the visible part of the list.
const CUE_OVERSCAN = 800;
const cueView = {h: [], est: 64, measured: 0, sum: 0, frozen: false, raf: 0, from: -1, to: -1, at: null};

// One pending save per job: a job's newer edit replaces only its own.
const pendingSaves = new Map(); // job id -> {timer, args}
const inFlightSaves = new Set(); // promises of sent saves
// Jobs whose last save failed and were told so; cleared by a success.
const saveFailedShown = new Set();
const SAVE_DELAY_MS = 500;

function setupCues() {
  const list = $("cue-list");
  list.addEventListener("scroll", () => {
    if (cueView.raf) return;
    cueView.raf = requestAnimationFrame(() => {
      cueView.raf = 0;
      drawCues(false);
    });
  }, {passive: true});
  list.addEventListener("wheel", onCueWheel, {passive: false});
  list.addEventListener("click", onCueClick);
  for (const b of document.querySelectorAll("[data-len]")) {
    b.addEventListener("click", () => chooseLength(b.dataset.len));
  }
}

// Draws a shown result (called by showResult).
function renderResult() {
  renderCues(true);
  renderSpeakers();
  renderLangs();
  loadPreview();
  markLength();
  fillStyleForm();
  show($("result"));
  lastCue = -2;
  paint();
}

function cueOffsets() {
  const h = cueView.h;
  const out = new Float64Array(h.length + 1);
  for (let i = 0; i < h.length; i++) out[i + 1] = out[i] + h[i];
  return out;
}

function cueIndexAt(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const m = Math.floor((lo + hi) / 2);
    if (offsets[m + 1] > y) hi = m;
    else lo = m + 1;
  }
  return Math.max(0, lo);
}

function cueRow(c, i) {
  const lines = (c.lines || []).map((l) => esc(l)).join("<br>");
  const n = i + 1;
  return "<li id=\"cue-" + i + "\" data-i=\"" + i + "\"" + (i === lastCue ? " class=\"on\"" : "") + ">" +
    "<div class=\"tc\">" + fmt(c.start) + "<br>" + fmt(c.end) + "</div>" +
    "<div class=\"tx\">" + speakerTag(c, i) + lines + "</div>" +
    "<div class=\"cue-actions\">" +
    "<button type=\"button\" class=\"btn ghost sm icon-btn\" data-edit=\"" + i + "\" title=\"Edit caption\" aria-label=\"Edit caption " + n + "\">" + icon("pencil") + "</button>" +
    "<button type=\"button\" class=\"btn ghost sm icon-btn\" data-del=\"" + i + "\" title=\"Delete caption\" aria-label=\"Delete caption " + n + "\">" + icon("trash") + "</button>" +
    "</div></li>";
}

function drawCues(force) {
  if (cueView.frozen) return;
  const list = $("cue-list");
  const cues = current.cues;
  if (!cues.length) {
    list.replaceChildren();
    cueView.from = cueView.to = -1;
    return;
  }
  let offsets = cueOffsets();
  const top = list.scrollTop;
  const from = cueIndexAt(offsets, top - CUE_OVERSCAN);
  const to = cueIndexAt(offsets, top + list.clientHeight + CUE_OVERSCAN);
  if (!force && from === cueView.from && to === cueView.to) return;
  cueView.from = from;
  cueView.to = to;
  const rows = [];
  for (let i = from; i <= to; i++) rows.push(cueRow(cues[i], i));
  // The spacers keep their heights while the rows are swapped, so the
  // scroll position is never clamped to a shorter list.
  const pad = (px) => "<li class=\"cue-pad\" aria-hidden=\"true\" style=\"height:" + px + "px\"></li>";
  list.innerHTML = pad(offsets[from]) + rows.join("") + pad(offsets[cues.length] - offsets[to + 1]);
  const firstVisible = cueIndexAt(offsets, top);
  let shift = 0;
  const drawn = list.children;
  for (let i = from; i <= to; i++) {
    const height = drawn[i - from + 1].getBoundingClientRect().height;
    if (height === 0 || height === cueView.h[i]) continue;
    if (i < firstVisible) shift += height - cueView.h[i];
    if (cueView.h[i] === cueView.est) {
      cueView.measured++;
      cueView.sum += height;
    }
    cueView.h[i] = height;
  }
  offsets = cueOffsets();
  drawn[0].style.height = offsets[from] + "px";
  drawn[drawn.length - 1].style.height = offsets[cues.length] - offsets[to + 1] + "px";
  if (shift !== 0) list.scrollTop = top + shift;
}

function renderCues(fromTop) {
  const list = $("cue-list");
  const cues = current.cues;
  $("cue-count").textContent = String(cues.length);
  let anchor = null;
  if (!fromTop && cueView.at) {
    const old = cueOffsets();
    const i = cueIndexAt(old, list.scrollTop);
    if (i < cueView.at.length) anchor = {t: cueView.at[i], dy: list.scrollTop - old[i]};
  }
  if (cueView.measured > 0) cueView.est = cueView.sum / cueView.measured;
  cueView.h = new Array(cues.length).fill(cueView.est);
  cueView.measured = 0;
  cueView.sum = 0;
  cueView.at = cues.map((c) => c.start);
  cueView.frozen = false;
  // The old rows go first: the new scroll position must not be clamped to them.
  list.replaceChildren(Object.assign(document.createElement("li"), {className: "cue-pad"}));
  list.firstChild.setAttribute("aria-hidden", "true");
  list.firstChild.style.height = cueOffsets()[cues.length] + "px";
  if (anchor && cues.length) {
    let i = cues.findIndex((c) => c.start >= anchor.t - 0.001);
    if (i < 0) i = cues.length - 1;
    list.scrollTop = cueOffsets()[i] + Math.max(0, anchor.dy);
  } else {
    list.scrollTop = 0;
  }
  drawCues(true);
}

function revealCue(i) {
  const list = $("cue-list");
  const offsets = cueOffsets();
  if (i < 0 || i >= current.cues.length) return null;
  if (offsets[i] < list.scrollTop) list.scrollTop = offsets[i];
  else if (offsets[i + 1] > list.scrollTop + list.clientHeight) list.scrollTop = offsets[i + 1] - list.clientHeight;
  drawCues(false);
  return document.getElementById("cue-" + i);
}

function onCueWheel(e) {
  const list = $("cue-list");
  const dy = e.deltaMode === 1 ? e.deltaY * 16 : e.deltaY;
  const atTop = list.scrollTop <= 0;
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  if ((dy < 0 && atTop) || (dy > 0 && atEnd)) {
    e.preventDefault();
    window.scrollBy(0, dy);
  }
}

function onCueClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  const row = target ? target.closest("li[data-i]") : null;
  if (!row || row.classList.contains("editing")) return;
  const i = Number(row.dataset.i);
  const tag = target.closest(".spk-tag");
  if (tag) {
    speakerMenu(i, tag);
  } else if (target.closest("[data-edit]")) {
    editCue(i);
  } else if (target.closest("[data-del]")) {
    current.cues.splice(i, 1);
    cuesEdited();
  } else {
    seekTo(current.cues[i].start + 0.01);
  }
}

function parseTime(text) {
  const pieces = String(text).trim().split(":");
  let value = 0;
  for (const piece of pieces) {
    const n = Number(piece);
    if (!Number.isFinite(n) || n < 0) return NaN;
    value = value * 60 + n;
  }
  return value;
}

function retime(cue, tokens, start, end) {
  const old = cue.words || [];
  const speaker = cue.speaker;
  const word = (text, s, e) => (speaker === undefined || speaker === null ? {text, start: s, end: e} : {text, start: s, end: e, speaker});
  if (tokens.length === old.length) {
    const span = Math.max(0.001, cue.end - cue.start);
    // Unchanged times keep the words' times exactly (no rounding drift).
    const same = start === cue.start && end === cue.end;
    const scale = (t) => (same ? t : start + (t - cue.start) / span * (end - start));
    return tokens.map((t, k) => word(t, scale(old[k].start), scale(old[k].end)));
  }
  const step = (end - start) / tokens.length;
  return tokens.map((t, k) => word(t, start + k * step, start + (k + 1) * step));
}

function editCue(i) {
  const row = revealCue(i);
  if (!row) return;
  $("player").pause();
  cueView.frozen = true;
  const c = current.cues[i];
  const startText = fmt(c.start);
  const endText = fmt(c.end);
  row.classList.add("editing");
  row.innerHTML = "<div class=\"tc\">" + startText + "<br>" + endText + "</div>" +
    "<div class=\"cue-editor\">" +
    "<textarea class=\"t-text\" aria-label=\"Caption text\" lang=\"am\" rows=\"2\">" + esc((c.lines || []).join("\n")) + "</textarea>" +
    "<div class=\"cue-times\"><label>Start <input type=\"text\" class=\"t-start\" value=\"" + startText + "\"></label>" +
    "<label>End <input type=\"text\" class=\"t-end\" value=\"" + endText + "\"></label>" +
    "<span class=\"small muted\">One line per row. Times as mm:ss.s</span></div>" +
    "<div class=\"cue-buttons\"><button type=\"button\" class=\"btn primary sm e-save\">" + icon("check") + "Save</button>" +
    "<button type=\"button\" class=\"btn outline sm e-cancel\">Cancel</button><span class=\"spacer\"></span>" +
    "<button type=\"button\" class=\"btn ghost sm danger e-del\">" + icon("trash") + "Delete</button></div>" +
    "<div class=\"err\" role=\"alert\"></div></div><div></div>";
  const text = row.querySelector(".t-text");
  for (const field of row.querySelectorAll(".t-start, .t-end")) {
    field.addEventListener("input", () => { field.dataset.typed = "1"; });
  }
  const save = () => saveCueEditor(row, i, c);
  row.querySelector(".e-save").addEventListener("click", save);
  row.querySelector(".e-cancel").addEventListener("click", () => renderCues(false));
  row.querySelector(".e-del").addEventListener("click", () => {
    current.cues.splice(i, 1);
    cuesEdited();
  });
  text.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      renderCues(false);
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  });
  text.focus();
}

// A time field nobody typed into keeps the cue's exact time: the fields
// show tenths, and re-reading them would move the caption (and often
// overlap a neighbour 40 ms away).
function editedTime(field, exact) {
  return field.dataset.typed === "1" ? parseTime(field.value) : exact;
}

function saveCueEditor(row, i, c) {
  const err = row.querySelector(".err");
  const lines = row.querySelector(".t-text").value.split("\n")
    .map((l) => l.trim().replace(/\s+/g, " ")).filter((l) => l !== "");
  if (!lines.length) {
    err.textContent = "Type the caption text, or use Delete caption.";
    return;
  }
  const start = editedTime(row.querySelector(".t-start"), c.start);
  const end = editedTime(row.querySelector(".t-end"), c.end);
  if (Number.isNaN(start) || Number.isNaN(end)) {
    err.textContent = "Write times like 01:23.4";
    return;
  }
  if (end - start < 0.2) {
    err.textContent = "End must be at least 0.2 s after start.";
    return;
  }
  const prev = current.cues[i - 1];
  const next = current.cues[i + 1];
  if ((prev && start < prev.end - 0.001) || (next && end > next.start + 0.001)) {
    err.textContent = "Times overlap the caption before or after.";
    return;
  }
  const tokens = lines.join(" ").split(" ");
  const cue = {start, end, lines, words: retime(c, tokens, start, end)};
  if (c.speaker !== undefined && c.speaker !== null) cue.speaker = c.speaker;
  current.cues[i] = cue;
  cuesEdited();
}

function cuesEdited() {
  current.words = current.cues.flatMap((c) => c.words || []);
  current.tracks[current.lang] = {cues: current.cues, words: current.words};
  renderCues(false);
  renderSpeakers();
  lastCue = -2;
  paint();
  saveEdits();
}

function lengthSetting() {
  return settings && settings.caption_length ? settings.caption_length : "short";
}

function markLength() {
  const length = lengthSetting();
  for (const b of document.querySelectorAll("[data-len]")) {
    b.setAttribute("aria-pressed", b.dataset.len === length ? "true" : "false");
  }
}

function regrouped(cues) {
  current.cues = cues;
  current.tracks[current.lang] = {cues: current.cues, words: current.words};
  renderCues(false);
  renderSpeakers();
  markLength();
  lastCue = -2;
  paint();
  saveEdits();
}

async function chooseLength(length) {
  if (!current.words.length) return;
  let cues;
  try {
    cues = await orvek.invoke("regroup", {words: current.words, length});
  } catch (e) {
    alertError(errorText(e));
    return;
  }
  if (settings) settings.caption_length = length;
  regrouped(cues);
}

async function applySettingsToOpenFile() {
  if (!current.words.length) return false;
  const cues = await orvek.invoke("regroup", {words: current.words, length: lengthSetting()});
  regrouped(cues);
  return true;
}

function saveEdits() {
  const id = current.jobId;
  if (id == null || !current.cues.length) return;
  const pending = pendingSaves.get(id);
  if (pending) clearTimeout(pending.timer);
  const source = current.tracks[current.source] || {cues: current.cues, words: current.words};
  const translations = {};
  for (const [code, track] of Object.entries(current.tracks)) {
    if (code !== current.source) translations[code] = track.cues;
  }
  const args = {id, cues: source.cues, words: source.words, speakers: current.speakers || [], translations};
  const timer = setTimeout(() => sendSave(id), SAVE_DELAY_MS);
  pendingSaves.set(id, {timer, args});
}

function sendSave(id) {
  const pending = pendingSaves.get(id);
  if (!pending) return Promise.resolve();
  clearTimeout(pending.timer);
  pendingSaves.delete(id);
  const sent = orvek.invoke("save_job_edits", pending.args).then(() => {
    saveFailedShown.delete(id);
  }, (e) => {
    // Once per job until a save of it succeeds: every edit would repeat it.
    if (saveFailedShown.has(id)) return;
    saveFailedShown.add(id);
    toast(errorText(e), {error: true});
  });
  inFlightSaves.add(sent);
  return sent.finally(() => inFlightSaves.delete(sent));
}

// Sends the pending caption saves (all, or one job's) and resolves after
// their answers.
function flushSaves(id) {
  const ids = id === undefined ? Array.from(pendingSaves.keys()) : [id];
  const waits = ids.map((j) => sendSave(j));
  if (id === undefined) waits.push(...inFlightSaves);
  return Promise.allSettled(waits).then(() => undefined);
}

// ---- end of Caption list and editing ----


// ---- Preview ------------------------------------------------------------
// The player, the caption layer, fonts and paint.

let fontList = [];
// The index of the cue drawn in the preview; -1 none, -2 repaint whatever it shows.
let lastCue = -1;

// Also sets up the play button.
function setupPreview() {}

// Loads the open file into the player.
function loadPreview() {}

// Moves the player to `t` seconds and plays.
function seekTo(t) {}

async function loadFonts() {
  fontList = await orvek.invoke("list_fonts");
}

function paint() {}

// ---- end of Preview ----


// ---- Style panel --------------------------------------------------------
// The style form, its debounced save_style and flushStyle.

function setupStyle() {}

function styleChanged() {}

// Shows the current style in every control.
function fillStyleForm() {}

// Sends a pending style save now; resolves after its answer.
function flushStyle() {
  return Promise.resolve();
}

// ---- end of Style panel ----


// ---- Speakers -----------------------------------------------------------
// The speakers panel, the speaker menus, labels.

function setupSpeakers() {}

function renderSpeakers() {}

// The speaker tag before the text of caption row i ("" without a speaker).
function speakerTag(c, i) {
  return "";
}

// The "Who says this?" menu of caption i at `anchor`.
function speakerMenu(i, anchor) {}

// ---- end of Speakers ----


// ---- Languages and translation ------------------------------------------
// The languages bar, tracks, the Translate menu.

function setupLangs() {}

function renderLangs() {}

function onTranslateProgress(progress) {}

// ---- end of Languages and translation ----


// ---- Exports ------------------------------------------------------------
// Caption exports, the video box and its five events.

function setupExports() {}

function onVideoToolProgress(progress) {}

function onVideoToolDone() {}

function onVideoProgress(fraction) {}

function onVideoDone(path) {}

function onVideoError(text) {}

// ---- end of Exports ----


// ---- Settings view ------------------------------------------------------
// Offline model cards, caption length, integrations; refilled on every visit.

// The custom caption-length fields, their settings keys and bounds (the
// form's own min/max; Save enforces the same).
const LENGTH_FIELDS = [
  {id: "max-line-chars", key: "max_line_chars", min: 8, max: 80},
  {id: "max-lines", key: "max_lines", min: 1, max: 3},
  {id: "max-duration", key: "max_duration", min: 1, max: 20},
  {id: "pause", key: "pause", min: 0.1, max: 3},
];

// What "Show panel files" reveals; null until the Adobe card has loaded.
let adobeDir = null;

function setupSettings() {
  $("caption-length").addEventListener("change", dimCustom);
  $("save-settings").addEventListener("click", () => saveSettingsForm());
  $("model-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_download").catch((e) => settingsState(errorText(e)));
  });
  $("import-model").addEventListener("click", () => importModel());
  $("install-adobe").addEventListener("click", () => installAdobe());
  $("reveal-adobe").addEventListener("click", () => revealAdobe());
  $("install-resolve").addEventListener("click", () => installResolve());
}

function settingsState(text) {
  $("settings-state").textContent = text;
}

function dimCustom() {
  $("custom-length").classList.toggle("off", $("caption-length").value !== "custom");
}

function checkedValue(name) {
  const el = document.querySelector('input[name="' + name + '"]:checked');
  return el ? el.value : null;
}

async function loadSettingsView() {
  let state;
  try {
    state = await refreshMode();
  } catch (_) {
    return;
  }
  const {info, models} = state;
  for (const radio of document.querySelectorAll('input[name="mode"]')) radio.checked = radio.value === settings.mode;
  $("use-gpu").checked = settings.use_gpu === true;
  const captions = settings.captions || {};
  for (const f of LENGTH_FIELDS) $(f.id).value = captions[f.key] == null ? "" : String(captions[f.key]);
  $("raw-timing").checked = settings.raw_timing === true;
  $("notify-done").checked = settings.notify_when_done !== false;
  $("share-usage").checked = settings.share_usage !== false;
  $("caption-length").value = settings.caption_length || "short";
  dimCustom();
  if (typeof showAccount === "function") showAccount(info);
  if (info.offline_engine === true) renderModels(models);
  loadAdobe();
  loadResolve();
}

// ---- models

function renderModels(models) {
  if (!downloading) show($("model-progress"), false);
  const list = $("models");
  list.innerHTML = "";
  for (const m of models) {
    const installed = m.installed === true;
    const row = document.createElement("li");
    row.className = "model-row" + (installed ? " ok" : "");
    let action;
    if (installed) {
      action = '<button type="button" class="btn outline sm model-delete">Delete</button>';
    } else if (m.available === true) {
      const mb = Number(m.bytes) > 0 ? Math.round(Number(m.bytes) / 1e6) : 0;
      action = '<button type="button" class="btn primary sm model-download">' + icon("download") + "Download</button>" +
        (mb ? '<span class="small muted">' + esc(" · " + mb + " MB") + "</span>" : "");
    } else {
      action = '<span class="small muted">Not published yet</span>';
    }
    row.innerHTML = '<label class="model-pick"><input type="radio" name="model" value="' + esc(m.id) + '"' +
      (m.id === settings.model ? " checked" : "") + (installed ? "" : " disabled") + "> " +
      '<span class="model-label">' + esc(m.label) + "</span>" +
      (installed ? '<span class="badge ok">Installed</span>' : "") + "</label>" +
      '<span class="model-action">' + action + "</span>";
    const del = row.querySelector(".model-delete");
    if (del) del.addEventListener("click", () => deleteModel(m.id));
    const get = row.querySelector(".model-download");
    if (get) get.addEventListener("click", () => downloadModel(m.id));
    list.append(row);
  }
}

function downloadModel(id) {
  downloading = true;
  show($("model-progress"), true);
  $("model-bar").style.width = "0%";
  $("model-text").textContent = "Starting";
  orvek.invoke("download_model", {id}).catch((e) => modelError(errorText(e)));
}

async function deleteModel(id) {
  try {
    await orvek.invoke("delete_model", {id});
  } catch (e) {
    settingsState(errorText(e));
    return;
  }
  await loadSettingsView();
}

function onModelProgress(progress) {
  const done = Number(progress && progress.done) || 0;
  const total = Number(progress && progress.total) || 0;
  $("model-bar").style.width = (total > 0 ? Math.round((done / total) * 100) : 0) + "%";
  $("model-text").textContent = total > 0 && done >= total ? "Checking the download…"
    : Math.round(done / 1e6) + " / " + Math.round(total / 1e6) + " MB";
}

function onModelDone() {
  downloading = false;
  show($("model-progress"), false);
  settingsState("Model installed.");
  loadSettingsView();
}

function onModelError(text) {
  modelError(text === "cancelled" ? "Download cancelled." : errorText(text));
}

function modelError(text) {
  downloading = false;
  show($("model-progress"), false);
  // The page never shows the bare word a cancel ends with.
  settingsState(text === "cancelled" ? "Download cancelled." : text);
}

async function importModel() {
  let chosen;
  try {
    chosen = await orvek.dialog.open({filters: [{name: "Orvek Quorel model", extensions: ["gguf"]}]});
  } catch (e) {
    if (e !== "cancelled") settingsState(errorText(e));
    return;
  }
  const path = typeof chosen === "string" ? chosen : chosen && typeof chosen.path === "string" ? chosen.path : "";
  if (!path) return;
  settingsState("Checking the model file…");
  let id;
  try {
    id = await orvek.invoke("import_model", {path});
  } catch (e) {
    settingsState(errorText(e));
    return;
  }
  settingsState("Model imported.");
  await loadSettingsView();
  // Selected, so that Save stores it as the model.
  for (const radio of document.querySelectorAll('input[name="model"]')) {
    if (radio.value === id) radio.checked = true;
  }
}

// ---- saving

function boundedField(f) {
  const n = Number($(f.id).value);
  return Math.min(Math.max(f.min, Number.isFinite(n) ? n : 0), f.max);
}

async function saveSettingsForm() {
  if (!settings) return;
  const captions = {...settings.captions};
  for (const f of LENGTH_FIELDS) captions[f.key] = boundedField(f);
  const record = {
    ...settings,
    mode: checkedValue("mode") || settings.mode,
    model: checkedValue("model") || settings.model,
    use_gpu: $("use-gpu").checked,
    raw_timing: $("raw-timing").checked,
    notify_when_done: $("notify-done").checked,
    share_usage: $("share-usage").checked,
    caption_length: $("caption-length").value,
    captions,
  };
  let applied;
  try {
    await orvek.invoke("save_settings", {settings: record});
    await refreshMode();
    applied = await applySettingsToOpenFile();
  } catch (e) {
    settingsState(errorText(e));
    return;
  }
  settingsState(applied ? "Saved and applied to the open file." : "Saved.");
}

// ---- integrations

function checkRows(list, rows) {
  list.innerHTML = rows.map(([name, ok, note]) =>
    '<li class="' + (ok ? "ok" : "") + '">' + icon(ok ? "check" : "x", "check-mark") +
    '<span class="check-name">' + esc(name) + '</span><span class="check-note">' + esc(note) + "</span></li>").join("");
}

function appFolder(folder) {
  return String(folder).replace(/^Adobe /, "");
}

// `quiet`: the state line is left alone (a reload after an install).
async function loadAdobe(quiet) {
  let st;
  try {
    st = await orvek.invoke("adobe_status");
  } catch (e) {
    if (!quiet) $("adobe-state").textContent = errorText(e);
    return;
  }
  const packages = Array.isArray(st.packages) ? st.packages : [];
  const dir = String(st.dir == null ? "" : st.dir);
  adobeDir = packages.length ? dir + (dir.includes("\\") ? "\\" : "/") + packages[0] : dir;
  const aePanel = packages.some((p) => String(p).endsWith(".zxp"));
  const panel = st.cep_installed ? ", panel installed" : "";
  const missing = "Not installed on this computer";
  checkRows($("adobe-list"), [
    ["Premiere Pro", !!st.premiere, st.premiere ? appFolder(st.premiere) + " found" + panel : missing],
    ["After Effects", !!st.after_effects && aePanel,
      !st.after_effects ? missing : aePanel ? appFolder(st.after_effects) + " found" + panel
        : "Found, but this build has no After Effects panel"],
    ["Creative Cloud app", st.creative_cloud === true, st.creative_cloud === true
      ? "Found (used for Premiere Pro 25.6 and later)" : "Not found (only needed for Premiere Pro 25.6 and later)"],
  ]);
  $("install-adobe").disabled = packages.length === 0;
  if (quiet) return;
  $("adobe-state").textContent = st.premiere || st.after_effects ? ""
    : "Neither Premiere Pro nor After Effects is on this computer yet. You can install the panels now; they appear once you install the Adobe app.";
}

async function installAdobe() {
  $("adobe-state").textContent = "Installing the panels…";
  let results;
  try {
    results = await orvek.invoke("install_adobe_panels");
  } catch (e) {
    $("adobe-state").textContent = errorText(e);
    return;
  }
  const list = Array.isArray(results) ? results : [];
  const good = list.filter((r) => r.ok === true);
  const parts = [];
  if (good.length) {
    parts.push("Done: " + good.map((r) => r.name).join(" and ") +
      " installed. Restart your Adobe app, then open the panel from the Window menu (steps above).");
  }
  for (const r of list) if (r.ok !== true) parts.push(r.message);
  $("adobe-state").textContent = parts.filter((p) => p != null && p !== "").join(" ");
  loadAdobe(true);
}

async function revealAdobe() {
  if (adobeDir == null) return;
  try {
    await orvek.opener.revealItemInDir(adobeDir);
  } catch (e) {
    $("adobe-state").textContent = errorText(e);
  }
}

async function loadResolve(quiet) {
  let st;
  try {
    st = await orvek.invoke("resolve_status");
  } catch (e) {
    if (!quiet) $("resolve-state").textContent = errorText(e);
    return;
  }
  checkRows($("resolve-list"), [
    ["DaVinci Resolve", st.resolve === true, st.resolve === true ? "Found"
      : "Not found in the usual place (you can still install the script)"],
    ["Orvek Lumetra script", st.installed === true, st.installed === true ? "Installed"
      : st.outdated === true ? "An older version is installed: click Install for Resolve to update it" : "Not installed yet"],
  ]);
  $("install-resolve").innerHTML = icon("download") + esc(st.outdated === true ? "Update Resolve script" : "Install for Resolve");
}

async function installResolve() {
  $("resolve-state").textContent = "Installing…";
  try {
    await orvek.invoke("install_resolve_script");
  } catch (e) {
    $("resolve-state").textContent = errorText(e);
    return;
  }
  $("resolve-state").textContent = "Installed. Restart DaVinci Resolve, then open Workspace → Scripts → Orvek Lumetra.";
  loadResolve(true);
}

// ---- end of Settings view ----


// ---- Events and start-up ------------------------------------------------

setupShell();
setupSignin();
setupJobs();
setupCues();
setupPreview();
setupStyle();
setupSpeakers();
setupLangs();
setupExports();
setupSettings();

const EVENTS = {
  "job-update": (p) => onJobUpdate(p),
  "job-done": (p) => onJobDone(p),
  "job-error": (p) => onJobError(p),
  "translate-progress": (p) => onTranslateProgress(p),
  "model-progress": (p) => onModelProgress(p),
  "model-done": () => onModelDone(),
  "model-error": (p) => onModelError(p),
  "video-tool-progress": (p) => onVideoToolProgress(p),
  "video-tool-done": () => onVideoToolDone(),
  "video-progress": (p) => onVideoProgress(p),
  "video-done": (p) => onVideoDone(p),
  "video-error": (p) => onVideoError(p),
  "confirm-close": (p) => confirmClose(p),
};
for (const [name, handle] of Object.entries(EVENTS)) orvek.listen(name, (e) => handle(e.payload));

refreshMode().then(() => {
  Promise.resolve().then(loadJobs).catch(() => {});
  Promise.resolve().then(loadFonts).catch((e) => alertError(errorText(e)));
  if (settings.mode === "cloud" && appInfo.account == null) needKey();
  else maybeGuide();
}, (e) => alertError(errorText(e)));

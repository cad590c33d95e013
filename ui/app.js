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

// The views of the Captions view take turns: the work screen replaces the
// sign-in card as it replaces the drop zone.
function showWorkArea() {
  show($("signin"), false);
  document.body.classList.remove("signing-in");
  show($("drop"), false);
  show($("jobs"), false);
  show($("work"));
}

function alertError(message) {
  setAlert($("error"), "alert", message);
  showWorkArea();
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
  // The reply holds the page's style only when every change was stored
  // before it was asked for; a change still waiting, sent, refused or made
  // since is newer than the reply, and the page keeps it.
  const storedAtAsk = styleStored;
  // Every other field the page changes while the reply is on its way is
  // newer than the reply too, and the page keeps it.
  const asked = settings ? fieldTexts(settings) : null;
  const stored = await orvek.invoke("get_settings");
  if (settings && storedAtAsk !== styleEdits) stored.style = settings.style;
  if (settings && asked) {
    for (const [key, text] of Object.entries(fieldTexts(settings))) {
      if (key !== "style" && text !== asked[key]) stored[key] = settings[key];
    }
  }
  settings = stored;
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

// Each top-level field of a settings record as JSON, to tell which changed.
function fieldTexts(record) {
  const out = {};
  for (const [key, value] of Object.entries(record)) out[key] = JSON.stringify(value);
  return out;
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
  // The legal line names the two links: without them it would read "the and".
  for (const el of document.querySelectorAll(".site-item, .legal")) show(el, SITE !== "");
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

function editorQuitQuestion(message) {
  return "The caption you are editing cannot be saved: " + message + " Quit anyway? What you typed there is lost.";
}

let quitAsking = false;

// "confirm-close": the close guard has flushed already; this flushes what
// changed while the question was open.
function confirmClose(n) {
  return quitAfter(async () => {
    if (!(await ask(quitQuestion(Number(n))))) return false;
    const problem = saveOpenEditors();
    return problem === null || ask(editorQuitQuestion(problem));
  });
}

// One quit dialogue at a time: its questions, then the flush and the quit.
async function quitAfter(questions) {
  if (quitAsking) return;
  quitAsking = true;
  try {
    if (!(await questions())) return;
    await flushEdits();
    await orvek.invoke("quit_app");
  } catch (e) {
    toast(errorText(e), {error: true});
  } finally {
    quitAsking = false;
  }
}

// The window's close: what the open caption editors hold is saved with the
// rest when it passes their checks. Otherwise the window stays open and the
// page asks first, then quits by itself (asking about unfinished uploads as
// the close would have).
async function beforeClose() {
  const problem = saveOpenEditors();
  if (problem === null) return flushEdits();
  quitWithEditor(problem);
  return "keep-open";
}

function quitWithEditor(problem) {
  return quitAfter(async () => {
    if (!(await ask(editorQuitQuestion(problem)))) return false;
    const uploads = Array.from(jobs.values()).filter((e) => e.state === "running" && e.started !== true).length;
    return uploads === 0 || ask(quitQuestion(uploads));
  });
}

function setupShell() {
  $("tab-captions").addEventListener("click", () => tab("captions"));
  $("tab-settings").addEventListener("click", () => tab("settings"));
  $("signin-logo").replaceChildren($("brand-logo").firstElementChild.cloneNode(true));
  setupLinks();
  setupGuide();
  setupDrop();
  orvek.onBeforeClose(beforeClose);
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
    // Without the maker's site in the build these would open nothing.
    if (hasKey && SITE) {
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
      for (const id of ["progress-box", "cancel", "retranscribe", "result", "warn", "video-box"]) show($(id), false);
      $("file-name").textContent = baseName(p);
      $("file-meta").textContent = "";
    }
    alertError("“" + baseName(p) + "” is not a supported audio or video file.");
    return;
  }
  // What the open editors hold is saved first; one that cannot be saved
  // keeps the file shown.
  if (!leaveEditors()) return;
  let id = null;
  let error = null;
  try {
    id = await orvek.invoke("transcribe", {path: p, fresh: fresh === true});
  } catch (e) {
    error = errorText(e);
  }
  // So is an editor opened meanwhile; a started job goes on in the list.
  if (!leaveEditors()) {
    if (error !== null) toast(error, {error: true});
    return;
  }
  showWork(id, p);
  if (error !== null) fail(error);
}

function unloadPlayer() {
  previewLoad++;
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
  exportState("");
  showWorkArea();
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
  // What the open editors hold is saved first; one that cannot be saved
  // keeps the file shown.
  if (!leaveEditors()) return;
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
  for (;;) {
    // What the open editors hold is saved first; one that cannot be saved
    // keeps the shown file.
    if (!leaveEditors()) return;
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
    // An editor opened while the job was read goes the same way, and this
    // job is read again after its save.
    if (editorsOpen()) continue;
    showResult(done);
    tab("captions");
    return;
  }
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
const cueView = {h: [], est: 64, measured: 0, sum: 0, frozen: false, raf: 0, from: -1, to: -1, at: null,
  // The list's scroll position while shown and its visible height at the
  // last draw; a position decided while hidden waits in wantTop.
  top: 0, height: 0, wantTop: null};

// One pending save per job: a job's newer edit replaces only its own.
const pendingSaves = new Map(); // job id -> {timer, args}
const inFlightSaves = new Set(); // promises of sent saves
// Jobs whose last save failed and were told so; cleared by a success.
const saveFailedShown = new Set();
const SAVE_DELAY_MS = 500;
// Per open file (its `current` record): the last non-empty captions of each
// language, as opened or as last scheduled for saving. Deletions empty the
// live lists in place, and a list emptied so is never saved: its language is
// saved as kept here.
const keptTracks = new WeakMap();
// The cue each open editor was opened on, by its row.
const editorCue = new WeakMap();
// A regroup reply that came while an editor was open: it waits until the
// editors close (and is asked again when an edit changed the words).
let heldRegroup = null;

function setupCues() {
  const list = $("cue-list");
  list.addEventListener("scroll", () => {
    if (cueShown(list)) cueView.top = list.scrollTop;
    if (cueView.raf) return;
    cueView.raf = requestAnimationFrame(() => {
      cueView.raf = 0;
      drawCues(false);
    });
  }, {passive: true});
  list.addEventListener("wheel", onCueWheel, {passive: false});
  // A list rebuilt while hidden (the Settings view in front) reads and
  // takes no scroll position: it gets the kept one when it shows again.
  new ResizeObserver(() => {
    if (cueView.wantTop === null || !cueShown(list)) return;
    list.scrollTop = cueView.wantTop;
    cueView.top = list.scrollTop;
    cueView.wantTop = null;
    drawCues(true);
  }).observe(list);
  list.addEventListener("click", onCueClick);
  document.addEventListener("keydown", onPageScrollKey);
  for (const b of document.querySelectorAll("[data-len]")) {
    b.addEventListener("click", () => chooseLength(b.dataset.len));
  }
}

// Draws a shown result (called by showResult).
function renderResult() {
  const kept = {};
  for (const [code, track] of Object.entries(current.tracks)) keepTrack(kept, code, track);
  keptTracks.set(current, kept);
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
  const height = list.clientHeight;
  // A hidden list reads 0: it keeps the position it had while shown.
  if (height > 0) cueView.top = top;
  cueView.height = height;
  const from = cueIndexAt(offsets, top - CUE_OVERSCAN);
  const to = cueIndexAt(offsets, top + height + CUE_OVERSCAN);
  if (!force && from === cueView.from && to === cueView.to) return;
  const drawn = list.children;
  const rows = (a, b) => {
    const out = [];
    for (let i = a; i <= b; i++) out.push(cueRow(cues[i], i));
    return out.join("");
  };
  // The spacers keep their heights while the rows are swapped, so the
  // scroll position is never clamped to a shorter list.
  const pad = (px) => "<li class=\"cue-pad\" aria-hidden=\"true\" style=\"height:" + px + "px\"></li>";
  const kept = !force && cueView.from >= 0 && from <= cueView.to && to >= cueView.from &&
    drawn.length === cueView.to - cueView.from + 3;
  if (kept) {
    // Rows that stay in range stay as they are; only the edges change.
    for (let i = cueView.from; i < from; i++) drawn[1].remove();
    for (let i = to; i < cueView.to; i++) drawn[drawn.length - 2].remove();
    if (from < cueView.from) drawn[0].insertAdjacentHTML("afterend", rows(from, cueView.from - 1));
    if (to > cueView.to) drawn[drawn.length - 1].insertAdjacentHTML("beforebegin", rows(cueView.to + 1, to));
    drawn[0].style.height = offsets[from] + "px";
    drawn[drawn.length - 1].style.height = offsets[cues.length] - offsets[to + 1] + "px";
  } else {
    list.innerHTML = pad(offsets[from]) + rows(from, to) + pad(offsets[cues.length] - offsets[to + 1]);
  }
  cueView.from = from;
  cueView.to = to;
  const firstVisible = cueIndexAt(offsets, top);
  let shift = 0;
  for (let i = from; i <= to; i++) {
    const h = drawn[i - from + 1].getBoundingClientRect().height;
    if (h === 0 || h === cueView.h[i]) continue;
    if (i < firstVisible) shift += h - cueView.h[i];
    if (cueView.h[i] === cueView.est) {
      cueView.measured++;
      cueView.sum += h;
    }
    cueView.h[i] = h;
  }
  offsets = cueOffsets();
  drawn[0].style.height = offsets[from] + "px";
  drawn[drawn.length - 1].style.height = offsets[cues.length] - offsets[to + 1] + "px";
  if (shift !== 0) {
    list.scrollTop = top + shift;
    cueView.top = top + shift;
  }
}

// False while the list is not laid out (its view or the result hidden).
function cueShown(list) {
  return list.getClientRects().length > 0;
}

function renderCues(fromTop) {
  const list = $("cue-list");
  const cues = current.cues;
  const shown = cueShown(list);
  $("cue-count").textContent = String(cues.length);
  let anchor = null;
  if (!fromTop && cueView.at) {
    const old = cueOffsets();
    const top = shown ? list.scrollTop : cueView.wantTop !== null ? cueView.wantTop : cueView.top;
    const i = cueIndexAt(old, top);
    if (i < cueView.at.length) anchor = {t: cueView.at[i], dy: top - old[i]};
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
  let top = 0;
  if (anchor && cues.length) {
    let i = cues.findIndex((c) => c.start >= anchor.t - 0.001);
    if (i < 0) i = cues.length - 1;
    top = cueOffsets()[i] + Math.max(0, anchor.dy);
  }
  list.scrollTop = top;
  cueView.top = shown ? list.scrollTop : top;
  cueView.wantTop = shown ? null : top;
  drawCues(true);
  // A rebuild closes the editors; one reopened at once still holds a regroup.
  if (heldRegroup) Promise.resolve().then(resumeRegroup);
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

// Playback's row: marks go on a drawn row without reading the layout; when
// it lies outside the view, the list scrolls by the positions of its last
// draw and the scroll handler draws the rows that come into range.
function followCue(i) {
  const row = document.getElementById("cue-" + i);
  if (!row || cueView.height <= 0) return revealCue(i);
  const offsets = cueOffsets();
  let top = cueView.top;
  if (offsets[i] < top) top = offsets[i];
  else if (offsets[i + 1] > top + cueView.height) top = offsets[i + 1] - cueView.height;
  if (top !== cueView.top) {
    $("cue-list").scrollTop = top;
    cueView.top = top;
  }
  return row;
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

// Scrolling keys pressed on the page itself (no control has the focus) go
// to the caption list when the page does not scroll and the list does:
// the list is then the one part of the page that can move.
function onPageScrollKey(e) {
  if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  if (e.target !== document.body && e.target !== document.documentElement) return;
  const list = $("cue-list");
  const page = document.scrollingElement || document.documentElement;
  if (!cueShown(list) || page.scrollHeight > page.clientHeight + 1) return;
  if (list.scrollHeight <= list.clientHeight + 1) return;
  const view = Math.max(40, list.clientHeight - 40);
  const moves = {
    ArrowDown: 40, ArrowUp: -40, PageDown: view, PageUp: -view,
    " ": e.shiftKey ? -view : view, End: Infinity, Home: -Infinity,
  };
  const dy = moves[e.key];
  if (dy === undefined || (e.shiftKey && e.key !== " ")) return;
  e.preventDefault();
  if (dy === Infinity) list.scrollTop = list.scrollHeight;
  else if (dy === -Infinity) list.scrollTop = 0;
  else list.scrollTop += dy;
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
    keepingEditors(() => {
      current.cues.splice(i, 1);
      cuesEdited();
    });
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

// `kept`: the state of an editor carried over a rebuild (editorState).
function editCue(i, kept) {
  const row = revealCue(i);
  if (!row) return;
  if (!kept) $("player").pause();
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
  editorCue.set(row, c);
  const text = row.querySelector(".t-text");
  for (const field of row.querySelectorAll(".t-start, .t-end")) {
    field.addEventListener("input", () => { field.dataset.typed = "1"; });
  }
  if (kept) {
    text.value = kept.text;
    for (const [sel, f] of [[".t-start", kept.start], [".t-end", kept.end]]) {
      if (!f.typed) continue;
      row.querySelector(sel).value = f.value;
      row.querySelector(sel).dataset.typed = "1";
    }
    row.querySelector(".err").textContent = kept.err;
  }
  const save = () => saveCueEditor(row, i, c);
  // Closing this editor keeps the others open with what they hold.
  const cancel = () => keepingEditors(() => renderCues(false), {only: otherEditors(row)});
  row.querySelector(".e-save").addEventListener("click", save);
  row.querySelector(".e-cancel").addEventListener("click", cancel);
  row.querySelector(".e-del").addEventListener("click", () => {
    keepingEditors(() => {
      current.cues.splice(i, 1);
      cuesEdited();
    }, {only: otherEditors(row)});
  });
  text.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      cancel();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  });
  if (!kept || kept.focused) text.focus({preventScroll: true});
  // A rebuild the user did not start leaves the list where it is.
  if (!kept) showEditor(row);
}

// The opened editor is taller than its row: scroll the list, then the
// window, so that all of it (Save and Cancel included) is in view. A list
// or window too short for it shows its top.
function showEditor(row) {
  const list = $("cue-list");
  const box = list.getBoundingClientRect();
  const viewTop = box.top + list.clientTop;
  let r = row.getBoundingClientRect();
  const below = r.bottom - (viewTop + list.clientHeight);
  if (below > 0) list.scrollTop += Math.min(below, r.top - viewTop);
  r = row.getBoundingClientRect();
  const barBottom = $("bar").getBoundingClientRect().bottom;
  const pageBelow = r.bottom - window.innerHeight;
  if (pageBelow > 0) window.scrollBy(0, Math.min(pageBelow, r.top - barBottom));
  else if (r.top < barBottom) window.scrollBy(0, r.top - barBottom);
}

function editorsOpen() {
  return cueView.frozen && openEditorRows().length > 0;
}

function openEditorRows() {
  return Array.from($("cue-list").querySelectorAll("li.editing")).filter((row) => editorCue.has(row));
}

// What an open editor holds, to carry it over a rebuild.
function editorState(row) {
  const field = (sel) => {
    const f = row.querySelector(sel);
    return {value: f.value, typed: f.dataset.typed === "1"};
  };
  return {
    row,
    cue: editorCue.get(row),
    index: Number(row.dataset.i),
    text: row.querySelector(".t-text").value,
    start: field(".t-start"),
    end: field(".t-end"),
    err: row.querySelector(".err").textContent,
    focused: row.contains(document.activeElement),
  };
}

function editorChanged(e) {
  return e.text !== (e.cue.lines || []).join("\n") || e.start.typed || e.end.typed;
}

// Runs a rebuild of the list that the open editors did not make, keeping
// them with what was typed in them, each on its own caption (the same cue
// object) after the rebuild, or at the position `place` gives it (a change
// that replaces the cues one for one). `only`: the editors to keep.
function keepingEditors(change, {only, place} = {}) {
  const open = only || openEditorRows().map(editorState);
  change();
  for (const e of open) {
    const j = place ? place(e) : current.cues.indexOf(e.cue);
    if (j >= 0 && j < current.cues.length) editCue(j, e);
  }
}

// The open editors but the one in `row`.
function otherEditors(row) {
  return openEditorRows().filter((r) => r !== row).map(editorState);
}

// Saves what the open editors hold, each when it passes the editor's checks;
// returns the message of the first that does not (null when none), whose
// editor stays open with the message shown.
function saveOpenEditors() {
  const open = openEditorRows().map(editorState).filter(editorChanged);
  if (!open.length) return null;
  let problem = null;
  const failed = [];
  let saved = 0;
  for (const e of open) {
    const got = readCueEditor(e.row, Number(e.row.dataset.i), e.cue);
    if (got.error) {
      e.row.querySelector(".err").textContent = got.error;
      e.err = got.error;
      failed.push(e);
      if (problem === null) problem = got.error;
    } else {
      current.cues[Number(e.row.dataset.i)] = got.cue;
      saved++;
    }
  }
  if (saved) keepingEditors(cuesEdited, {only: failed});
  return problem;
}

// Before the list is left for another language or file: saves what the open
// editors hold and closes them. False when one fails its checks: it stays
// open with its message, and the list must stay.
function leaveEditors() {
  if (saveOpenEditors() !== null) return false;
  if (editorsOpen()) renderCues(false);
  return true;
}
// A time field nobody typed into keeps the cue's exact time: the fields
// show tenths, and re-reading them would move the caption (and often
// overlap a neighbour 40 ms away).
function editedTime(field, exact) {
  return field.dataset.typed === "1" ? parseTime(field.value) : exact;
}

// The cue that the editor in `row` (on cue i, opened on `c`) makes, or the
// message of the first check it fails.
function readCueEditor(row, i, c) {
  const lines = row.querySelector(".t-text").value.split("\n")
    .map((l) => l.trim().replace(/\s+/g, " ")).filter((l) => l !== "");
  if (!lines.length) return {error: "Type the caption text, or use Delete caption."};
  const start = editedTime(row.querySelector(".t-start"), c.start);
  const end = editedTime(row.querySelector(".t-end"), c.end);
  if (Number.isNaN(start) || Number.isNaN(end)) return {error: "Write times like 01:23.4"};
  if (end - start < 0.2) return {error: "End must be at least 0.2 s after start."};
  const prev = current.cues[i - 1];
  const next = current.cues[i + 1];
  if ((prev && start < prev.end - 0.001) || (next && end > next.start + 0.001)) {
    return {error: "Times overlap the caption before or after."};
  }
  const tokens = lines.join(" ").split(" ");
  const cue = {start, end, lines, words: retime(c, tokens, start, end)};
  if (c.speaker !== undefined && c.speaker !== null) cue.speaker = c.speaker;
  return {cue};
}

function saveCueEditor(row, i, c) {
  const got = readCueEditor(row, i, c);
  if (got.error) {
    row.querySelector(".err").textContent = got.error;
    return;
  }
  const others = otherEditors(row);
  current.cues[i] = got.cue;
  keepingEditors(cuesEdited, {only: others});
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
  if (editorsOpen()) {
    heldRegroup = {record: current, lang: current.lang, words: current.words, cues};
    markLength();
    return;
  }
  heldRegroup = null;
  current.cues = cues;
  current.tracks[current.lang] = {cues: current.cues, words: current.words};
  renderCues(false);
  renderSpeakers();
  markLength();
  lastCue = -2;
  paint();
  saveEdits();
}

// What a regroup is asked for: the shown track of the open file.
function shownWords() {
  return {record: current, lang: current.lang, words: current.words};
}

// A reply belongs to the captions it was made from: another file, another
// language or an edit since then drops it.
function stillShown(asked) {
  return current === asked.record && current.lang === asked.lang && current.words === asked.words;
}

async function chooseLength(length) {
  if (!current.words.length) return;
  const asked = shownWords();
  let cues;
  try {
    cues = await orvek.invoke("regroup", {words: asked.words, length});
  } catch (e) {
    alertError(errorText(e));
    return;
  }
  // The native side has stored the length whatever is shown now.
  if (settings) settings.caption_length = length;
  if (!stillShown(asked)) {
    markLength();
    return;
  }
  regrouped(cues);
}

// A held regroup once the editors have closed: applied as it came when the
// words are those it was made from, else asked again with the words now.
function resumeRegroup() {
  const held = heldRegroup;
  if (!held || editorsOpen()) return;
  heldRegroup = null;
  if (held.record !== current || held.lang !== current.lang) return;
  if (held.words === current.words) {
    regrouped(held.cues);
    return;
  }
  const words = current.words;
  if (!words.length) return;
  orvek.invoke("regroup", {words, length: lengthSetting()}).then((cues) => {
    if (held.record === current && held.lang === current.lang && current.words === words) regrouped(cues);
  }, (e) => alertError(errorText(e)));
}

async function applySettingsToOpenFile() {
  if (!current.words.length) return false;
  const asked = shownWords();
  const cues = await orvek.invoke("regroup", {words: asked.words, length: lengthSetting()});
  if (!stillShown(asked)) return false;
  regrouped(cues);
  return true;
}

// Copies of a track's lists into `kept` under `code` when it has captions;
// what is kept for the language (its last captions, or the empty track).
function keepTrack(kept, code, track) {
  if (track.cues.length) kept[code] = {cues: track.cues.slice(), words: (track.words || []).slice()};
  return kept[code] || {cues: [], words: []};
}

function saveEdits() {
  const id = current.jobId;
  if (id == null || !current.cues.length) return;
  const pending = pendingSaves.get(id);
  if (pending) clearTimeout(pending.timer);
  // Copies, taken now: later deletions empty the live lists in place.
  if (!keptTracks.has(current)) keptTracks.set(current, {});
  const kept = keptTracks.get(current);
  const source = keepTrack(kept, current.source, current.tracks[current.source] || {cues: current.cues, words: current.words});
  const translations = {};
  for (const [code, track] of Object.entries(current.tracks)) {
    if (code !== current.source) translations[code] = keepTrack(kept, code, track).cues;
  }
  const args = {id, cues: source.cues, words: source.words, speakers: (current.speakers || []).slice(), translations};
  const timer = setTimeout(() => sendSave(id), SAVE_DELAY_MS);
  pendingSaves.set(id, {timer, args});
}

function sendSave(id) {
  const pending = pendingSaves.get(id);
  if (!pending) return Promise.resolve();
  clearTimeout(pending.timer);
  pendingSaves.delete(id);
  // Never an emptied caption list.
  if (!pending.args.cues.length) return Promise.resolve();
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

const VIDEO_EXT = ["mp4", "mov", "m4v"];
// The export canvas of each frame when there is no picture.
const FRAME_SIZE = {
  landscape: {width: 1920, height: 1080},
  vertical: {width: 1080, height: 1920},
  square: {width: 1080, height: 1080},
};
const AUDIO_TEXT = "Audio file: captions are shown over a plain background.";
const CANT_PLAY_TEXT = "This file can\u2019t be played here. Captions and exports still work.";

let fontList = [];
// Family name to the one shared load of both of its weights.
const fontLoads = new Map();
// The index of the cue drawn in the preview; -1 none, -2 repaint whatever it shows.
let lastCue = -2;
// The media path whose fallback sound was last asked for; never cleared.
let previewFor = "";
// Counts the player's loads; a load still waiting for its frame runs only
// while it is the last one asked for.
let previewLoad = 0;
// Text is measured for wrapping in one off-screen context.
let measure = null;
let paintFrame = 0;
// The word pieces of the drawn caption and whether each is lit.
let pieces = [];

// The current style: the settings' copy, else the page's default.
function style() {
  return settings && settings.style ? settings.style : DEFAULT_STYLE;
}

// Also sets up the play button.
function setupPreview() {
  const player = $("player");
  const play = $("play");
  const seek = $("seek");
  player.addEventListener("loadedmetadata", onPreviewMetadata);
  player.addEventListener("error", onPreviewError);
  for (const name of ["timeupdate", "play", "pause", "ended"]) player.addEventListener(name, tick);
  player.addEventListener("play", () => {
    paint();
    paintWhilePlaying();
  });
  player.addEventListener("pause", () => paint());
  player.addEventListener("seeked", () => paint());
  play.addEventListener("click", () => {
    if (player.paused) playQuietly();
    else player.pause();
  });
  $("screen").addEventListener("click", (e) => {
    if (!play.contains(e.target)) play.click();
  });
  seek.addEventListener("input", () => {
    const t = Number(seek.value);
    player.currentTime = Number.isFinite(t) ? t : 0;
  });
  window.addEventListener("resize", () => {
    lastCue = -2;
    paint();
  });
  // The screen can change size without a window resize (the page's scroll
  // bar, the column's layout): the caption follows it.
  if (typeof ResizeObserver === "function") {
    new ResizeObserver(() => {
      const screen = $("screen");
      if (!screenBox || ((screen.clientWidth || 300) === screenBox.W && (screen.clientHeight || 300) === screenBox.H)) return;
      applyStyle();
    }).observe($("screen"));
  }
  tick();
}

// A refused play is not worth a message.
function playQuietly() {
  try {
    Promise.resolve($("player").play()).catch(() => {});
  } catch (_) {
    // ignored: nothing to play
  }
}

function isVideoPath(path) {
  const p = String(path || "");
  const dot = p.lastIndexOf(".");
  return dot >= 0 && VIDEO_EXT.includes(p.slice(dot + 1).toLowerCase());
}

// Loads the open file into the player.
function loadPreview() {
  const player = $("player");
  const note = $("no-video");
  const video = isVideoPath(current.path);
  player.classList.toggle("audio-only", !video);
  if (video) {
    note.textContent = "";
    show(note, false);
  } else {
    note.textContent = AUDIO_TEXT;
    show(note);
  }
  // The player's load sets up its media pipeline on the page's thread and
  // holds back the next frame for it (most of a second on the first file of
  // a run): it waits until the result's first frame is out.
  const load = ++previewLoad;
  const path = String(current.path || "");
  afterNextRendering(() => {
    if (load !== previewLoad || String(current.path || "") !== path) return;
    player.src = orvek.assetUrl(path);
    player.load();
  });
}

// Runs `fn` in a task after the page's next rendering: a resize observer's
// first report comes inside that rendering, before its paint, and a message
// posted from there is handled after it. Unlike animation frames and timers,
// neither is held back by a clock the page is given.
function afterNextRendering(fn) {
  const watch = new ResizeObserver(() => {
    watch.disconnect();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => fn();
    channel.port2.postMessage(null);
  });
  watch.observe(document.documentElement);
}

function onPreviewMetadata() {
  const player = $("player");
  const d = player.duration;
  $("seek").max = String(Number.isFinite(d) ? d : 0);
  tick();
  if (!player.videoWidth || !player.videoHeight) return;
  const r = player.videoWidth / player.videoHeight;
  const frame = r > 1.2 ? "landscape" : r < 0.85 ? "vertical" : "square";
  if (frame !== style().frame) styleChanged({frame});
  lastCue = -2;
  paint();
}

function onPreviewError() {
  const player = $("player");
  const path = current.path;
  // Taking the source away (another job, the drop zone) is no failure.
  if (!player.getAttribute("src") || !path) return;
  const note = $("no-video");
  player.classList.add("audio-only");
  show(note);
  if (previewFor === path) {
    note.textContent = CANT_PLAY_TEXT;
    return;
  }
  previewFor = path;
  note.textContent = "Getting the sound ready to play\u2026";
  orvek.invoke("preview_audio", {path}).then((wav) => {
    if (current.path !== path) return;
    note.textContent = isVideoPath(path)
      ? "The picture can\u2019t be shown here, so you hear the sound with the captions over a plain background."
      : AUDIO_TEXT;
    player.src = orvek.assetUrl(String(wav));
    player.load();
  }, () => {
    if (current.path === path) note.textContent = CANT_PLAY_TEXT;
  });
}

// The seek range, the clock and the play button.
function tick() {
  const player = $("player");
  const seek = $("seek");
  const t = Number.isFinite(player.currentTime) ? player.currentTime : 0;
  const d = Number.isFinite(player.duration) ? player.duration : 0;
  // Only a keyboard user's seek range is left alone: a mouse drag also
  // leaves the focus on it, and playback must go on moving it.
  if (!seek.matches(":focus-visible")) seek.value = String(t);
  $("clock").textContent = fmt(t) + " / " + fmt(d);
  const button = $("play");
  const name = player.paused ? "Play" : "Pause";
  if (button.getAttribute("aria-label") !== name || !button.firstChild) {
    button.innerHTML = icon(player.paused ? "play" : "pause");
    button.setAttribute("aria-label", name);
  }
}

// Moves the player to `t` seconds and plays.
function seekTo(t) {
  const n = Number(t);
  $("player").currentTime = Math.max(0, Number.isFinite(n) ? n : 0);
  playQuietly();
}

// One paint per display frame while the player plays.
function paintWhilePlaying() {
  if (paintFrame) return;
  const step = () => {
    paintFrame = 0;
    const player = $("player");
    if (player.paused || player.ended) return;
    paint();
    paintFrame = requestAnimationFrame(step);
  };
  paintFrame = requestAnimationFrame(step);
}

// ---- Fonts

function captionsLatin() {
  return isLatin(current.lang);
}

function drawsScript(f, latin) {
  return latin ? f.latin === true : f.ethiopic === true;
}

// The main caption font: the style's family when it draws the script, else
// the first that does, else the style's family anyway, else the first.
function fontInfo() {
  const latin = captionsLatin();
  const named = fontList.find((f) => f.family === style().font);
  if (named && drawsScript(named, latin)) return named;
  return fontList.find((f) => drawsScript(f, latin)) || named || fontList[0] || null;
}

// The family for words of the other script, when the main one lacks it.
function fallbackInfo() {
  const main = fontInfo();
  if (!main) return null;
  const other = !captionsLatin();
  if (drawsScript(main, other)) return null;
  return fontList.find((f) => drawsScript(f, other)) || null;
}

function fontAlias(f) {
  return "OrvekCap" + fontList.indexOf(f);
}

function fontStack() {
  const main = fontInfo();
  if (!main) return "sans-serif";
  const fallback = fallbackInfo();
  return "\"" + fontAlias(main) + "\"" + (fallback ? ", \"" + fontAlias(fallback) + "\"" : "");
}

async function loadFace(family, alias, bold) {
  const answer = await orvek.invoke("font_file", {family, bold});
  const bytes = answer instanceof ArrayBuffer || ArrayBuffer.isView(answer) ? answer : Uint8Array.from(answer || []);
  const face = new FontFace(alias, bytes, {weight: bold ? "700" : "400"});
  await face.load();
  document.fonts.add(face);
}

// Registers both weights of a family once; a failed load is forgotten so
// the next call tries again.
function ensureFont(f) {
  if (!f) return Promise.resolve();
  const name = f.family;
  let load = fontLoads.get(name);
  if (!load) {
    const alias = fontAlias(f);
    load = Promise.all([loadFace(name, alias, false), loadFace(name, alias, true)]);
    fontLoads.set(name, load);
    load.catch(() => {
      if (fontLoads.get(name) === load) fontLoads.delete(name);
    });
  }
  return load.then(() => undefined);
}

function ensureFonts() {
  return Promise.all([ensureFont(fontInfo()), ensureFont(fallbackInfo())]).then(() => undefined);
}

async function loadFonts() {
  const list = await orvek.invoke("list_fonts");
  fontList = Array.isArray(list) ? list : [];
  const choice = $("st-font");
  if (choice) {
    choice.replaceChildren(...fontList.map((f) => new Option(String(f.family), String(f.family))));
  }
  if (fontList.length && !fontList.some((f) => f.family === style().font)) {
    styleChanged({font: fontList[0].family});
  } else {
    fillStyleForm();
  }
  try {
    await ensureFonts();
  } finally {
    // Draw with what there is, even when a font file failed.
    lastCue = -2;
    paint();
  }
}

// ---- Picture, canvas and lines

// The screen's inner size as last read. A paint that only moves to another
// cue reuses it, so playback reads no layout; the observer below and every
// repaint of what is drawn read it again.
let screenBox = null;

function screenSize(fresh = true) {
  if (!fresh && screenBox) return screenBox;
  const s = $("screen");
  screenBox = {W: s.clientWidth || 300, H: s.clientHeight || 300};
  return screenBox;
}

function hasPicture() {
  const player = $("player");
  return player.videoWidth > 0 && player.videoHeight > 0 && !player.classList.contains("audio-only");
}

// The picture's rectangle inside the screen (object-fit: contain).
function pictureRect(fresh = true) {
  const {W, H} = screenSize(fresh);
  const player = $("player");
  if (!hasPicture()) return {x: 0, y: 0, w: W, h: H};
  const k = Math.min(W / player.videoWidth, H / player.videoHeight);
  const w = player.videoWidth * k;
  const h = player.videoHeight * k;
  return {x: (W - w) / 2, y: (H - h) / 2, w, h};
}

function canvasSize() {
  const player = $("player");
  if (hasPicture()) return {width: player.videoWidth, height: player.videoHeight};
  const f = FRAME_SIZE[style().frame] || FRAME_SIZE.landscape;
  return {width: f.width, height: f.height};
}

// The fewest lines that fit 90 % of the canvas, then the most even.
function wrapLine(line, f, bold) {
  const words = String(line == null ? "" : line).split(" ").filter((w) => w !== "");
  if (words.length < 2 || !f) return [words.join(" ")];
  const {width: W, height: H} = canvasSize();
  // The renderer's em: it never draws below 8 canvas pixels.
  const em = Math.max(8, H * Number(style().size_pct) / 100);
  const maxEm = 0.9 * W / em;
  if (!measure) measure = document.createElement("canvas").getContext("2d");
  measure.font = (bold ? "700" : "400") + " 100px " + fontStack();
  // As the caption is drawn: without kerning, like the export's renderer.
  measure.fontKerning = "none";
  const widths = words.map((w) => measure.measureText(w).width / 100);
  const space = measure.measureText(" ").width / 100;
  const n = words.length;
  const best = new Array(n + 1).fill(null);
  best[0] = {lines: 0, widest: 0, from: -1};
  for (let j = 1; j <= n; j++) {
    let w = -space;
    for (let i = j - 1; i >= 0; i--) {
      w += widths[i] + space;
      if (w > maxEm && j - i > 1) break;
      const b = best[i];
      const lines = b.lines + 1;
      const widest = Math.max(b.widest, w);
      const cur = best[j];
      if (!cur || lines < cur.lines || (lines === cur.lines && widest < cur.widest - 1e-9)) {
        best[j] = {lines, widest, from: i};
      }
    }
  }
  const out = [];
  for (let j = n; j > 0; j = best[j].from) out.unshift(words.slice(best[j].from, j).join(" "));
  return out;
}

function screenLines(c) {
  const f = fontInfo();
  const bold = style().bold === true;
  return (c.lines || []).flatMap((l) => wrapLine(l, f, bold));
}

function labeledCue(i) {
  return typeof labelCue === "function" ? labelCue(i) : current.cues[i];
}

function drawnCues() {
  const cues = labeledCues();
  return cues.map((c) => ({...c, lines: screenLines(c)}));
}

function hexRgb(hex) {
  const n = parseInt(String(hex).slice(1), 16);
  return Number.isFinite(n) ? [(n >> 16) & 255, (n >> 8) & 255, n & 255] : [0, 0, 0];
}

function applyStyle(fresh = true) {
  const s = style();
  const screen = $("screen");
  const classes = "screen" + (s.frame === "vertical" ? " vertical" : s.frame === "square" ? " square" : "");
  if (screen.className !== classes) {
    screen.className = classes;
    fresh = true;
  }
  const r = pictureRect(fresh);
  const H = screenSize(false).H;
  const em = Math.max(8, r.h * Number(s.size_pct) / 100);
  const stroke = em * Number(s.stroke_pct) / 100;
  const pad = s.box_enabled === true ? stroke : 0;
  const margin = r.h * Number(s.margin_pct) / 100;
  const main = fontInfo();
  const cap = $("caption");
  const cs = cap.style;
  cs.fontFamily = fontStack();
  cs.fontWeight = s.bold === true ? "700" : "400";
  cs.fontSize = em + "px";
  cs.lineHeight = String(main ? Number(main.ass_scale) : 1.3);
  cs.color = s.text_color;
  cs.left = r.x + 0.05 * r.w + "px";
  cs.width = 0.9 * r.w + "px";
  cs.top = "";
  cs.bottom = "";
  cs.transform = "";
  if (s.position === "top") {
    cs.top = r.y + margin - pad + "px";
  } else if (s.position === "center") {
    cs.top = r.y + r.h / 2 + "px";
    cs.transform = "translateY(-50%)";
  } else {
    cs.bottom = H - (r.y + r.h) + margin - pad + "px";
  }
  cs.webkitTextStroke = stroke > 0 ? 2 * stroke + "px " + s.stroke_color : "";
  cs.paintOrder = "stroke fill";
  const box = cap.querySelector(".box");
  if (box) {
    box.style.padding = pad + "px";
    const [red, green, blue] = hexRgb(s.box_color);
    box.style.background = s.box_enabled === true
      ? "rgba(" + red + ", " + green + ", " + blue + ", " + Number(s.box_opacity) + ")" : "transparent";
  }
}

// The caption markup of cue i: a box of lines of word pieces.
function captionMarkup(i) {
  const c = labeledCue(i);
  const words = c.words || [];
  let k = 0;
  const lines = screenLines(c).map((line) => line.split(" ").filter((p) => p !== "").map((piece) => {
    const w = words[k];
    const next = words[k + 1];
    k++;
    if (w && w.label === true) return "<span class=\"w\" data-l=\"1\">" + esc(piece) + "</span>";
    const s = w ? w.start : c.start;
    const e = next ? next.start : c.end;
    return "<span class=\"w\" data-s=\"" + esc(s) + "\" data-e=\"" + esc(e) + "\">" + esc(piece) + "</span>";
  }).join(" "));
  return "<span class=\"box\">" + lines.map((l) => "<span class=\"ln\">" + l + "</span>").join("") + "</span>";
}

// Draws the cue of the moment and colours the current word.
function paint() {
  const player = $("player");
  const cues = current.cues || [];
  const t = Number.isFinite(player.currentTime) ? player.currentTime : 0;
  let lo = 0;
  let hi = cues.length;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (cues[m].start <= t) lo = m + 1;
    else hi = m;
  }
  const found = lo - 1;
  let shown = found >= 0 && t < cues[found].end ? found : -1;
  if (shown < 0 && player.paused) shown = found + 1 < cues.length ? found + 1 : -1;
  const cap = $("caption");
  if (shown !== lastCue) {
    const redraw = lastCue === -2;
    lastCue = shown;
    for (const row of document.querySelectorAll("#cue-list li.on")) row.classList.remove("on");
    if (shown < 0) {
      cap.replaceChildren();
      pieces = [];
    } else {
      cap.innerHTML = captionMarkup(shown);
      pieces = Array.from(cap.querySelectorAll(".w:not([data-l])"),
        (el) => ({el, s: Number(el.dataset.s), e: Number(el.dataset.e), lit: false}));
      const row = !player.paused && !cueView.frozen ? followCue(shown) : document.getElementById("cue-" + shown);
      if (row) row.classList.add("on");
    }
    applyStyle(redraw);
  }
  const s = style();
  for (const p of pieces) {
    const lit = s.highlight === "karaoke" ? t >= p.s : s.highlight === "word" ? t >= p.s && t < p.e : false;
    if (lit === p.lit) continue;
    p.lit = lit;
    p.el.style.color = lit ? s.highlight_color : "";
  }
}

// ---- end of Preview ----


// ---- Style panel --------------------------------------------------------
// The style form, its debounced save_style and flushStyle.

// The engine's default caption style, field for field.
const DEFAULT_STYLE = Object.freeze({
  frame: "landscape",
  position: "bottom",
  margin_pct: 8,
  size_pct: 5,
  font: "Noto Sans Ethiopic",
  bold: true,
  text_color: "#FFFFFF",
  highlight: "word",
  highlight_color: "#FFD34D",
  stroke_color: "#000000",
  stroke_pct: 8,
  box_enabled: false,
  box_color: "#000000",
  box_opacity: 0.6,
});

// The control of each style field it edits.
const SF = {
  frame: "st-frame",
  margin_pct: "st-margin",
  size_pct: "st-size",
  font: "st-font",
  text_color: "st-text",
  highlight: "st-hl",
  highlight_color: "st-hl-color",
  stroke_color: "st-stroke-color",
  stroke_pct: "st-stroke",
  box_color: "st-box-color",
  box_opacity: "st-box-opacity",
};

// The number boxes for exact values; the box shows the value times `scale`.
const NUM = {
  margin_pct: {id: "st-margin-n", scale: 1},
  size_pct: {id: "st-size-n", scale: 1},
  stroke_pct: {id: "st-stroke-n", scale: 1},
  box_opacity: {id: "st-box-opacity-n", scale: 100},
};

// The pending save (at most one), the last save sent, and the text of the
// last refused one (null once a save is answered with success).
let styleTimer = 0;
let styleSaving = null;
let styleError = null;
// Style changes made, and the last of them that a save has stored.
let styleEdits = 0;
let styleStored = 0;

function setupStyle() {
  const form = $("style-form");
  form.addEventListener("submit", (e) => e.preventDefault());
  for (const [key, id] of Object.entries(SF)) {
    const el = $(id);
    el.addEventListener("input", () => {
      const patch = {[key]: el.type === "range" ? Number(el.value) : el.value};
      if (key === "box_color" || key === "box_opacity") patch.box_enabled = true;
      styleChanged(patch);
    });
  }
  for (const [key, {id, scale}] of Object.entries(NUM)) {
    const el = $(id);
    const typed = (committed) => {
      const raw = el.value.trim();
      const n = Number(raw);
      if (raw === "" || !Number.isFinite(n)) {
        if (committed) fillStyleForm();
        return;
      }
      const v = Math.min(Number(el.max), Math.max(Number(el.min), n));
      if (committed) el.value = String(v);
      const patch = {[key]: v / scale};
      if (key === "box_opacity") patch.box_enabled = true;
      styleChanged(patch);
    };
    el.addEventListener("input", () => typed(false));
    el.addEventListener("change", () => typed(true));
  }
  $("st-bold").addEventListener("change", () => styleChanged({bold: $("st-bold").checked}));
  $("st-box").addEventListener("change", () => styleChanged({box_enabled: $("st-box").checked}));
  for (const b of form.querySelectorAll("[data-pos]")) {
    b.addEventListener("click", () => styleChanged({position: b.dataset.pos}));
  }
  $("st-reset").addEventListener("click", () => styleChanged({...DEFAULT_STYLE}));
  fillStyleForm();
}

// Applies `patch` to the style, redraws and saves 400 ms after the last change.
function styleChanged(patch) {
  if (!settings) return;
  settings.style = {...style(), ...patch};
  styleEdits++;
  lastCue = -2;
  paint();
  fillStyleForm();
  if (Object.prototype.hasOwnProperty.call(patch, "font")) {
    // Lines are measured with the font, so draw again once it is in.
    Promise.resolve().then(() => ensureFonts()).then(() => {
      lastCue = -2;
      paint();
    }, (e) => alertError(errorText(e)));
  }
  clearTimeout(styleTimer);
  styleTimer = setTimeout(saveStyleNow, 400);
}

// Sends the whole style as it is now.
function saveStyleNow() {
  clearTimeout(styleTimer);
  styleTimer = 0;
  const edit = styleEdits;
  const sent = orvek.invoke("save_style", {style: style()}).then(() => {
    styleStored = Math.max(styleStored, edit);
    styleError = null;
    $("st-state").textContent = "Saved";
  }, (e) => {
    styleError = errorText(e);
    $("st-state").textContent = styleError;
  });
  styleSaving = sent;
  return sent;
}

function numberText(v) {
  return String(Math.round(v * 100) / 100);
}

// Shows the current style in every control.
function fillStyleForm() {
  const s = style();
  for (const [key, id] of Object.entries(SF)) {
    const el = $(id);
    const value = s[key] == null ? "" : String(s[key]);
    if (el.type === "color") el.value = value.toLowerCase();
    else el.value = value;
  }
  for (const [key, {id, scale}] of Object.entries(NUM)) {
    const el = $(id);
    // A box being typed into keeps what is typed.
    if (document.activeElement !== el && Number.isFinite(Number(s[key]))) el.value = numberText(Number(s[key]) * scale);
  }
  $("st-bold").checked = s.bold === true;
  $("st-box").checked = s.box_enabled === true;
  for (const b of $("style-form").querySelectorAll("[data-pos]")) {
    b.setAttribute("aria-pressed", b.dataset.pos === s.position ? "true" : "false");
  }
}

// Sends a pending style save now and waits for the saves sent so far.
// Never rejects: resolves to null when the native side holds the page's
// style, else to the text of the last refusal (an export stops on it).
async function flushStyle() {
  // A refused style is sent again: the stored one may differ from the page's.
  if (styleTimer || styleError !== null) saveStyleNow();
  // Answers come back in order: the last save sent is answered last.
  while (styleSaving) {
    const waiting = styleSaving;
    await waiting;
    if (styleSaving === waiting) styleSaving = null;
  }
  return styleError;
}

// ---- end of Style panel ----


// ---- Speakers -----------------------------------------------------------
// The speakers panel, the speaker menus, labels.

const SPK_COLORS = ["#245efe", "#27cdfe", "#302c94", "#e5484d", "#f5a524", "#17c964", "#9353d3", "#121291"];
const SPEAKER_WORD = {am: "ተናጋሪ", ti: "ተዛራቢ", om: "Dubbataa", en: "Speaker"};
const SPEAKER_MODES = ["off", "change", "every"];

// The one undo snapshot of the last speaker change: the JSON of the shown
// captions and the records before and after it, with the file and language
// it belongs to.
let undoState = null;
// Speaker number to the position (among its captions) played last.
const heard = new Map();
let showAllSpeakers = false;

function setupSpeakers() {
  $("speaker-list").addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("button") : null;
    if (!b) return;
    if (b.dataset.rename !== undefined) renameSpeaker(Number(b.dataset.rename), b);
    else if (b.dataset.hear !== undefined) hearSpeaker(Number(b.dataset.hear));
    else if (b.dataset.more !== undefined) mergeMenu(Number(b.dataset.more), b);
  });
  $("spk-more").addEventListener("click", () => {
    showAllSpeakers = !showAllSpeakers;
    renderSpeakers();
  });
  $("spk-apply").addEventListener("click", () => {
    const n = Number($("spk-count").value);
    if (Number.isInteger(n) && n > 0) groupSpeakers(n);
  });
  $("spk-mode").addEventListener("change", () => setSpeakerMode($("spk-mode").value));
  $("opt-speakers").addEventListener("change", () => setSpeakerLabels($("opt-speakers").checked));
}

function hasSpeaker(c) {
  return c != null && c.speaker !== undefined && c.speaker !== null;
}

function hasSpeakers() {
  return current.cues.some(hasSpeaker);
}

function spkRecord(id) {
  return (current.speakers || []).find((s) => s.id === id);
}

// The speaker numbers of the shown captions and of the records, ascending.
function speakerIds() {
  const ids = new Set(current.cues.filter(hasSpeaker).map((c) => c.speaker));
  for (const s of current.speakers || []) ids.add(s.id);
  return Array.from(ids).sort((a, b) => a - b);
}

// The speakers with at least one shown caption, ascending.
function voices() {
  return Array.from(new Set(current.cues.filter(hasSpeaker).map((c) => c.speaker))).sort((a, b) => a - b);
}

function spkName(id) {
  const r = spkRecord(id);
  return r && r.name ? String(r.name) : "Speaker " + (id + 1);
}

// The name written into the captions: the record's, else the speaker word
// of the shown language.
function captionName(id) {
  const r = spkRecord(id);
  if (r && r.name) return String(r.name);
  const word = Object.prototype.hasOwnProperty.call(SPEAKER_WORD, current.lang) ? SPEAKER_WORD[current.lang] : "Speaker";
  return word + " " + (id + 1);
}

function spkColor(id) {
  return SPK_COLORS[((Number(id) % 8) + 8) % 8] || SPK_COLORS[0];
}

function speakingTime(id) {
  let t = 0;
  for (const c of current.cues) if (hasSpeaker(c) && c.speaker === id) t += c.end - c.start;
  return t;
}

// Voices by speaking time, most first; equal times: the lower number first.
function voicesByTime() {
  const times = new Map(voices().map((id) => [id, speakingTime(id)]));
  return Array.from(times.keys()).sort((a, b) => times.get(b) - times.get(a) || a - b);
}

// The positions of the run of captions around i said by i's speaker.
function turnOf(i) {
  const cues = current.cues;
  const c = cues[i];
  if (!hasSpeaker(c)) return [i];
  const same = (k) => hasSpeaker(cues[k]) && cues[k].speaker === c.speaker;
  let from = i;
  let to = i;
  while (from > 0 && same(from - 1)) from--;
  while (to + 1 < cues.length && same(to + 1)) to++;
  const out = [];
  for (let k = from; k <= to; k++) out.push(k);
  return out;
}

function speakerMode() {
  if (!hasSpeakers()) return "off";
  const m = settings && settings.speaker_names;
  return SPEAKER_MODES.includes(m) ? m : "off";
}

// Caption i as shown and exported: with its speaker's name in front when
// the mode asks for it. The shown caption itself never changes.
function labelCue(i, mode = speakerMode()) {
  const cues = current.cues;
  const c = cues[i];
  if (mode === "off" || !hasSpeaker(c)) return c;
  if (mode === "change" && i > 0 && hasSpeaker(cues[i - 1]) && cues[i - 1].speaker === c.speaker) return c;
  const name = captionName(c.speaker) + ":";
  const old = c.lines || [];
  const lines = old.length ? [name + " " + old[0], ...old.slice(1)] : [name + " "];
  const label = name.split(" ").filter((p) => p !== "")
    .map((text) => ({text, start: c.start, end: c.start, speaker: c.speaker, label: true}));
  return {...c, lines, words: [...label, ...(c.words || [])]};
}

function labeledCues() {
  const mode = speakerMode();
  return current.cues.map((_, i) => labelCue(i, mode));
}

function spkDot(id) {
  return "<span class=\"spk-dot\" style=\"--c:" + spkColor(id) + "\" aria-hidden=\"true\"></span>";
}

// The speaker tag before the text of caption row i ("" without a speaker).
function speakerTag(c, i) {
  if (!hasSpeaker(c)) return "";
  return "<button type=\"button\" class=\"spk-tag\" data-spk=\"" + i + "\" style=\"--c:" + spkColor(c.speaker) +
    "\" aria-haspopup=\"menu\" title=\"Change who says this\">" + esc(spkName(c.speaker)) + "</button>";
}

function speakerRow(id, count, n) {
  const name = spkName(id);
  const more = n >= 2
    ? "<button type=\"button\" class=\"btn ghost sm icon-btn\" data-more=\"" + esc(id) + "\" title=\"Merge with another speaker\"" +
      " aria-label=\"" + esc("More for " + name) + "\" aria-haspopup=\"menu\">" + icon("more") + "</button>"
    : "";
  return "<li class=\"spk\" style=\"--c:" + spkColor(id) + "\">" + spkDot(id) +
    "<button type=\"button\" class=\"spk-name\" data-rename=\"" + esc(id) + "\" title=\"Rename\">" + esc(name) + "</button>" +
    "<span class=\"spk-count\">" + count + (count === 1 ? " caption" : " captions") + "</span>" +
    "<button type=\"button\" class=\"btn ghost sm icon-btn\" data-hear=\"" + esc(id) +
    "\" title=\"Play what they say (click again for the next one)\" aria-label=\"" + esc("Play what " + name + " says") + "\">" +
    icon("volume") + "</button>" + more + "</li>";
}

// Rebuilds the panel from the shown captions.
function renderSpeakers() {
  // A snapshot never outlives the file it was taken on.
  if (undoState && undoState.record !== current) undoState = null;
  const box = $("speakers");
  if (!hasSpeakers()) {
    show(box, false);
    return;
  }
  show(box);
  $("spk-mode").value = SPEAKER_MODES.includes(settings && settings.speaker_names) ? settings.speaker_names : "off";
  const counts = new Map();
  for (const c of current.cues) if (hasSpeaker(c)) counts.set(c.speaker, (counts.get(c.speaker) || 0) + 1);
  const ids = voices();
  const n = ids.length;
  const many = n > 4;
  show($("spk-help"), many);
  if (many) {
    $("spk-help-text").textContent = "We heard " + n + " different voices. Often some of them are the same person.";
    const sel = $("spk-count");
    const before = Number(sel.value);
    const top = Math.min(6, n - 1);
    const options = [];
    for (let k = 1; k <= top; k++) options.push(new Option(k === 1 ? "1 person" : k + " people", String(k)));
    sel.replaceChildren(...options);
    // A choice made before stays while it is offered.
    sel.value = String(Number.isInteger(before) && before >= 1 && before <= top ? before : 2);
  }
  let rows = ids;
  if (many && !showAllSpeakers) {
    const top4 = new Set(voicesByTime().slice(0, 4));
    rows = ids.filter((id) => top4.has(id));
  }
  $("speaker-list").innerHTML = rows.map((id) => speakerRow(id, counts.get(id), n)).join("");
  const more = $("spk-more");
  show(more, many);
  more.textContent = showAllSpeakers ? "Show fewer" : "Show all " + n;
}

// Plays the speaker's next caption (the first on the first click).
function hearSpeaker(id) {
  const at = [];
  current.cues.forEach((c, i) => {
    if (hasSpeaker(c) && c.speaker === id) at.push(i);
  });
  if (!at.length) return;
  const next = heard.has(id) ? (heard.get(id) + 1) % at.length : 0;
  heard.set(id, next);
  seekTo(current.cues[at[next]].start + 0.01);
}

// Replaces the name button by a text box; Enter or leaving saves, Escape
// cancels, and only the first of them counts.
function renameSpeaker(id, btn) {
  const input = document.createElement("input");
  input.type = "text";
  input.className = "spk-input";
  input.maxLength = 40;
  input.setAttribute("aria-label", "Speaker name");
  input.value = spkName(id);
  btn.replaceWith(input);
  input.focus();
  input.select();
  let done = false;
  const finish = (save) => {
    if (done) return;
    done = true;
    applyRename(id, save ? input.value : null);
  };
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      finish(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener("blur", () => finish(true));
}

async function applyRename(id, text) {
  const name = text == null ? "" : String(text).trim().replace(/\s+/g, " ");
  if (name === "" || name === spkName(id)) {
    renderSpeakers();
    return;
  }
  const lower = name.toLowerCase();
  const other = speakerIds().find((s) => s !== id && spkName(s).toLowerCase() === lower);
  if (other !== undefined) {
    const record = current;
    const yes = await ask(spkName(other) + " is already a speaker. Make them one speaker?");
    // Another file may have been put on screen meanwhile.
    if (current !== record) return;
    if (yes) {
      mergeSpeakers(id, other);
      return;
    }
  }
  takeSnapshot();
  current.speakers = (current.speakers || []).filter((s) => s.id !== id).concat({id, name});
  speakersEdited("Renamed to " + name + ".");
}

// The "Who says this?" menu of caption i at `anchor`.
function speakerMenu(i, anchor) {
  const c = current.cues[i];
  if (!hasSpeaker(c)) return;
  const own = c.speaker;
  const turn = turnOf(i);
  let box = null;
  const chosen = () => (box && box.checked ? turn : [i]);
  openMenu(anchor, (menu) => {
    menuTitle("Who says this?");
    for (const id of speakerIds()) {
      menuItem(spkDot(id) + "<span class=\"mi-text\">" + esc(spkName(id)) + "</span>", () => {
        if (id !== own) assignSpeaker(chosen(), id);
      }, id === own);
    }
    menuItem(icon("plus") + "<span class=\"mi-text\">New speaker</span>", () => newSpeaker(chosen()));
    if (turn.length > 1) {
      menuSep();
      const others = turn.length - 1;
      const label = document.createElement("label");
      label.className = "spk-turn";
      box = document.createElement("input");
      box.type = "checkbox";
      const text = document.createElement("span");
      text.textContent = "Also the " + others + (others === 1 ? " caption" : " captions") + " next to it by " + spkName(own);
      label.append(box, text);
      menu.append(label);
    }
  });
}

function assignSpeaker(idx, id) {
  takeSnapshot();
  for (const i of idx) {
    const c = current.cues[i];
    c.speaker = id;
    // The words too: a new caption length rebuilds captions from them.
    for (const w of c.words || []) w.speaker = id;
  }
  const name = spkName(id);
  speakersEdited(idx.length === 1 ? "Now said by " + name + "." : idx.length + " captions now said by " + name + ".");
}

function newSpeaker(idx) {
  const ids = speakerIds();
  const id = ids.length ? ids[ids.length - 1] + 1 : 0;
  // The record comes first, so the snapshot (and an undo) keeps it.
  current.speakers = (current.speakers || []).concat({id, name: "Speaker " + (id + 1)});
  assignSpeaker(idx, id);
  const btn = $("speaker-list").querySelector("[data-rename=\"" + esc(id) + "\"]");
  if (btn) renameSpeaker(id, btn);
}

function mergeMenu(from, anchor) {
  openMenu(anchor, () => {
    menuTitle(spkName(from) + " is the same person as…");
    for (const id of voices()) {
      if (id === from) continue;
      menuItem(spkDot(id) + "<span class=\"mi-text\">" + esc(spkName(id)) + "</span>", () => mergeSpeakers(from, id));
    }
  });
}

function mergeSpeakers(from, to) {
  takeSnapshot();
  const name = spkName(from);
  for (const c of current.cues) {
    if (!hasSpeaker(c) || c.speaker !== from) continue;
    c.speaker = to;
    for (const w of c.words || []) w.speaker = to;
  }
  current.speakers = (current.speakers || []).filter((s) => s.id !== from);
  speakersEdited(name + " merged into " + spkName(to) + ".");
}

// Keeps the n voices with the most speaking time; every other caption
// goes to the nearer of its kept neighbours (a tie to the earlier).
function groupSpeakers(n) {
  const kept = new Set(voicesByTime().slice(0, n));
  const cues = current.cues;
  const at = [];
  cues.forEach((c, i) => {
    if (hasSpeaker(c) && kept.has(c.speaker)) at.push(i);
  });
  if (!at.length) return;
  takeSnapshot();
  let k = 0;
  for (let i = 0; i < cues.length; i++) {
    const c = cues[i];
    if (!hasSpeaker(c) || kept.has(c.speaker)) continue;
    while (k < at.length && at[k] < i) k++;
    const before = k > 0 ? cues[at[k - 1]] : null;
    const after = k < at.length ? cues[at[k]] : null;
    const gapBefore = before ? c.start - before.end : Infinity;
    const gapAfter = after ? after.start - c.end : Infinity;
    const to = before && gapBefore <= gapAfter ? before.speaker : after.speaker;
    c.speaker = to;
    for (const w of c.words || []) w.speaker = to;
  }
  current.speakers = (current.speakers || []).filter((s) => kept.has(s.id));
  showAllSpeakers = false;
  speakersEdited("Grouped into " + n + (n === 1 ? " speaker" : " speakers") + ". Rename them, or use Undo.");
}

function speakerState() {
  return JSON.stringify({cues: current.cues, speakers: current.speakers || []});
}

function takeSnapshot() {
  undoState = {
    record: current,
    jobId: current.jobId,
    lang: current.lang,
    text: speakerState(),
    after: null,
  };
}

function speakersEdited(msg) {
  const snap = undoState;
  keepingEditors(cuesEdited);
  if (snap) snap.after = speakerState();
  toast(msg, {action: "Undo", onAction: () => undo(snap)});
}

// Takes back the speaker change `snap` was taken for: only while it is the
// last one, on the file and language it was made on, and while the captions
// and records are as it left them (an undo would also take back any later
// edit of them).
function undo(snap) {
  if (!snap || snap !== undoState || snap.record !== current || snap.jobId !== current.jobId ||
      snap.lang !== current.lang || snap.after !== speakerState()) return;
  undoState = null;
  const {cues, speakers} = JSON.parse(snap.text);
  // A speaker change keeps the captions' number and order.
  keepingEditors(() => {
    current.cues = cues;
    current.speakers = speakers;
    cuesEdited();
  }, {place: (e) => e.index});
}

async function setSpeakerMode(mode) {
  if (!settings || !SPEAKER_MODES.includes(mode)) return;
  settings.speaker_names = mode;
  lastCue = -2;
  paint();
  try {
    await orvek.invoke("save_settings", {settings});
  } catch (e) {
    toast(errorText(e), {error: true});
  }
}

async function setSpeakerLabels(on) {
  if (!settings) return;
  const before = settings.speaker_labels === true;
  settings.speaker_labels = on;
  try {
    await orvek.invoke("save_settings", {settings});
  } catch (e) {
    // Put back only what this change set: a later toggle may have followed.
    if (settings && settings.speaker_labels === on) {
      settings.speaker_labels = before;
      $("opt-speakers").checked = before;
    }
    toast(errorText(e), {error: true});
  }
}

// ---- end of Speakers ----


// ---- Languages and translation ------------------------------------------
// The languages bar, tracks, the Translate menu.

// Table order: the chips and the menu follow it.
const LANGS = Object.freeze(["am", "en", "ti", "om"]);
const LANG_NAME = Object.freeze({am: "Amharic", en: "English", ti: "Tigrinya", om: "Afaan Oromo"});
const TRANSLATED_TEXT = " captions are ready. They keep the original timing; the word highlight is approximate.";

// From the start of a translation until its reply has been handled.
let translating = false;

function setupLangs() {
  $("lang-list").addEventListener("click", onLangClick);
  $("translate").addEventListener("click", openTranslateMenu);
  $("tr-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_translate").catch(() => {});
  });
}

// Whether language `code` is written in Latin script.
function isLatin(code) {
  return code === "en" || code === "om";
}

// A code outside the table is named by itself.
function langName(code) {
  return Object.prototype.hasOwnProperty.call(LANG_NAME, code) ? LANG_NAME[code] : String(code);
}

function hasTrack(code) {
  return Object.prototype.hasOwnProperty.call(current.tracks, code);
}

function trackOf(cues) {
  return {cues, words: cues.flatMap((c) => c.words || [])};
}

function langChip(code) {
  const name = esc(langName(code));
  const on = code === current.lang;
  const source = code === current.source;
  const chip = "<button type=\"button\" class=\"lang-chip" + (on ? " on" : "") + "\" role=\"tab\" aria-selected=\"" +
    (on ? "true" : "false") + "\" data-lang=\"" + esc(code) + "\">" + name +
    (source ? " <span class=\"muted\">· original</span>" : "") + "</button>";
  if (source) return "<span class=\"lang-item\">" + chip + "</span>";
  const label = "Remove the " + name + " captions";
  return "<span class=\"lang-item removable\">" + chip + "<button type=\"button\" class=\"lang-x\" data-drop=\"" + esc(code) +
    "\" title=\"" + label + "\" aria-label=\"" + label + "\">" + icon("x") + "</button></span>";
}

function renderLangs() {
  show($("langs"), current.cues.length > 0 || Object.keys(current.tracks).length > 0);
  const codes = [current.source, ...LANGS.filter((c) => c !== current.source && hasTrack(c))];
  $("lang-list").innerHTML = codes.map(langChip).join("");
  $("translate").disabled = translating || LANGS.every(hasTrack);
}

function onLangClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button") : null;
  if (!button) return;
  if (button.dataset.drop !== undefined) dropTrack(button.dataset.drop);
  else if (button.dataset.lang !== undefined) useTrack(button.dataset.lang);
}

async function dropTrack(code) {
  if (code === current.source || !hasTrack(code)) return;
  const open = current;
  if (!(await ask("Remove the " + langName(code) + " captions? You can translate again later (billed again)."))) return;
  // The page went on while the question was open.
  if (current !== open || !hasTrack(code)) return;
  // An editor that cannot be saved keeps its language shown, and kept.
  if (current.lang === code && !useTrack(current.source)) return;
  delete current.tracks[code];
  renderLangs();
  saveEdits();
}

// Shows language `lang` after saving what the open editors hold; false when
// one of them cannot be saved (the shown language stays).
function useTrack(lang) {
  if (!hasTrack(lang)) return false;
  if (lang === current.lang) return true;
  if (!leaveEditors()) return false;
  if (hasTrack(current.lang)) current.tracks[current.lang] = {cues: current.cues, words: current.words};
  const track = current.tracks[lang];
  current.lang = lang;
  current.cues = track.cues;
  current.words = track.words;
  renderCues(false);
  renderSpeakers();
  renderLangs();
  lastCue = -2;
  paint();
  // The other script may need other fonts; paint with what there is until then.
  ensureFonts().then(() => {
    lastCue = -2;
    paint();
  }, () => {});
  return true;
}

function openTranslateMenu() {
  const button = $("translate");
  if (button.disabled) return;
  openMenu(button, () => {
    menuTitle("Translate the " + langName(current.lang) + " captions to…");
    for (const code of LANGS) {
      if (!hasTrack(code)) menuItem(icon("globe") + "<span>" + esc(LANG_NAME[code]) + "</span>", () => translateTo(code));
    }
    menuTitle("Same timing as now. Billed to your Orvek AI wallet.");
  });
}

async function translateTo(to) {
  if (translating) return;
  if (settings && settings.mode === "cloud" && appInfo.has_api_key === false) {
    needKey();
    return;
  }
  const id = current.jobId;
  const from = current.lang;
  const name = langName(to);
  translating = true;
  renderLangs();
  $("tr-text").textContent = "Translating to " + name + "…";
  $("tr-bar").style.width = "0%";
  show($("translate-progress"));
  try {
    let cues;
    try {
      cues = await orvek.invoke("translate_captions", {cues: current.cues, from, to});
    } catch (e) {
      const text = errorText(e);
      if (text !== "cancelled") toast("Translation to " + name + " stopped: " + text, {error: true});
      return;
    }
    if (onScreen(id)) {
      current.tracks[to] = trackOf(cues);
      saveEdits();
      // An open editor keeps its list: the new language waits to be chosen.
      if (!editorsOpen()) useTrack(to);
      toast(name + TRANSLATED_TEXT);
    } else if (id != null) {
      // Paid for: it goes with its own job, which is no longer on screen.
      await saveAside(id, to, cues);
    }
  } finally {
    translating = false;
    show($("translate-progress"), false);
    renderLangs();
  }
}

// Adds a translation to the stored result of a job that is not on screen.
async function saveAside(id, to, cues) {
  await flushSaves(id);
  let done;
  try {
    done = await orvek.invoke("open_job", {id});
  } catch (_) {
    return; // removed meanwhile
  }
  const translations = {...(done.translations || {}), [to]: cues};
  try {
    await orvek.invoke("save_job_edits", {id, cues: done.cues, words: done.words, speakers: done.speakers || [], translations});
  } catch (_) {
    return;
  }
  // Opened again meanwhile from the older record: its next save must keep it.
  if (onScreen(id) && !hasTrack(to)) {
    current.tracks[to] = trackOf(cues);
    renderLangs();
    saveEdits();
  }
}

function onTranslateProgress(progress) {
  const done = Number(progress && progress.done) || 0;
  const total = Number(progress && progress.total) || 0;
  const p = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
  $("tr-bar").style.width = Math.round(p * 100) + "%";
  $("tr-text").textContent = "Translating… " + done + " of " + total + " captions";
}

// ---- end of Languages and translation ----


// ---- Exports ------------------------------------------------------------
// Caption exports, the video box and its five events.

const VIDEO_NEEDS_PICTURE = "Video export needs a video file. For audio, export SRT or the styled captions instead.";
const VIDEO_SAME_FILE = "Choose a new file name; the original video is kept as it is.";
const VIDEO_EXPORTING = "Exporting video with captions";
const VIDEO_DOWNLOADING = "Downloading the video encoder";
const EXPORT_FILTERS = {ass: "Styled captions", txt: "Text transcript"};
const EXPORT_SAVED_NO_FOLDER = (path) => "Saved to " + path + ". No program on this computer could show its folder.";

// True from the start of an encoder download or a video export to its end.
let videoBusy = false;
// True while exportVideo asks for the encoder and the file name, so a second
// click cannot open a second dialog before the export is busy.
let videoStarting = false;
let videoHideTimer = 0;

function setupExports() {
  $("export-srt").addEventListener("click", () => exportAs("srt"));
  $("export-ass").addEventListener("click", () => exportAs("ass"));
  $("export-more").addEventListener("click", () => {
    if (hasCaptions()) openMenu($("export-more"), exportMenu);
  });
  $("export-video").addEventListener("click", () => exportVideo());
  $("video-get").addEventListener("click", () => getVideoTool());
  $("video-cancel").addEventListener("click", () => {
    if (!videoBusy) show($("video-box"), false);
    else orvek.invoke("cancel_video").catch(() => {});
  });
}

function hasCaptions() {
  return Array.isArray(current.cues) && current.cues.length > 0;
}

// A failure the user should see; a cancel is never shown.
function exportFailed(e) {
  const text = errorText(e);
  if (text !== "cancelled") alertError(text);
}

// The dialog's answer as a path ("" when nothing was chosen).
function savedPath(chosen) {
  if (typeof chosen === "string") return chosen;
  return chosen && typeof chosen.path === "string" ? chosen.path : "";
}

// The proposed file name without extension: the open path without its last
// extension, then the shown language when it is a translation.
function exportBase() {
  const path = String(current.path == null ? "" : current.path);
  const ext = /\.[^./\\]+$/.exec(path);
  const base = ext ? path.slice(0, ext.index) : path;
  return current.lang !== current.source ? base + "." + current.lang : base;
}

// Waits for the fonts of the track shown once they are in: a switch to the
// other script during the wait needs its fonts too.
async function shownFonts(opened) {
  let lang;
  do {
    lang = current.lang;
    await ensureFonts();
  } while (current === opened && current.lang !== lang);
}

async function exportAs(format) {
  if (!hasCaptions()) return;
  const opened = current;
  const name = EXPORT_FILTERS[format] || format.toUpperCase();
  let dest;
  try {
    dest = savedPath(await orvek.dialog.save({
      defaultPath: exportBase() + "." + format,
      filters: [{name, extensions: [format]}],
    }));
    // Nothing chosen, or another file opened while the dialog was up.
    if (!dest || current !== opened) return;
    exportState("");
    const args = {format, dest};
    if (format === "txt") {
      args.cues = current.cues;
      args.speakers = speakerIds().map((id) => ({id, name: spkName(id)}));
    } else if (format === "ass") {
      // The native side draws with its stored style: the page's must be in.
      const refused = await flushStyle();
      if (refused !== null) throw refused;
      await shownFonts(opened);
      if (current !== opened) return;
      const {width, height} = canvasSize();
      args.cues = drawnCues();
      args.width = Math.round(width);
      args.height = Math.round(height);
    } else {
      args.cues = labeledCues();
    }
    // With the cues, from the track they were taken from.
    args.latin = isLatin(current.lang);
    await orvek.invoke("export_captions", args);
  } catch (e) {
    exportFailed(e);
    return;
  }
  try {
    await orvek.opener.revealItemInDir(dest);
  } catch (_) {
    // The file is written: a desktop without a file manager is no failure
    // of the export, and its system text means nothing to the user.
    if (current === opened) exportState(EXPORT_SAVED_NO_FOLDER(dest));
  }
}

// The line under the export buttons; empty hides it.
function exportState(text) {
  $("export-state").textContent = text;
  show($("export-state"), text !== "");
}

// The "More formats" menu.
function exportMenu() {
  const speakers = hasSpeakers();
  const item = (iconName, first, second, format) => menuItem(icon(iconName) +
    "<span class=\"mi-lines\"><span>" + esc(first) + "</span><span class=\"small muted\">" + esc(second) +
    "</span></span>", () => exportAs(format));
  item("file", "Text transcript (.txt)", "Paragraphs" + (speakers ? " by speaker" : "") + ", with times", "txt");
  item("captions", "WebVTT (.vtt)", "Web players and YouTube", "vtt");
  item("lines", "JSON (.json)", "Every word with its time" + (speakers ? " and speaker" : ""), "json");
}

function percent(p) {
  const n = Math.floor(Number(p) * 100 + 0.5);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

// The video bar: a text, an optional fraction done, the Download and Cancel buttons.
function videoUi(text, p, get = false, cancel = true) {
  clearTimeout(videoHideTimer);
  videoHideTimer = 0;
  const has = p !== undefined && p !== null;
  // The screen of a file that never became a job (refused or failed to
  // start) shows only its name and the alert.
  show($("video-box"), current.jobId != null);
  $("video-text").textContent = text;
  $("video-pct").textContent = has ? percent(p) + "%" : "";
  show($("video-track"), has);
  $("video-bar").style.width = (has ? percent(p) : 0) + "%";
  show($("video-get"), get);
  show($("video-cancel"), cancel);
}

// Ends the work: the text without buttons, the bar gone 8 s later unless
// new work has started by then.
function videoEnd(text) {
  videoBusy = false;
  videoUi(text, undefined, false, false);
  videoHideTimer = setTimeout(() => {
    videoHideTimer = 0;
    if (!videoBusy) show($("video-box"), false);
  }, 8000);
}

function videoFailed(e) {
  videoEnd("");
  exportFailed(e);
}

function mediaDuration() {
  const d = $("player").duration;
  return Number.isFinite(d) && d > 0 ? d : 0;
}

async function exportVideo() {
  if (!hasCaptions() || videoBusy || videoStarting) return;
  if (!($("player").videoWidth > 0)) {
    alertError(VIDEO_NEEDS_PICTURE);
    return;
  }
  const opened = current;
  let dest;
  videoStarting = true;
  try {
    const tool = await orvek.invoke("video_tool_status");
    if (current !== opened) return;
    if (!tool || tool.installed !== true) {
      const mb = Math.floor(Number(tool && tool.bytes) / 1000000 + 0.5);
      // This build's system encoder downloads nothing: no size to give.
      const size = Number.isFinite(mb) && mb > 0 ? ", " + mb + " MB" : "";
      videoUi("Video export needs the video encoder (ffmpeg" + size + ", one-time download).", undefined, true);
      return;
    }
    dest = savedPath(await orvek.dialog.save({
      defaultPath: exportBase() + ".captioned.mp4",
      filters: [{name: "MP4 video", extensions: ["mp4"]}],
    }));
  } catch (e) {
    exportFailed(e);
    return;
  } finally {
    videoStarting = false;
  }
  if (!dest || current !== opened || videoBusy) return;
  if (dest === current.path) {
    alertError(VIDEO_SAME_FILE);
    return;
  }
  videoBusy = true;
  videoUi(VIDEO_EXPORTING, 0);
  try {
    // The native side draws with its stored style: the page's must be in.
    const refused = await flushStyle();
    if (refused !== null) throw refused;
    await ensureFonts();
    if (current !== opened) {
      videoEnd("");
      return;
    }
    const {width, height} = canvasSize();
    orvek.invoke("export_video", {
      cues: drawnCues(),
      source: current.path,
      dest,
      duration: mediaDuration(),
      width: Math.round(width),
      height: Math.round(height),
      latin: isLatin(current.lang),
    }).catch(videoFailed);
  } catch (e) {
    videoFailed(e);
  }
}

// "Download" in the offer.
function getVideoTool() {
  if (videoBusy) return;
  videoBusy = true;
  videoUi(VIDEO_DOWNLOADING, 0);
  orvek.invoke("install_video_tool").catch(videoFailed);
}

function onVideoToolProgress(progress) {
  const done = Number(progress && progress.done);
  const total = Number(progress && progress.total);
  videoUi(done >= total ? "Checking the download" : VIDEO_DOWNLOADING, total > 0 ? done / total : 0);
}

function onVideoToolDone() {
  videoBusy = false;
  show($("video-box"), false);
  exportVideo();
}

function onVideoProgress(fraction) {
  videoUi(VIDEO_EXPORTING, fraction);
}

function onVideoDone(path) {
  videoEnd("Video exported.");
  orvek.opener.revealItemInDir(String(path)).catch(() => {});
}

function onVideoError(text) {
  videoEnd("");
  show($("video-box"), false);
  exportFailed(text);
}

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

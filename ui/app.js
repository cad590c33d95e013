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

function setupJobs() {}

// Starts (or finds) the transcription of a media path.
function start(path, fresh) {}

function renderJobs() {}

async function loadJobs() {
  const list = await orvek.invoke("list_jobs");
  for (const entry of list) jobs.set(entry.id, entry);
  renderJobs();
}

function onJobUpdate(entry) {
  jobs.set(entry.id, entry);
  renderJobs();
}

function onJobDone(done) {}

function onJobError(payload) {}

// ---- end of Job list and work screen ----


// ---- Caption list and editing -------------------------------------------
// renderResult, the list, the editor, the caption-length toolbar, saves.

function setupCues() {}

// Draws a shown result (called by showResult).
function renderResult() {}

function renderCues() {}

// Sends the pending caption saves (all, or one job's) and resolves after
// their answers.
function flushSaves(id) {
  return Promise.resolve();
}

// ---- end of Caption list and editing ----


// ---- Preview ------------------------------------------------------------
// The player, the caption layer, fonts and paint.

let fontList = [];

// Also sets up the play button.
function setupPreview() {}

async function loadFonts() {
  fontList = await orvek.invoke("list_fonts");
}

function paint() {}

// ---- end of Preview ----


// ---- Style panel --------------------------------------------------------
// The style form, its debounced save_style and flushStyle.

function setupStyle() {}

function styleChanged() {}

// Sends a pending style save now; resolves after its answer.
function flushStyle() {
  return Promise.resolve();
}

// ---- end of Style panel ----


// ---- Speakers -----------------------------------------------------------
// The speakers panel, the speaker menus, labels.

function setupSpeakers() {}

function renderSpeakers() {}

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

function setupSettings() {}

function loadSettingsView() {}

function onModelProgress(progress) {}

function onModelDone() {}

function onModelError(text) {}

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

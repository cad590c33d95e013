// Shared state and helpers every area uses, joined first: the rules below
// hold for every part. Owns MEDIA, settings, appInfo (both re-read by
// refreshMode), current, jobs, downloading, SITE and menuOpen.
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
  showSpeakerMode();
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

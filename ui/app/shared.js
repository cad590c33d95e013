// What every area uses: the page-wide state (the open file, the job list,
// the settings and app_info as last read, the style in use), the text and
// markup helpers, toasts, the popup menu, the yes/no question and the views.
// Rules for every module: outside text reaches markup only through esc() or
// textContent; no inline script, eval or string timers; the page never
// navigates (links carry data-href); no storage, no network besides
// orvek.invoke; the text "cancelled" is never shown.

export let settings = null;
export let appInfo = {};
export let current = {jobId: null, path: null, cues: [], words: [], speakers: [], lang: "am", source: "am", tracks: {}};

// The open file's record is replaced whole when another file opens.
export function setCurrent(record) {
  current = record;
}

// The settings and app_info as last read.
export function setSettings(stored) {
  settings = stored;
}

export function setAppInfo(info) {
  appInfo = info;
}

// The engine's default caption style, field for field.
export const DEFAULT_STYLE = Object.freeze({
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

// The current style: the settings' copy, else the page's default.
export function style() {
  return settings && settings.style ? settings.style : DEFAULT_STYLE;
}

export function $(id) {
  return document.getElementById(id);
}

export function show(el, on = true) {
  el.hidden = !on;
}

export function fmt(t) {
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

export function esc(s) {
  return String(s == null ? "" : s).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function baseName(path) {
  const p = String(path == null ? "" : path);
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string" && e.message !== "") return e.message;
  try {
    return String(e);
  } catch (_) {
    return Object.prototype.toString.call(e);
  }
}

export function setAlert(el, iconName, message) {
  el.innerHTML = icon(iconName) + "<span class=\"alert-text\">" + esc(message) + "</span>";
  show(el);
}

// The views of the Captions view take turns: the work screen replaces the
// sign-in card as it replaces the drop zone.
export function showWorkArea() {
  show($("signin"), false);
  document.body.classList.remove("signing-in");
  show($("drop"), false);
  show($("jobs"), false);
  show($("work"));
}

// Whether job `id` is the open file and its work screen is shown.
export function onScreen(id) {
  return current.jobId != null && current.jobId === id && !$("work").hidden;
}

export function alertError(message) {
  setAlert($("error"), "alert", message);
  showWorkArea();
}

// Toasts: at most three, the oldest leaves first; a success closes itself
// 10 s after the window has (or next gains) the focus.
export const toastClosers = new WeakMap();

export function toast(message, {action, onAction, error = false} = {}) {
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
export let menuOpen = null;

export function openMenu(anchor, build) {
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

export function closeMenu() {
  if (!menuOpen) return;
  document.removeEventListener("keydown", menuOpen.onKey, true);
  document.removeEventListener("pointerdown", menuOpen.onPress, true);
  document.removeEventListener("scroll", menuOpen.onScroll, true);
  menuOpen = null;
  show($("menu"), false);
}

export function menuTitle(text) {
  const el = document.createElement("div");
  el.className = "menu-title";
  el.textContent = text;
  $("menu").append(el);
  return el;
}

// `html` is markup built from escaped parts; `checked` (true or false)
// makes the item a radio item with a tick.
export function menuItem(html, action, checked) {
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

export function menuSep() {
  const el = document.createElement("div");
  el.className = "menu-sep";
  el.setAttribute("role", "separator");
  $("menu").append(el);
  return el;
}

// What a view does each time it is shown, lent by the area that fills it.
const onShown = new Map();

export function whenShown(view, fn) {
  onShown.set(view, fn);
}

// Cloud mode without an account: the sign-in area lends what shows its card.
let keyNeeded = () => {};

export function whenKeyNeeded(fn) {
  keyNeeded = fn;
}

export function needKey() {
  keyNeeded();
}

export function tab(view) {
  $("tab-captions").setAttribute("aria-pressed", view === "captions" ? "true" : "false");
  $("tab-settings").setAttribute("aria-pressed", view === "settings" ? "true" : "false");
  show($("view-captions"), view === "captions");
  show($("view-settings"), view === "settings");
  const shown = onShown.get(view);
  if (shown) shown();
}

// The one helper behind every yes/no question: only a true answer is yes.
export async function ask(text) {
  try {
    return (await confirm(text)) === true;
  } catch (_) {
    return false;
  }
}

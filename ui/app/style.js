// The style panel: its form and font choice, and the debounced save_style
// with flushStyle.

import {$, alertError, DEFAULT_STYLE, errorText, settings, style} from "./shared.js";
import {ensureFonts, fontList, loadFontList} from "./fonts.js";
import {repaint} from "./layout.js";

// The control of each style field it edits.
export const SF = {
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
export const NUM = {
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
export let styleEdits = 0;
export let styleStored = 0;

export function setupStyle() {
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
export function styleChanged(patch) {
  if (!settings) return;
  settings.style = {...style(), ...patch};
  styleEdits++;
  repaint();
  fillStyleForm();
  if (Object.prototype.hasOwnProperty.call(patch, "font")) {
    // Lines are measured with the font, so draw again once it is in.
    Promise.resolve().then(() => ensureFonts()).then(() => {
      repaint();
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
export function fillStyleForm() {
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
export async function flushStyle() {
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

export async function loadFonts() {
  await loadFontList();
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
    repaint();
  }
}

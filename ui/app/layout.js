// The caption over the preview: the picture's rectangle, line wrapping, the
// caption markup and paint.

import {$, current, esc, style} from "./shared.js";
import {fontInfo, fontStack} from "./fonts.js";

// The export canvas of each frame when there is no picture.
const FRAME_SIZE = {
  landscape: {width: 1920, height: 1080},
  vertical: {width: 1080, height: 1920},
  square: {width: 1080, height: 1080},
};

// The screen's inner size as last read. A paint that only moves to another
// cue reuses it, so playback reads no layout; the observer below and every
// repaint of what is drawn read it again.
export let screenBox = null;

// The index of the cue drawn in the preview; -1 none, -2 repaint whatever it shows.
export let lastCue = -2;

// Text is measured for wrapping in one off-screen context.
export let measure = null;

// The word pieces of the drawn caption and whether each is lit.
export let pieces = [];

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
export function pictureRect(fresh = true) {
  const {W, H} = screenSize(fresh);
  const player = $("player");
  if (!hasPicture()) return {x: 0, y: 0, w: W, h: H};
  const k = Math.min(W / player.videoWidth, H / player.videoHeight);
  const w = player.videoWidth * k;
  const h = player.videoHeight * k;
  return {x: (W - w) / 2, y: (H - h) / 2, w, h};
}

export function canvasSize() {
  const player = $("player");
  if (hasPicture()) return {width: player.videoWidth, height: player.videoHeight};
  const f = FRAME_SIZE[style().frame] || FRAME_SIZE.landscape;
  return {width: f.width, height: f.height};
}

// The fewest lines that fit 90 % of the canvas, then the most even.
export function wrapLine(line, f, bold) {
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

export function screenLines(c) {
  const f = fontInfo();
  const bold = style().bold === true;
  return (c.lines || []).flatMap((l) => wrapLine(l, f, bold));
}

// Cue i, and every cue, as drawn: with their speaker labels when the
// speakers area lends them.
let labelOf = (i) => current.cues[i];
let labelAll = () => current.cues;

export function labelCuesWith(one, all) {
  labelOf = one;
  labelAll = all;
}

// The cues with their lines wrapped as the preview wraps them.
export function drawnCues() {
  return labelAll().map((c) => ({...c, lines: screenLines(c)}));
}

function hexRgb(hex) {
  const n = parseInt(String(hex).slice(1), 16);
  return Number.isFinite(n) ? [(n >> 16) & 255, (n >> 8) & 255, n & 255] : [0, 0, 0];
}

export function applyStyle(fresh = true) {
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
  const c = labelOf(i);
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

// The caption list's row of the drawn cue, which the list lends: while
// playing it may scroll the row into view.
let rowOf = (i) => document.getElementById("cue-" + i);

export function findRowsWith(fn) {
  rowOf = fn;
}

// Draws the shown cue anew: after a change of text, style, fonts or size.
export function repaint() {
  lastCue = -2;
  paint();
}

// Draws the cue of the moment and colours the current word.
export function paint() {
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
      const row = rowOf(shown, !player.paused);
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

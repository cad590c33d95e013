// The caption fonts: the bundled list, which face draws the captions'
// script, and loading the faces into the page.

import {current, style} from "./shared.js";

export let fontList = [];

// Family name to the one shared load of both of its weights.
export const fontLoads = new Map();

// Whether language `code` is written in Latin script.
export function isLatin(code) {
  return code === "en" || code === "om";
}

function captionsLatin() {
  return isLatin(current.lang);
}

function drawsScript(f, latin) {
  return latin ? f.latin === true : f.ethiopic === true;
}

// The main caption font: the style's family when it draws the script, else
// the first that does, else the style's family anyway, else the first.
export function fontInfo() {
  const latin = captionsLatin();
  const named = fontList.find((f) => f.family === style().font);
  if (named && drawsScript(named, latin)) return named;
  return fontList.find((f) => drawsScript(f, latin)) || named || fontList[0] || null;
}

// The family for words of the other script, when the main one lacks it.
export function fallbackInfo() {
  const main = fontInfo();
  if (!main) return null;
  const other = !captionsLatin();
  if (drawsScript(main, other)) return null;
  return fontList.find((f) => drawsScript(f, other)) || null;
}

export function fontAlias(f) {
  return "OrvekCap" + fontList.indexOf(f);
}

export function fontStack() {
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
export function ensureFont(f) {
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

export function ensureFonts() {
  return Promise.all([ensureFont(fontInfo()), ensureFont(fallbackInfo())]).then(() => undefined);
}

// Reads the bundled caption fonts' list.
export async function loadFontList() {
  const list = await orvek.invoke("list_fonts");
  fontList = Array.isArray(list) ? list : [];
}

// The languages bar, the caption tracks and the Translate menu.

import {
  $, appInfo, ask, current, errorText, esc, menuItem, menuTitle, needKey, onScreen, openMenu,
  settings, show, toast,
} from "./shared.js";
import {ensureFonts} from "./fonts.js";
import {repaint} from "./layout.js";
import {renderSpeakers} from "./speakers.js";
import {editorsOpen, flushSaves, leaveEditors, renderCues, saveEdits, showLangsWith} from "./cues.js";

// Table order: the chips and the menu follow it.
const LANGS = Object.freeze(["am", "en", "ti", "om"]);
const LANG_NAME = Object.freeze({am: "Amharic", en: "English", ti: "Tigrinya", om: "Afaan Oromo"});
const TRANSLATED_TEXT = " captions are ready. They keep the original timing; the word highlight is approximate.";

// From the start of a translation until its reply has been handled.
export let translating = false;

export function setupLangs() {
  showLangsWith(renderLangs);
  $("lang-list").addEventListener("click", onLangClick);
  $("translate").addEventListener("click", openTranslateMenu);
  $("tr-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_translate").catch(() => {});
  });
}

// A code outside the table is named by itself.
function langName(code) {
  return Object.prototype.hasOwnProperty.call(LANG_NAME, code) ? LANG_NAME[code] : String(code);
}

export function hasTrack(code) {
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
export function useTrack(lang) {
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
  repaint();
  // The other script may need other fonts; paint with what there is until then.
  ensureFonts().then(() => {
    repaint();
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

export async function translateTo(to) {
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

export function onTranslateProgress(progress) {
  const done = Number(progress && progress.done) || 0;
  const total = Number(progress && progress.total) || 0;
  const p = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
  $("tr-bar").style.width = Math.round(p * 100) + "%";
  $("tr-text").textContent = "Translating… " + done + " of " + total + " captions";
}

// Links to the maker's site, the first-run guide, the media picker and drop
// zone, the quit question and the close handshake.

import {$, ask, errorText, settings, show, tab, toast} from "./shared.js";
import {flushStyle} from "./style.js";
import {flushSaves, saveOpenEditors} from "./cues.js";
import {jobs, MEDIA, start} from "./jobs.js";

function siteRoot() {
  const meta = document.querySelector("meta[name=\"orvek-site\"]");
  const root = meta ? meta.getAttribute("content").trim().replace(/\/+$/, "") : "";
  try {
    return root && new URL(root).protocol === "https:" ? root : "";
  } catch (_) {
    return "";
  }
}

// The maker's web site root from the build ("" when none: links stay hidden).
export const SITE = siteRoot();

// Opens a path of the maker's site ("/" for the root) in the browser; a
// refusal is ignored.
export function openSite(path) {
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

export function openGuide() {
  const guide = $("guide");
  if (!guide.open) guide.showModal();
}

export function maybeGuide() {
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

export async function pickMedia() {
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

// Settles once the start-up's settings read has told whether someone is
// signed in (or failed): a file dropped before then waits for it, so that
// it meets the sign-in card rather than a start without credentials.
export let started = false;
let startedUp = null;
const pageStarted = new Promise((resolve) => { startedUp = resolve; });

export function pageReady() {
  started = true;
  document.body.classList.remove("starting");
  startedUp();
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
    if (type === "drop" && paths.length > 0 && !$("view-captions").hidden) {
      const path = paths[0];
      if (started) start(path, false);
      else pageStarted.then(() => start(path, false));
    }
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
export function confirmClose(n) {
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
// the close would have). At a session end nothing can wait for an answer:
// an editor that fails its checks keeps its caption as stored.
export async function beforeClose(close) {
  const problem = saveOpenEditors();
  if (problem === null || (close && close.ending)) return flushEdits();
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

// Sends every pending save at once; resolves when all are answered,
// failures included.
export function flushEdits() {
  const parts = [flushSaves, flushStyle].map((fn) => Promise.resolve().then(() => fn()));
  return Promise.allSettled(parts).then(() => undefined);
}

export function setupShell() {
  $("tab-captions").addEventListener("click", () => tab("captions"));
  $("tab-settings").addEventListener("click", () => tab("settings"));
  $("signin-logo").replaceChildren($("brand-logo").firstElementChild.cloneNode(true));
  setupLinks();
  setupGuide();
  setupDrop();
  orvek.onBeforeClose(beforeClose);
}

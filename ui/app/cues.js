// The caption list (only the rows near the view drawn), the caption editors,
// the caption-length toolbar and regrouping, and the saves of edited
// captions.

import {$, alertError, current, errorText, esc, fmt, settings, show, toast} from "./shared.js";
import {findRowsWith, lastCue, repaint} from "./layout.js";
import {fillStyleForm} from "./style.js";
import {loadPreview, seekTo} from "./preview.js";
import {editCuesWith, renderSpeakers, speakerMenu, speakerTag} from "./speakers.js";

// Pixels of rows kept drawn above and below the visible part of the list.
const CUE_OVERSCAN = 800;
export const cueView = {h: [], est: 64, measured: 0, sum: 0, frozen: false, raf: 0, from: -1, to: -1, at: null,
  // The list's scroll position while shown and its visible height at the
  // last draw; a position decided while hidden waits in wantTop.
  top: 0, height: 0, wantTop: null};

// One pending save per job: a job's newer edit replaces only its own.
const pendingSaves = new Map(); // job id -> {timer, args}
const inFlightSaves = new Map(); // promise of a sent save -> its job id
// Jobs whose last save failed and were told so; cleared by a success.
const saveFailedShown = new Set();
// The last answered save of each job when it was refused: its arguments
// and the refusal's text.
const refusedSaves = new Map(); // job id -> {args, error}
// The number of the last save sent of each job.
export const lastSave = new Map(); // job id -> number
let savesSent = 0;
// The toast of each job's last shown refusal.
const refusalToasts = new Map(); // job id -> element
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

export function setupCues() {
  editCuesWith((change, options) => keepingEditors(() => {
    change();
    cuesEdited();
  }, options));
  findRowsWith((i, playing) => playing && !cueView.frozen ? followCue(i) : document.getElementById("cue-" + i));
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

// The language chips, which the languages area lends.
let showLangs = () => {};

export function showLangsWith(fn) {
  showLangs = fn;
}

// Draws a shown result (called by showResult).
export function renderResult() {
  const kept = {};
  for (const [code, track] of Object.entries(current.tracks)) keepTrack(kept, code, track);
  keptTracks.set(current, kept);
  renderCues(true);
  renderSpeakers();
  showLangs();
  loadPreview();
  markLength();
  fillStyleForm();
  show($("result"));
  repaint();
}

export function cueOffsets() {
  const h = cueView.h;
  const out = new Float64Array(h.length + 1);
  for (let i = 0; i < h.length; i++) out[i + 1] = out[i] + h[i];
  return out;
}

export function cueIndexAt(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const m = Math.floor((lo + hi) / 2);
    if (offsets[m + 1] > y) hi = m;
    else lo = m + 1;
  }
  return Math.max(0, lo);
}

export function cueRow(c, i) {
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

// `keep`: rows drawn too wherever they lie (the kept editors' rows), each
// alone between spacers, so that the list need not scroll to them.
export function drawCues(force, keep = []) {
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
  const lone = Array.from(new Set(keep)).filter((i) => i >= 0 && i < cues.length && (i < from || i > to))
    .sort((a, b) => a - b);
  if (!force && !lone.length && from === cueView.from && to === cueView.to) return;
  const drawn = list.children;
  const rows = (a, b) => {
    const out = [];
    for (let i = a; i <= b; i++) out.push(cueRow(cues[i], i));
    return out.join("");
  };
  // The drawn runs of rows, in order; a spacer stands before each and after the last.
  const runs = lone.filter((i) => i < from).map((i) => [i, i]).concat([[from, to]], lone.filter((i) => i > to).map((i) => [i, i]));
  // The spacers keep their heights while the rows are swapped, so the
  // scroll position is never clamped to a shorter list.
  const spacers = () => {
    let k = 0;
    let end = 0;
    for (const [a, b] of runs) {
      drawn[k].style.height = offsets[a] - offsets[end] + "px";
      k += b - a + 2;
      end = b + 1;
    }
    drawn[k].style.height = offsets[cues.length] - offsets[end] + "px";
  };
  const pad = (px) => "<li class=\"cue-pad\" aria-hidden=\"true\" style=\"height:" + px + "px\"></li>";
  const kept = !force && !lone.length && cueView.from >= 0 && from <= cueView.to && to >= cueView.from &&
    drawn.length === cueView.to - cueView.from + 3;
  if (kept) {
    // Rows that stay in range stay as they are; only the edges change.
    for (let i = cueView.from; i < from; i++) drawn[1].remove();
    for (let i = to; i < cueView.to; i++) drawn[drawn.length - 2].remove();
    if (from < cueView.from) drawn[0].insertAdjacentHTML("afterend", rows(from, cueView.from - 1));
    if (to > cueView.to) drawn[drawn.length - 1].insertAdjacentHTML("beforebegin", rows(cueView.to + 1, to));
    spacers();
  } else {
    let html = "";
    let end = 0;
    for (const [a, b] of runs) {
      html += pad(offsets[a] - offsets[end]) + rows(a, b);
      end = b + 1;
    }
    list.innerHTML = html + pad(offsets[cues.length] - offsets[end]);
  }
  cueView.from = from;
  cueView.to = to;
  const firstVisible = cueIndexAt(offsets, top);
  let shift = 0;
  let k = 0;
  for (const [a, b] of runs) {
    k++;
    for (let i = a; i <= b; i++, k++) {
      const h = drawn[k].getBoundingClientRect().height;
      if (h === 0 || h === cueView.h[i]) continue;
      if (i < firstVisible) shift += h - cueView.h[i];
      if (cueView.h[i] === cueView.est) {
        cueView.measured++;
        cueView.sum += h;
      }
      cueView.h[i] = h;
    }
  }
  offsets = cueOffsets();
  spacers();
  if (shift !== 0) {
    list.scrollTop = top + shift;
    cueView.top = top + shift;
  }
}

// False while the list is not laid out (its view or the result hidden).
function cueShown(list) {
  return list.getClientRects().length > 0;
}

export function renderCues(fromTop) {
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

export function parseTime(text) {
  const pieces = String(text).trim().split(":");
  let value = 0;
  for (const piece of pieces) {
    const n = Number(piece);
    if (!Number.isFinite(n) || n < 0) return NaN;
    value = value * 60 + n;
  }
  return value;
}

export function retime(cue, tokens, start, end) {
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
export function editCue(i, kept) {
  // A kept editor's row was drawn where it lies: the list stays put.
  const row = kept ? document.getElementById("cue-" + i) : revealCue(i);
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

export function editorsOpen() {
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
  const at = listPlace(open.map((e) => e.row));
  change();
  const back = [];
  for (const e of open) {
    const j = place ? place(e) : current.cues.indexOf(e.cue);
    if (j >= 0 && j < current.cues.length) back.push([j, e]);
  }
  if (back.length) {
    // Each one's row is drawn, however far from the others and from the view.
    drawCues(true, back.map(([j]) => j));
    for (const [j, e] of back) editCue(j, e);
  }
  keepPlace(at);
}

// Where the list shows the file, read from the rows on screen (an open
// editor is taller than the row it stands for): the first row reaching
// below the list's top edge, among the normal rows and the editors in
// `kept`, by its caption's start, and the distance of its top above the edge.
function listPlace(kept) {
  const list = $("cue-list");
  if (!cueShown(list)) return null;
  const edge = list.getBoundingClientRect().top + list.clientTop;
  for (const row of list.querySelectorAll("li[data-i]")) {
    if (row.classList.contains("editing") && !kept.includes(row)) continue;
    const r = row.getBoundingClientRect();
    const c = current.cues[Number(row.dataset.i)];
    if (r.bottom > edge && c) return {t: c.start, dy: edge - r.top};
  }
  return null;
}

// Scrolls the list so that the first row from that moment on stands where
// the row of `at` stood.
function keepPlace(at) {
  const list = $("cue-list");
  if (!at || !cueShown(list)) return;
  const edge = list.getBoundingClientRect().top + list.clientTop;
  for (const row of list.querySelectorAll("li[data-i]")) {
    const c = current.cues[Number(row.dataset.i)];
    if (!c || c.start < at.t - 0.001) continue;
    const move = row.getBoundingClientRect().top - edge + at.dy;
    if (move !== 0) list.scrollTop += move;
    cueView.top = list.scrollTop;
    return;
  }
}

// The open editors but the one in `row`.
function otherEditors(row) {
  return openEditorRows().filter((r) => r !== row).map(editorState);
}

// Saves what the open editors hold, each when it passes the editor's checks;
// returns the message of the first that does not (null when none), whose
// editor stays open with the message shown.
export function saveOpenEditors() {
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
export function leaveEditors() {
  if (saveOpenEditors() !== null) return false;
  if (editorsOpen()) renderCues(false);
  return true;
}

// Counts the leaves of the open job, to tell a refusal shown before a leave
// began from one shown during it.
export let leaves = 0;
// Per job: the refused save last shown to a leave, and the leave's number.
const refusalShown = new Map(); // job id -> {args, leave}

// Before the open job is left for another file or the home screen: saves
// what its editors hold and waits until the job has stored every edit.
// False when the list must stay: an editor fails its checks (it stays open
// with its message), or the job refused the save (the refusal is shown over
// the list, which keeps the edits). Leaving again with nothing edited since
// then goes ahead: the user has been told what is not stored.
export async function leaveJob() {
  const leave = ++leaves;
  for (;;) {
    const record = current;
    if (!leaveEditors()) return false;
    const id = record.jobId;
    if (id == null) return true;
    const refused = await storeJobEdits(id);
    // Left meanwhile by another road, which waited for the same save.
    if (current !== record) return true;
    // Edited while the save was on its way: that is stored too.
    if (editorsOpen() || pendingSaves.has(id)) continue;
    if (!refused) return true;
    const shown = refusalShown.get(id);
    if (shown && shown.args === refused.args && shown.leave < leave) return true;
    refusalShown.set(id, {args: refused.args, leave});
    showRefusal(id, refused.error);
    return false;
  }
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

export function cuesEdited() {
  current.words = current.cues.flatMap((c) => c.words || []);
  current.tracks[current.lang] = {cues: current.cues, words: current.words};
  renderCues(false);
  renderSpeakers();
  repaint();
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

export function regrouped(cues) {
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
  repaint();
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

export async function chooseLength(length) {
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

export async function applySettingsToOpenFile() {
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

export function saveEdits() {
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
  const args = pending.args;
  const n = ++savesSent;
  lastSave.set(id, n);
  // A newer save of the job, still on its way, has the last word.
  const last = () => lastSave.get(id) === n;
  const sent = orvek.invoke("save_job_edits", args).then(() => {
    saveFailedShown.delete(id);
    if (last()) refusedSaves.delete(id);
  }, (e) => {
    if (last()) refusedSaves.set(id, {args, error: errorText(e)});
    // Once per job until a save of it succeeds: every edit would repeat it.
    if (saveFailedShown.has(id)) return;
    saveFailedShown.add(id);
    refusalToasts.set(id, toast(errorText(e), {error: true}));
  });
  inFlightSaves.set(sent, id);
  return sent.finally(() => inFlightSaves.delete(sent));
}

// A job's refused save, in an error toast, for a leave that stops; the
// toast of the job's last refusal, while it shows, stands for it.
function showRefusal(id, text) {
  const shown = refusalToasts.get(id);
  if (shown && shown.isConnected && shown.querySelector(".msg").textContent === text) return;
  refusalToasts.set(id, toast(text, {error: true}));
}

// Sends the pending caption saves (all, or one job's) and resolves after
// their answers, and those of the saves already sent (of that job).
export function flushSaves(id) {
  const ids = id === undefined ? Array.from(pendingSaves.keys()) : [id];
  const waits = ids.map((j) => sendSave(j));
  for (const [sent, job] of inFlightSaves) {
    if (id === undefined || job === id) waits.push(sent);
  }
  return Promise.allSettled(waits).then(() => undefined);
}

// True when the job has stored every edit: none waits to be sent or for
// its answer, and the last answer was no refusal.
export function jobStored(id) {
  return !pendingSaves.has(id) && !refusedSaves.has(id) && !Array.from(inFlightSaves.values()).includes(id);
}

// Stores a job's edits: sends its pending save, or once more its last
// refused one, and waits for the answers. The refusal of the last one
// answered, or null when the job holds every edit.
async function storeJobEdits(id) {
  const before = refusedSaves.get(id);
  await flushSaves(id);
  let refused = refusedSaves.get(id);
  // Refused before and nothing sent since: a refusal need not last.
  if (refused && refused === before && !pendingSaves.has(id)) {
    pendingSaves.set(id, {timer: 0, args: refused.args});
    await flushSaves(id);
    refused = refusedSaves.get(id);
  }
  return refused || null;
}

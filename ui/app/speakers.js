// The speakers panel, the speaker menus and Undo, and the speaker labels.

import {
  $, ask, current, errorText, esc, menuItem, menuSep, menuTitle, openMenu, settings, show, toast,
  toastClosers,
} from "./shared.js";
import {labelCuesWith, repaint} from "./layout.js";
import {seekTo} from "./preview.js";

const SPK_COLORS = ["#245efe", "#27cdfe", "#302c94", "#e5484d", "#f5a524", "#17c964", "#9353d3", "#121291"];
const SPEAKER_WORD = {am: "ተናጋሪ", ti: "ተዛራቢ", om: "Dubbataa", en: "Speaker"};
const SPEAKER_MODES = ["off", "change", "every"];

// The one undo snapshot of the last speaker change: the JSON of the shown
// captions and the records before and after it, with the file and language
// it belongs to.
export let undoState = null;
// The toasts whose Undo is still offered, each with its snapshot.
const undoOffers = new Set();
// Speaker number to the position (among its captions) played last.
export const heard = new Map();
export let showAllSpeakers = false;

// Changes the cues as an edit of the list (open editors kept, saved,
// redrawn); the caption list lends it.
let editCues = (change) => change();

export function editCuesWith(fn) {
  editCues = fn;
}

export function setupSpeakers() {
  labelCuesWith(labelCue, labeledCues);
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

export function hasSpeakers() {
  return current.cues.some(hasSpeaker);
}

function spkRecord(id) {
  return (current.speakers || []).find((s) => s.id === id);
}

// The speaker numbers of the shown captions and of the records, ascending.
export function speakerIds() {
  const ids = new Set(current.cues.filter(hasSpeaker).map((c) => c.speaker));
  for (const s of current.speakers || []) ids.add(s.id);
  return Array.from(ids).sort((a, b) => a - b);
}

// The speakers with at least one shown caption, ascending.
export function voices() {
  return Array.from(new Set(current.cues.filter(hasSpeaker).map((c) => c.speaker))).sort((a, b) => a - b);
}

export function spkName(id) {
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

export function spkColor(id) {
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
export function labelCue(i, mode = speakerMode()) {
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

export function labeledCues() {
  const mode = speakerMode();
  return current.cues.map((_, i) => labelCue(i, mode));
}

function spkDot(id) {
  return "<span class=\"spk-dot\" style=\"--c:" + spkColor(id) + "\" aria-hidden=\"true\"></span>";
}

// The speaker tag before the text of caption row i ("" without a speaker).
export function speakerTag(c, i) {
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
export function renderSpeakers() {
  // A snapshot never outlives the file it was taken on.
  if (undoState && undoState.record !== current) undoState = null;
  dropStaleUndos();
  const box = $("speakers");
  if (!hasSpeakers()) {
    show(box, false);
    return;
  }
  show(box);
  showSpeakerMode();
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
// cancels, and only the first of them counts. `joined` is the New speaker
// change whose naming this is: the name becomes part of that change.
function renameSpeaker(id, btn, joined = null) {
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
    applyRename(id, save ? input.value : null, joined);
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

async function applyRename(id, text, joined = null) {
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
      mergeSpeakers(id, other, joined);
      return;
    }
  }
  const joins = joining(joined);
  if (!joins) takeSnapshot();
  current.speakers = (current.speakers || []).filter((s) => s.id !== id).concat({id, name});
  if (joins) speakersEdited(assignedText(joined.count, name), joined);
  else speakersEdited("Renamed to " + name + ".");
}

// The "Who says this?" menu of caption i at `anchor`.
export function speakerMenu(i, anchor) {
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

export function assignSpeaker(idx, id) {
  takeSnapshot();
  for (const i of idx) {
    const c = current.cues[i];
    c.speaker = id;
    // The words too: a new caption length rebuilds captions from them.
    for (const w of c.words || []) w.speaker = id;
  }
  return speakersEdited(assignedText(idx.length, spkName(id)));
}

function assignedText(count, name) {
  return count === 1 ? "Now said by " + name + "." : count + " captions now said by " + name + ".";
}

function newSpeaker(idx) {
  const ids = speakerIds();
  const id = ids.length ? ids[ids.length - 1] + 1 : 0;
  // The record comes first, so the snapshot (and an undo) keeps it.
  current.speakers = (current.speakers || []).concat({id, name: "Speaker " + (id + 1)});
  const offer = assignSpeaker(idx, id);
  offer.count = idx.length;
  const btn = $("speaker-list").querySelector("[data-rename=\"" + esc(id) + "\"]");
  if (btn) renameSpeaker(id, btn, offer);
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

export function mergeSpeakers(from, to, joined = null) {
  const joins = joining(joined);
  if (!joins) takeSnapshot();
  const name = spkName(from);
  for (const c of current.cues) {
    if (!hasSpeaker(c) || c.speaker !== from) continue;
    c.speaker = to;
    for (const w of c.words || []) w.speaker = to;
  }
  current.speakers = (current.speakers || []).filter((s) => s.id !== from);
  if (joins) speakersEdited(assignedText(joined.count, spkName(to)), joined);
  else speakersEdited(name + " merged into " + spkName(to) + ".");
}

// Keeps the n voices with the most speaking time; every other caption
// goes to the nearer of its kept neighbours (a tie to the earlier).
export function groupSpeakers(n) {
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

// Whether a naming joins the New speaker change `joined`: only while that
// change is the last one and nothing has changed since.
function joining(joined) {
  return joined !== null && undoable(joined.snap);
}

// Finishes a speaker change with its toast; a change joined to an earlier
// one takes its snapshot and its toast's place. Returns the offer.
function speakersEdited(msg, joined = null) {
  if (joined) {
    undoOffers.delete(joined);
    const close = toastClosers.get(joined.el);
    if (close) close();
  }
  const snap = undoState;
  if (snap) snap.after = null;
  editCues(() => {});
  if (snap) snap.after = speakerState();
  const offer = {snap, el: null};
  offer.el = toast(msg, {action: "Undo", onAction: () => undo(snap)});
  if (snap) undoOffers.add(offer);
  else offer.el.querySelector(".toast-action").hidden = true;
  return offer;
}

// Whether `snap` can still be taken back: it is the last speaker change, on
// the file and language it was made on, and the captions and records are as
// it left them (an undo would also take back any later edit of them).
function undoable(snap, now = speakerState()) {
  return snap != null && snap === undoState && snap.record === current && snap.jobId === current.jobId &&
    snap.lang === current.lang && snap.after !== null && snap.after === now;
}

// Takes the Undo off every toast whose change can no longer be taken back,
// at once: an Undo that is offered always works. A change still being
// finished (its after-state not taken yet) keeps its offer.
export function dropStaleUndos() {
  let now = null;
  for (const offer of undoOffers) {
    if (!offer.el.isConnected) {
      undoOffers.delete(offer);
      continue;
    }
    if (offer.snap.after === null) continue;
    if (now === null) now = speakerState();
    if (undoable(offer.snap, now)) continue;
    undoOffers.delete(offer);
    const b = offer.el.querySelector(".toast-action");
    if (b) b.hidden = true;
  }
}

// Takes back the speaker change `snap` was taken for, when it still can.
export function undo(snap) {
  if (!undoable(snap)) return;
  undoState = null;
  const {cues, speakers} = JSON.parse(snap.text);
  // A speaker change keeps the captions' number and order.
  editCues(() => {
    current.cues = cues;
    current.speakers = speakers;
  }, {place: (e) => e.index});
}

export async function setSpeakerMode(mode) {
  if (!settings || !SPEAKER_MODES.includes(mode)) return;
  const before = settings.speaker_names;
  settings.speaker_names = mode;
  repaint();
  try {
    await orvek.invoke("save_settings", {settings});
  } catch (e) {
    // The stored mode comes back, in use and in the field, unless a later
    // choice followed: a refused mode would be shown but not kept.
    if (settings && settings.speaker_names === mode) {
      settings.speaker_names = before;
      showSpeakerMode();
    }
    toast(errorText(e), {error: true});
  }
}

// The names field and the drawn caption follow the mode the page uses
// (after a settings read too).
export function showSpeakerMode() {
  const mode = SPEAKER_MODES.includes(settings && settings.speaker_names) ? settings.speaker_names : "off";
  if ($("spk-mode").value === mode) return;
  $("spk-mode").value = mode;
  repaint();
}

export async function setSpeakerLabels(on) {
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

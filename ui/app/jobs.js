// Starting a transcription, the job list and its pill, the work screen and
// the job events.

import {
  $, alertError, appInfo, ask, baseName, current, errorText, esc, fmt, needKey, onScreen, setAlert,
  setCurrent, settings, show, showWorkArea, tab, toast,
} from "./shared.js";
import {unloadPlayer} from "./preview.js";
import {dropStaleUndos} from "./speakers.js";
import {editorsOpen, flushSaves, jobStored, leaveEditors, leaveJob, renderResult} from "./cues.js";
import {exportState} from "./exports.js";

export const MEDIA = ["mp4", "mov", "m4v", "m4a", "mp3", "wav", "aif", "aiff", "flac", "ogg", "oga", "aac"];
// Job id to its latest Entry, in the order the page first learned of each.
export const jobs = new Map();

function emptyCurrent(jobId = null, path = null) {
  return {jobId, path, cues: [], words: [], speakers: [], lang: "am", source: "am", tracks: {}};
}

export function setupJobs() {
  $("job-list").addEventListener("click", onJobListClick);
  $("jobs-pill").addEventListener("click", () => {
    tab("captions");
    const entry = current.jobId != null ? jobs.get(current.jobId) : null;
    const workingShown = !$("work").hidden && $("result").hidden && entry && entry.state === "running";
    if (!workingShown) home();
  });
  $("cancel").addEventListener("click", () => {
    const entry = current.jobId != null ? jobs.get(current.jobId) : null;
    if (entry) stopJob(entry);
  });
  $("retranscribe").addEventListener("click", async () => {
    const path = current.path;
    if (!path) return;
    if (await ask("Transcribe this file again? Your caption edits are replaced, and the transcription is billed again.")) {
      start(path, true);
    }
  });
  $("another").addEventListener("click", () => home());
}

// Starts (or finds) the transcription of a media path.
export async function start(path, fresh = false) {
  if (settings && settings.mode === "cloud" && appInfo.has_api_key === false) {
    needKey();
    return;
  }
  const p = String(path);
  const dot = p.lastIndexOf(".");
  const ext = (dot < 0 ? p : p.slice(dot + 1)).toLowerCase();
  if (!MEDIA.includes(ext)) {
    // From home the work screen shows only the file name and the alert;
    // over an open file the alert stands above what is shown.
    if ($("work").hidden) {
      for (const id of ["progress-box", "cancel", "retranscribe", "result", "warn", "video-box"]) show($(id), false);
      $("file-name").textContent = baseName(p);
      $("file-meta").textContent = "";
    }
    alertError("“" + baseName(p) + "” is not a supported audio or video file.");
    return;
  }
  // The open file's edits are stored first; an editor that cannot be saved,
  // or a refused save, keeps the file shown.
  if (!(await leaveJob())) return;
  let id = null;
  let error = null;
  try {
    id = await orvek.invoke("transcribe", {path: p, fresh: fresh === true});
  } catch (e) {
    error = errorText(e);
  }
  // So are edits made meanwhile; a started job goes on in the list.
  if (!(await leaveJob())) {
    if (error !== null) toast(error, {error: true});
    return;
  }
  showWork(id, p);
  if (error !== null) fail(error);
}

export function showWork(id, path) {
  setCurrent(emptyCurrent(id, path));
  dropStaleUndos();
  orvek.invoke("set_viewing", {id}).catch(() => {});
  unloadPlayer();
  show($("retranscribe"), false);
  show($("video-box"), false);
  exportState("");
  showWorkArea();
  $("file-name").textContent = baseName(path);
  $("file-meta").textContent = "";
  show($("result"), false);
  show($("error"), false);
  show($("warn"), false);
  show($("progress-box"), id != null);
  paintJob(jobs.get(id) || {progress: 0, message: "Starting"});
}

function setProgress(fraction, text) {
  const pct = Math.round((Number(fraction) || 0) * 100);
  $("progress-bar").style.width = pct + "%";
  $("progress-pct").textContent = pct + "%";
  $("progress-text").textContent = text;
}

export function paintJob(entry) {
  setProgress(entry.progress == null ? 0 : entry.progress, entry.message == null ? "" : String(entry.message));
  let note = "";
  if (entry.started === true) {
    note = "This finishes at Orvek AI even if you open another file or close the app. " +
      (settings && settings.notify_when_done ? "You’ll get a notification when the captions are ready."
                                             : "They wait for you in the list here.");
  } else if (entry.resumable === true) {
    note = "You can open another file meanwhile. If you close the app, the upload continues when you open it again.";
  }
  $("progress-note").textContent = note;
  show($("progress-note"), note !== "");
  show($("cancel"), entry.started !== true);
}

export function fail(text) {
  show($("progress-box"), false);
  show($("cancel"), false);
  alertError(text);
}

export function home() {
  // The open file's edits are stored first (at once when nothing waits for
  // its save); an editor that cannot be saved, or a refused save, keeps the
  // file shown.
  if (!leaveEditors()) return;
  if (current.jobId != null && !jobStored(current.jobId)) {
    leaveJob().then((ok) => { if (ok) showHome(); });
    return;
  }
  showHome();
}

function showHome() {
  setCurrent(emptyCurrent());
  dropStaleUndos();
  orvek.invoke("set_viewing", {id: null}).catch(() => {});
  unloadPlayer();
  show($("work"), false);
  show($("drop"));
  renderJobs();
}

export function clock(seconds) {
  const n = Number(seconds);
  const s = Number.isFinite(n) && n > 0 ? Math.round(n) : 0;
  const two = (v) => String(v).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const rest = s % 60;
  return h > 0 ? h + ":" + two(m) + ":" + two(rest) : Math.floor(s / 60) + ":" + two(rest);
}

export function jobLine(entry) {
  if (entry.state === "done") return "Ready · " + clock(entry.audio_seconds) + " of audio";
  if (entry.state === "failed") return entry.error ? String(entry.error) : "Failed";
  return entry.message ? String(entry.message) : "Starting";
}

function jobName(entry) {
  return entry.name ? String(entry.name) : baseName(entry.path);
}

function jobRow(entry) {
  const name = jobName(entry);
  const id = esc(entry.id);
  const state = entry.state === "done" || entry.state === "failed" ? entry.state : "running";
  const mark = state === "done" && entry.opened !== true ? " <span class=\"badge new\">New</span>" : "";
  let bar = "";
  if (state === "running") {
    const pct = Math.round((Number(entry.progress) || 0) * 100);
    bar = "<div class=\"track thin job-track\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"100\" aria-valuenow=\"" +
      pct + "\" aria-label=\"" + esc(name) + "\"><div class=\"fill\" style=\"width:" + pct + "%\"></div></div>";
  }
  const remove = (title, label) => "<button type=\"button\" class=\"btn ghost sm icon-btn job-stop\" data-id=\"" + id +
    "\" title=\"" + title + "\" aria-label=\"" + esc(label + " " + name) + "\">" + icon("x") + "</button>";
  let actions;
  if (state === "running") {
    actions = "<button type=\"button\" class=\"btn outline sm job-view\" data-id=\"" + id + "\">View</button>" +
      remove("Stop and remove", "Stop and remove");
  } else if (state === "done") {
    actions = "<button type=\"button\" class=\"btn primary sm job-open\" data-id=\"" + id + "\">Open</button>" +
      remove("Remove from the list", "Remove");
  } else {
    actions = "<button type=\"button\" class=\"btn outline sm job-retry\" data-id=\"" + id + "\">" + icon("reset") +
      "Try again</button>" + remove("Remove from the list", "Remove");
  }
  const glyph = state === "done" ? "check" : state === "failed" ? "alert" : "cloud";
  return "<div class=\"job-row " + state + "\">" + icon(glyph, "job-icon") +
    "<div class=\"job-main\"><div class=\"job-name\" title=\"" + esc(entry.path) + "\">" + esc(name) + mark + "</div>" +
    "<div class=\"job-line small\">" + esc(jobLine(entry)) + "</div>" + bar + "</div>" +
    "<div class=\"job-actions\">" + actions + "</div></div>";
}

export function renderJobs() {
  const list = Array.from(jobs.values()).map((e, i) => [e, i]);
  list.sort((a, b) => (Number(b[0].created) || 0) - (Number(a[0].created) || 0) || a[1] - b[1]);
  let running = 0;
  let ready = 0;
  for (const [e] of list) {
    if (e.state === "running") running++;
    else if (e.state === "done" && e.opened !== true) ready++;
  }
  const pill = $("jobs-pill");
  pill.textContent = running > 0 ? running + " transcribing" : ready > 0 ? ready + " ready" : "";
  show(pill, running > 0 || ready > 0);
  show($("jobs"), jobs.size > 0 && !$("drop").hidden);
  $("job-list").innerHTML = list.map(([e]) => jobRow(e)).join("");
}

function onJobListClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button[data-id]") : null;
  if (!button) return;
  const entry = jobs.get(button.dataset.id);
  if (!entry) return;
  if (button.classList.contains("job-view")) {
    showWork(entry.id, entry.path);
  } else if (button.classList.contains("job-open")) {
    openJob(entry.id);
  } else if (button.classList.contains("job-retry")) {
    orvek.invoke("remove_job", {id: entry.id}).catch(() => {});
    jobs.delete(entry.id);
    start(entry.path, false);
  } else if (button.classList.contains("job-stop")) {
    stopJob(entry);
  }
}

async function stopJob(entry) {
  if (entry.state !== "running") {
    orvek.invoke("remove_job", {id: entry.id}).catch(() => {});
    jobs.delete(entry.id);
    renderJobs();
    return;
  }
  const name = String(entry.name == null ? "" : entry.name);
  let question;
  if (entry.started === true) {
    question = "“" + name + "” is already being transcribed at Orvek AI and is charged either way. " +
      "Stop waiting for it? Adding the same file again today picks up the result at no extra charge.";
  } else if (entry.phase === "uploading" || entry.phase === "preparing") {
    question = "Stop “" + name + "”? Nothing has been charged for it.";
  } else {
    question = "Stop transcribing “" + name + "”?";
  }
  if (await ask(question)) orvek.invoke("cancel_transcribe", {id: entry.id}).catch(() => {});
}

export async function openJob(id) {
  for (;;) {
    // The shown file's edits are stored first; an editor that cannot be
    // saved, or a refused save, keeps it shown.
    if (!(await leaveJob())) return;
    // A save still pending for this job would be overwritten by the next
    // edit of the stored captions we are about to show.
    await flushSaves(id);
    let done;
    try {
      done = await orvek.invoke("open_job", {id});
    } catch (e) {
      toast(errorText(e), {error: true});
      return;
    }
    // An editor opened while the job was read goes the same way, and this
    // job is read again after its save.
    if (editorsOpen()) continue;
    showResult(done);
    tab("captions");
    return;
  }
}

export function showResult(done) {
  if (current.jobId !== done.id || $("work").hidden) showWork(done.id, done.path);
  const lang = done.language || "am";
  const tracks = {[lang]: {cues: done.cues, words: done.words}};
  for (const [code, cues] of Object.entries(done.translations || {})) {
    tracks[code] = {cues, words: cues.flatMap((c) => c.words || [])};
  }
  current.cues = done.cues;
  current.words = done.words;
  current.speakers = done.speakers || [];
  current.source = lang;
  current.lang = lang;
  current.tracks = tracks;
  show($("progress-box"), false);
  show($("cancel"), false);
  show($("retranscribe"));
  $("file-meta").textContent = "· " + fmt(done.audio_seconds) + " · " + String(done.backend == null ? "" : done.backend);
  if (done.reused === true) {
    setAlert($("warn"), "info", "This is your earlier transcription of this file, so it was not charged again. Use Transcribe again for a new one.");
  } else if (done.approximate_timing === true) {
    setAlert($("warn"), "info", "The cloud API returned text without word times, so caption timing is spread evenly.");
  } else {
    show($("warn"), false);
  }
  orvek.invoke("mark_job_opened", {id: done.id}).catch(() => {});
  const entry = jobs.get(done.id);
  if (entry) jobs.set(done.id, Object.assign({}, entry, {opened: true}));
  renderJobs();
  renderResult();
}

export async function loadJobs() {
  const list = await orvek.invoke("list_jobs");
  for (const entry of list) jobs.set(entry.id, entry);
  renderJobs();
}

export function onJobUpdate(entry) {
  jobs.set(entry.id, entry);
  renderJobs();
  if (onScreen(entry.id) && $("result").hidden && entry.state === "running") paintJob(entry);
}

export function onJobDone(done) {
  const entry = jobs.get(done.id);
  const name = entry && entry.name ? String(entry.name) : baseName(done.path);
  const text = "Captions for “" + name + "” are ready.";
  if (onScreen(done.id) && $("result").hidden) {
    showResult(done);
    if ($("view-captions").hidden) toast(text, {action: "Show", onAction: () => tab("captions")});
  } else {
    toast(text, {action: "Open", onAction: () => openJob(done.id)});
  }
}

export function onJobError(payload) {
  const id = payload.id;
  const entry = jobs.get(id);
  const cancelled = payload.cancelled === true;
  if (cancelled) jobs.delete(id);
  renderJobs();
  if (onScreen(id)) {
    if (cancelled) home();
    else fail(String(payload.error == null ? "" : payload.error));
  } else if (!cancelled) {
    const name = entry && entry.name ? String(entry.name) : "A file";
    toast("“" + name + "”: " + String(payload.error == null ? "" : payload.error), {error: true});
  }
}

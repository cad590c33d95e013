// The caption exports, the video export box and the video events.

import {$, alertError, current, errorText, esc, menuItem, openMenu, show} from "./shared.js";
import {ensureFonts, isLatin} from "./fonts.js";
import {canvasSize, drawnCues} from "./layout.js";
import {flushStyle} from "./style.js";
import {hasSpeakers, labeledCues, speakerIds, spkName} from "./speakers.js";

const VIDEO_NEEDS_PICTURE = "Video export needs a video file. For audio, export SRT or the styled captions instead.";
const VIDEO_SAME_FILE = "Choose a new file name; the original video is kept as it is.";
const VIDEO_EXPORTING = "Exporting video with captions";
const VIDEO_DOWNLOADING = "Downloading the video encoder";
const EXPORT_FILTERS = {ass: "Styled captions", txt: "Text transcript"};
const EXPORT_SAVED_NO_FOLDER = (path) => "Saved to " + path + ". No program on this computer could show its folder.";

// True from the start of an encoder download or a video export to its end.
export let videoBusy = false;
// True while exportVideo asks for the encoder and the file name, so a second
// click cannot open a second dialog before the export is busy.
let videoStarting = false;
let videoHideTimer = 0;

export function setupExports() {
  $("export-srt").addEventListener("click", () => exportAs("srt"));
  $("export-ass").addEventListener("click", () => exportAs("ass"));
  $("export-more").addEventListener("click", () => {
    if (hasCaptions()) openMenu($("export-more"), exportMenu);
  });
  $("export-video").addEventListener("click", () => exportVideo());
  $("video-get").addEventListener("click", () => getVideoTool());
  $("video-cancel").addEventListener("click", () => {
    if (!videoBusy) show($("video-box"), false);
    else orvek.invoke("cancel_video").catch(() => {});
  });
}

function hasCaptions() {
  return Array.isArray(current.cues) && current.cues.length > 0;
}

// A failure the user should see; a cancel is never shown.
function exportFailed(e) {
  const text = errorText(e);
  if (text !== "cancelled") alertError(text);
}

// The dialog's answer as a path ("" when nothing was chosen).
function savedPath(chosen) {
  if (typeof chosen === "string") return chosen;
  return chosen && typeof chosen.path === "string" ? chosen.path : "";
}

// The proposed file name without extension: the open path without its last
// extension, then the shown language when it is a translation.
export function exportBase() {
  const path = String(current.path == null ? "" : current.path);
  const ext = /\.[^./\\]+$/.exec(path);
  const base = ext ? path.slice(0, ext.index) : path;
  return current.lang !== current.source ? base + "." + current.lang : base;
}

// Waits for the fonts of the track shown once they are in: a switch to the
// other script during the wait needs its fonts too.
async function shownFonts(opened) {
  let lang;
  do {
    lang = current.lang;
    await ensureFonts();
  } while (current === opened && current.lang !== lang);
}

export async function exportAs(format) {
  if (!hasCaptions()) return;
  const opened = current;
  const name = EXPORT_FILTERS[format] || format.toUpperCase();
  let dest;
  try {
    dest = savedPath(await orvek.dialog.save({
      defaultPath: exportBase() + "." + format,
      filters: [{name, extensions: [format]}],
    }));
    // Nothing chosen, or another file opened while the dialog was up.
    if (!dest || current !== opened) return;
    exportState("");
    const args = {format, dest};
    if (format === "txt") {
      args.cues = current.cues;
      args.speakers = speakerIds().map((id) => ({id, name: spkName(id)}));
    } else if (format === "ass") {
      // The native side draws with its stored style: the page's must be in.
      const refused = await flushStyle();
      if (refused !== null) throw refused;
      await shownFonts(opened);
      if (current !== opened) return;
      const {width, height} = canvasSize();
      args.cues = drawnCues();
      args.width = Math.round(width);
      args.height = Math.round(height);
    } else {
      args.cues = labeledCues();
    }
    // With the cues, from the track they were taken from.
    args.latin = isLatin(current.lang);
    await orvek.invoke("export_captions", args);
  } catch (e) {
    exportFailed(e);
    return;
  }
  try {
    await orvek.opener.revealItemInDir(dest);
  } catch (_) {
    // The file is written: a desktop without a file manager is no failure
    // of the export, and its system text means nothing to the user.
    if (current === opened) exportState(EXPORT_SAVED_NO_FOLDER(dest));
  }
}

// The line under the export buttons; empty hides it.
export function exportState(text) {
  $("export-state").textContent = text;
  show($("export-state"), text !== "");
}

// The "More formats" menu.
function exportMenu() {
  const speakers = hasSpeakers();
  const item = (iconName, first, second, format) => menuItem(icon(iconName) +
    "<span class=\"mi-lines\"><span>" + esc(first) + "</span><span class=\"small muted\">" + esc(second) +
    "</span></span>", () => exportAs(format));
  item("file", "Text transcript (.txt)", "Paragraphs" + (speakers ? " by speaker" : "") + ", with times", "txt");
  item("captions", "WebVTT (.vtt)", "Web players and YouTube", "vtt");
  item("lines", "JSON (.json)", "Every word with its time" + (speakers ? " and speaker" : ""), "json");
}

function percent(p) {
  const n = Math.floor(Number(p) * 100 + 0.5);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

// The video bar: a text, an optional fraction done, the Download and Cancel buttons.
function videoUi(text, p, get = false, cancel = true) {
  clearTimeout(videoHideTimer);
  videoHideTimer = 0;
  const has = p !== undefined && p !== null;
  // The screen of a file that never became a job (refused or failed to
  // start) shows only its name and the alert.
  show($("video-box"), current.jobId != null);
  $("video-text").textContent = text;
  $("video-pct").textContent = has ? percent(p) + "%" : "";
  show($("video-track"), has);
  $("video-bar").style.width = (has ? percent(p) : 0) + "%";
  show($("video-get"), get);
  show($("video-cancel"), cancel);
}

// Ends the work: the text without buttons, the bar gone 8 s later unless
// new work has started by then.
function videoEnd(text) {
  videoBusy = false;
  videoUi(text, undefined, false, false);
  videoHideTimer = setTimeout(() => {
    videoHideTimer = 0;
    if (!videoBusy) show($("video-box"), false);
  }, 8000);
}

function videoFailed(e) {
  videoEnd("");
  exportFailed(e);
}

function mediaDuration() {
  const d = $("player").duration;
  return Number.isFinite(d) && d > 0 ? d : 0;
}

async function exportVideo() {
  if (!hasCaptions() || videoBusy || videoStarting) return;
  if (!($("player").videoWidth > 0)) {
    alertError(VIDEO_NEEDS_PICTURE);
    return;
  }
  const opened = current;
  let dest;
  videoStarting = true;
  try {
    const tool = await orvek.invoke("video_tool_status");
    if (current !== opened) return;
    if (!tool || tool.installed !== true) {
      const mb = Math.floor(Number(tool && tool.bytes) / 1000000 + 0.5);
      // This build's system encoder downloads nothing: no size to give.
      const size = Number.isFinite(mb) && mb > 0 ? ", " + mb + " MB" : "";
      videoUi("Video export needs the video encoder (ffmpeg" + size + ", one-time download).", undefined, true);
      return;
    }
    dest = savedPath(await orvek.dialog.save({
      defaultPath: exportBase() + ".captioned.mp4",
      filters: [{name: "MP4 video", extensions: ["mp4"]}],
    }));
  } catch (e) {
    exportFailed(e);
    return;
  } finally {
    videoStarting = false;
  }
  if (!dest || current !== opened || videoBusy) return;
  if (dest === current.path) {
    alertError(VIDEO_SAME_FILE);
    return;
  }
  videoBusy = true;
  videoUi(VIDEO_EXPORTING, 0);
  try {
    // The native side draws with its stored style: the page's must be in.
    const refused = await flushStyle();
    if (refused !== null) throw refused;
    await ensureFonts();
    if (current !== opened) {
      videoEnd("");
      return;
    }
    const {width, height} = canvasSize();
    orvek.invoke("export_video", {
      cues: drawnCues(),
      source: current.path,
      dest,
      duration: mediaDuration(),
      width: Math.round(width),
      height: Math.round(height),
      latin: isLatin(current.lang),
    }).catch(videoFailed);
  } catch (e) {
    videoFailed(e);
  }
}

// "Download" in the offer.
function getVideoTool() {
  if (videoBusy) return;
  videoBusy = true;
  videoUi(VIDEO_DOWNLOADING, 0);
  orvek.invoke("install_video_tool").catch(videoFailed);
}

export function onVideoToolProgress(progress) {
  const done = Number(progress && progress.done);
  const total = Number(progress && progress.total);
  videoUi(done >= total ? "Checking the download" : VIDEO_DOWNLOADING, total > 0 ? done / total : 0);
}

export function onVideoToolDone() {
  videoBusy = false;
  show($("video-box"), false);
  exportVideo();
}

export function onVideoProgress(fraction) {
  videoUi(VIDEO_EXPORTING, fraction);
}

export function onVideoDone(path) {
  videoEnd("Video exported.");
  orvek.opener.revealItemInDir(String(path)).catch(() => {});
}

export function onVideoError(text) {
  videoEnd("");
  show($("video-box"), false);
  exportFailed(text);
}

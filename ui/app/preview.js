// The player: loading the open file, its controls, the fallback sound and
// the paints while it plays.

import {$, current, fmt, show, style} from "./shared.js";
import {applyStyle, paint, repaint, screenBox} from "./layout.js";
import {styleChanged} from "./style.js";

const VIDEO_EXT = ["mp4", "mov", "m4v"];
const AUDIO_TEXT = "Audio file: captions are shown over a plain background.";
export const CANT_PLAY_TEXT = "This file can\u2019t be played here. Captions and exports still work.";

// The media path whose fallback sound was last asked for; never cleared.
let previewFor = "";
// Counts the player's loads; a load still waiting for its frame runs only
// while it is the last one asked for.
let previewLoad = 0;
let paintFrame = 0;

// Also sets up the play button.
export function setupPreview() {
  const player = $("player");
  const play = $("play");
  const seek = $("seek");
  player.addEventListener("loadedmetadata", onPreviewMetadata);
  player.addEventListener("error", onPreviewError);
  for (const name of ["timeupdate", "play", "pause", "ended"]) player.addEventListener(name, tick);
  player.addEventListener("play", () => {
    paint();
    paintWhilePlaying();
  });
  player.addEventListener("pause", () => paint());
  player.addEventListener("seeked", () => paint());
  play.addEventListener("click", () => {
    if (player.paused) playQuietly();
    else player.pause();
  });
  $("screen").addEventListener("click", (e) => {
    if (!play.contains(e.target)) play.click();
  });
  seek.addEventListener("input", () => {
    const t = Number(seek.value);
    player.currentTime = Number.isFinite(t) ? t : 0;
  });
  window.addEventListener("resize", () => {
    repaint();
  });
  // The screen can change size without a window resize (the page's scroll
  // bar, the column's layout): the caption follows it.
  if (typeof ResizeObserver === "function") {
    new ResizeObserver(() => {
      const screen = $("screen");
      if (!screenBox || ((screen.clientWidth || 300) === screenBox.W && (screen.clientHeight || 300) === screenBox.H)) return;
      applyStyle();
    }).observe($("screen"));
  }
  tick();
}

// A refused play is not worth a message.
function playQuietly() {
  try {
    Promise.resolve($("player").play()).catch(() => {});
  } catch (_) {
    // ignored: nothing to play
  }
}

function isVideoPath(path) {
  const p = String(path || "");
  const dot = p.lastIndexOf(".");
  return dot >= 0 && VIDEO_EXT.includes(p.slice(dot + 1).toLowerCase());
}

// Loads the open file into the player.
export function loadPreview() {
  const player = $("player");
  const note = $("no-video");
  const video = isVideoPath(current.path);
  player.classList.toggle("audio-only", !video);
  if (video) {
    note.textContent = "";
    show(note, false);
  } else {
    note.textContent = AUDIO_TEXT;
    show(note);
  }
  // The player's load sets up its media pipeline on the page's thread and
  // holds back the next frame for it (most of a second on the first file of
  // a run): it waits until the result's first frame is out.
  const load = ++previewLoad;
  const path = String(current.path || "");
  afterNextRendering(() => {
    if (load !== previewLoad || String(current.path || "") !== path) return;
    player.src = orvek.assetUrl(path);
    player.load();
  });
}

export function unloadPlayer() {
  previewLoad++;
  const player = $("player");
  player.pause();
  player.removeAttribute("src");
  player.load();
}

// Runs `fn` in a task after the page's next rendering: a resize observer's
// first report comes inside that rendering, before its paint, and a message
// posted from there is handled after it. Unlike animation frames and timers,
// neither is held back by a clock the page is given.
export function afterNextRendering(fn) {
  const watch = new ResizeObserver(() => {
    watch.disconnect();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => fn();
    channel.port2.postMessage(null);
  });
  watch.observe(document.documentElement);
}

function onPreviewMetadata() {
  const player = $("player");
  const d = player.duration;
  $("seek").max = String(Number.isFinite(d) ? d : 0);
  tick();
  if (!player.videoWidth || !player.videoHeight) return;
  const r = player.videoWidth / player.videoHeight;
  const frame = r > 1.2 ? "landscape" : r < 0.85 ? "vertical" : "square";
  if (frame !== style().frame) styleChanged({frame});
  repaint();
}

function onPreviewError() {
  const player = $("player");
  const path = current.path;
  // Taking the source away (another job, the drop zone) is no failure.
  if (!player.getAttribute("src") || !path) return;
  const note = $("no-video");
  player.classList.add("audio-only");
  show(note);
  if (previewFor === path) {
    note.textContent = CANT_PLAY_TEXT;
    return;
  }
  previewFor = path;
  note.textContent = "Getting the sound ready to play\u2026";
  orvek.invoke("preview_audio", {path}).then((wav) => {
    if (current.path !== path) return;
    note.textContent = isVideoPath(path)
      ? "The picture can\u2019t be shown here, so you hear the sound with the captions over a plain background."
      : AUDIO_TEXT;
    player.src = orvek.assetUrl(String(wav));
    player.load();
  }, () => {
    if (current.path === path) note.textContent = CANT_PLAY_TEXT;
  });
}

// The seek range, the clock and the play button.
export function tick() {
  const player = $("player");
  const seek = $("seek");
  const t = Number.isFinite(player.currentTime) ? player.currentTime : 0;
  const d = Number.isFinite(player.duration) ? player.duration : 0;
  // Only a keyboard user's seek range is left alone: a mouse drag also
  // leaves the focus on it, and playback must go on moving it.
  if (!seek.matches(":focus-visible")) seek.value = String(t);
  $("clock").textContent = fmt(t) + " / " + fmt(d);
  const button = $("play");
  const name = player.paused ? "Play" : "Pause";
  if (button.getAttribute("aria-label") !== name || !button.firstChild) {
    button.innerHTML = icon(player.paused ? "play" : "pause");
    button.setAttribute("aria-label", name);
  }
}

// Moves the player to `t` seconds and plays.
export function seekTo(t) {
  const n = Number(t);
  $("player").currentTime = Math.max(0, Number.isFinite(n) ? n : 0);
  playQuietly();
}

// One paint per display frame while the player plays.
function paintWhilePlaying() {
  if (paintFrame) return;
  const step = () => {
    paintFrame = 0;
    const player = $("player");
    if (player.paused || player.ended) return;
    paint();
    paintFrame = requestAnimationFrame(step);
  };
  paintFrame = requestAnimationFrame(step);
}

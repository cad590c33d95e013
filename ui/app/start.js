// The page's entry: every area's setup, the native events by name, the
// first settings read and what the page shows first.

import {alertError, appInfo, errorText, needKey, settings} from "./shared.js";
import {loadFonts, setupStyle} from "./style.js";
import {setupPreview} from "./preview.js";
import {setupSpeakers} from "./speakers.js";
import {setupCues} from "./cues.js";
import {
  onVideoDone, onVideoError, onVideoProgress, onVideoToolDone, onVideoToolProgress, setupExports,
} from "./exports.js";
import {onTranslateProgress, setupLangs} from "./langs.js";
import {loadJobs, onJobDone, onJobError, onJobUpdate, setupJobs} from "./jobs.js";
import {confirmClose, maybeGuide, pageReady, setupShell} from "./shell.js";
import {onModelDone, onModelError, onModelProgress, refreshMode, setupSettings} from "./settings.js";
import {setupSignin} from "./signin.js";

setupShell();
setupSignin();
setupJobs();
setupCues();
setupPreview();
setupStyle();
setupSpeakers();
setupLangs();
setupExports();
setupSettings();

const EVENTS = {
  "job-update": (p) => onJobUpdate(p),
  "job-done": (p) => onJobDone(p),
  "job-error": (p) => onJobError(p),
  "translate-progress": (p) => onTranslateProgress(p),
  "model-progress": (p) => onModelProgress(p),
  "model-done": () => onModelDone(),
  "model-error": (p) => onModelError(p),
  "video-tool-progress": (p) => onVideoToolProgress(p),
  "video-tool-done": () => onVideoToolDone(),
  "video-progress": (p) => onVideoProgress(p),
  "video-done": (p) => onVideoDone(p),
  "video-error": (p) => onVideoError(p),
  "confirm-close": (p) => confirmClose(p),
};
for (const [name, handle] of Object.entries(EVENTS)) orvek.listen(name, (e) => handle(e.payload));

refreshMode().then(() => {
  Promise.resolve().then(loadJobs).catch(() => {});
  Promise.resolve().then(loadFonts).catch((e) => alertError(errorText(e)));
  if (settings.mode === "cloud" && appInfo.account == null) needKey();
  else maybeGuide();
}, (e) => alertError(errorText(e))).finally(pageReady);

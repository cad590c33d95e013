// The settings and app_info reads (refreshMode) and the settings view,
// refilled on every visit: the mode, the offline model cards, the caption
// length, the account card, saving the form.

import {$, errorText, esc, setAppInfo, setSettings, settings, show, whenShown} from "./shared.js";
import {installAdobe, installResolve, loadAdobe, loadResolve, revealAdobe} from "./integrations.js";
import {flushStyle, styleEdits, styleStored} from "./style.js";
import {showSpeakerMode} from "./speakers.js";
import {applySettingsToOpenFile} from "./cues.js";

// The custom caption-length fields, their settings keys and bounds (the
// form's own min/max; Save enforces the same).
const LENGTH_FIELDS = [
  {id: "max-line-chars", key: "max_line_chars", min: 8, max: 80},
  {id: "max-lines", key: "max_lines", min: 1, max: 3},
  {id: "max-duration", key: "max_duration", min: 1, max: 20},
  {id: "pause", key: "pause", min: 0.1, max: 3},
];

// The form's Saves, pressed and unanswered: a fill read before a Save's
// answer would show what that Save replaced, and the next Save would store
// it again.
let settingsSaves = 0;
let settingsSaving = 0;

// A model download is under way: its progress bar stays up over a refill.
export let downloading = false;

export function setupSettings() {
  whenShown("settings", loadSettingsView);
  $("caption-length").addEventListener("change", dimCustom);
  $("save-settings").addEventListener("click", () => saveSettingsForm());
  $("model-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_download").catch((e) => settingsState(errorText(e)));
  });
  $("import-model").addEventListener("click", () => importModel());
  $("install-adobe").addEventListener("click", () => installAdobe());
  $("reveal-adobe").addEventListener("click", () => revealAdobe());
  $("install-resolve").addEventListener("click", () => installResolve());
}

function settingsState(text) {
  $("settings-state").textContent = text;
}

function dimCustom() {
  $("custom-length").classList.toggle("off", $("caption-length").value !== "custom");
}

function checkedValue(name) {
  const el = document.querySelector('input[name="' + name + '"]:checked');
  return el ? el.value : null;
}

export async function loadSettingsView() {
  const saves = settingsSaves;
  let state;
  try {
    state = await refreshMode();
  } catch (_) {
    return;
  }
  const {info, models} = state;
  const fill = saves === settingsSaves && settingsSaving === 0;
  if (fill) fillSettingsForm();
  showAccount(info);
  if (info.offline_engine === true) {
    const chosen = fill ? null : checkedValue("model");
    renderModels(models);
    for (const radio of document.querySelectorAll('input[name="model"]')) {
      if (chosen !== null && radio.value === chosen) radio.checked = true;
    }
  }
  loadAdobe();
  loadResolve();
}

export function accountEmail(account) {
  return account && typeof account.email === "string" ? account.email.trim() : "";
}

export function signedInText(account) {
  const email = accountEmail(account);
  return email ? "Signed in as " + email + "." : "Signed in as your Orvek AI account.";
}

export function showAccount(info) {
  const account = info ? info.account : null;
  const hasKey = Boolean(info) && info.has_api_key === true;
  $("account-line").textContent = account ? signedInText(account)
                                          : hasKey ? "Using a saved API key." : "Not signed in.";
  show($("settings-signin"), !account);
  show($("clear-key"), hasKey);
}

function fillSettingsForm() {
  for (const radio of document.querySelectorAll('input[name="mode"]')) radio.checked = radio.value === settings.mode;
  $("use-gpu").checked = settings.use_gpu === true;
  const captions = settings.captions || {};
  for (const f of LENGTH_FIELDS) $(f.id).value = captions[f.key] == null ? "" : String(captions[f.key]);
  $("raw-timing").checked = settings.raw_timing === true;
  $("notify-done").checked = settings.notify_when_done !== false;
  $("share-usage").checked = settings.share_usage !== false;
  $("caption-length").value = settings.caption_length || "short";
  dimCustom();
}

// ---- models

function renderModels(models) {
  if (!downloading) show($("model-progress"), false);
  const list = $("models");
  list.innerHTML = "";
  for (const m of models) {
    const installed = m.installed === true;
    const row = document.createElement("li");
    row.className = "model-row" + (installed ? " ok" : "");
    let action;
    if (installed) {
      action = '<button type="button" class="btn outline sm model-delete">Delete</button>';
    } else if (m.available === true) {
      const mb = Number(m.bytes) > 0 ? Math.round(Number(m.bytes) / 1e6) : 0;
      action = '<button type="button" class="btn primary sm model-download">' + icon("download") + "Download</button>" +
        (mb ? '<span class="small muted">' + esc(" · " + mb + " MB") + "</span>" : "");
    } else {
      action = '<span class="small muted">Not published yet</span>';
    }
    row.innerHTML = '<label class="model-pick"><input type="radio" name="model" value="' + esc(m.id) + '"' +
      (m.id === settings.model ? " checked" : "") + (installed ? "" : " disabled") + "> " +
      '<span class="model-label">' + esc(m.label) + "</span>" +
      (installed ? '<span class="badge ok">Installed</span>' : "") + "</label>" +
      '<span class="model-action">' + action + "</span>";
    const del = row.querySelector(".model-delete");
    if (del) del.addEventListener("click", () => deleteModel(m.id));
    const get = row.querySelector(".model-download");
    if (get) get.addEventListener("click", () => downloadModel(m.id));
    list.append(row);
  }
}

function downloadModel(id) {
  downloading = true;
  show($("model-progress"), true);
  $("model-bar").style.width = "0%";
  $("model-text").textContent = "Starting";
  orvek.invoke("download_model", {id}).catch((e) => modelError(errorText(e)));
}

async function deleteModel(id) {
  try {
    await orvek.invoke("delete_model", {id});
  } catch (e) {
    settingsState(errorText(e));
    return;
  }
  await loadSettingsView();
}

export function onModelProgress(progress) {
  const done = Number(progress && progress.done) || 0;
  const total = Number(progress && progress.total) || 0;
  $("model-bar").style.width = (total > 0 ? Math.round((done / total) * 100) : 0) + "%";
  $("model-text").textContent = total > 0 && done >= total ? "Checking the download…"
    : Math.round(done / 1e6) + " / " + Math.round(total / 1e6) + " MB";
}

export function onModelDone() {
  downloading = false;
  show($("model-progress"), false);
  settingsState("Model installed.");
  loadSettingsView();
}

export function onModelError(text) {
  modelError(text === "cancelled" ? "Download cancelled." : errorText(text));
}

function modelError(text) {
  downloading = false;
  show($("model-progress"), false);
  // The page never shows the bare word a cancel ends with.
  settingsState(text === "cancelled" ? "Download cancelled." : text);
}

async function importModel() {
  let chosen;
  try {
    chosen = await orvek.dialog.open({filters: [{name: "Orvek Quorel model", extensions: ["gguf"]}]});
  } catch (e) {
    if (e !== "cancelled") settingsState(errorText(e));
    return;
  }
  const path = typeof chosen === "string" ? chosen : chosen && typeof chosen.path === "string" ? chosen.path : "";
  if (!path) return;
  settingsState("Checking the model file…");
  let id;
  try {
    id = await orvek.invoke("import_model", {path});
  } catch (e) {
    settingsState(errorText(e));
    return;
  }
  settingsState("Model imported.");
  await loadSettingsView();
  // Selected, so that Save stores it as the model.
  for (const radio of document.querySelectorAll('input[name="model"]')) {
    if (radio.value === id) radio.checked = true;
  }
}

// ---- saving

function boundedField(f) {
  const n = Number($(f.id).value);
  return Math.min(Math.max(f.min, Number.isFinite(n) ? n : 0), f.max);
}

async function saveSettingsForm() {
  if (!settings) return;
  settingsSaves++;
  const captions = {...settings.captions};
  for (const f of LENGTH_FIELDS) captions[f.key] = boundedField(f);
  const record = {
    ...settings,
    mode: checkedValue("mode") || settings.mode,
    model: checkedValue("model") || settings.model,
    use_gpu: $("use-gpu").checked,
    raw_timing: $("raw-timing").checked,
    notify_when_done: $("notify-done").checked,
    share_usage: $("share-usage").checked,
    caption_length: $("caption-length").value,
    captions,
  };
  let applied;
  settingsSaving++;
  try {
    await orvek.invoke("save_settings", {settings: record});
    await refreshMode();
    applied = await applySettingsToOpenFile();
  } catch (e) {
    settingsState(errorText(e));
    return;
  } finally {
    settingsSaving--;
  }
  settingsState(applied ? "Saved and applied to the open file." : "Saved.");
}

// Reads app_info and get_settings (and the models with an offline engine)
// and repaints the header. Fails with the first failing command's error.
export async function refreshMode() {
  await flushStyle();
  const info = await orvek.invoke("app_info");
  setAppInfo(info);
  for (const el of document.querySelectorAll(".app-version")) el.textContent = info.version;
  // The reply holds the page's style only when every change was stored
  // before it was asked for; a change still waiting, sent, refused or made
  // since is newer than the reply, and the page keeps it.
  const storedAtAsk = styleStored;
  // Every other field the page changes while the reply is on its way is
  // newer than the reply too, and the page keeps it.
  const asked = settings ? fieldTexts(settings) : null;
  const stored = await orvek.invoke("get_settings");
  if (settings && storedAtAsk !== styleEdits) stored.style = settings.style;
  if (settings && asked) {
    for (const [key, text] of Object.entries(fieldTexts(settings))) {
      if (key !== "style" && text !== asked[key]) stored[key] = settings[key];
    }
  }
  setSettings(stored);
  const models = info.offline_engine === true ? await orvek.invoke("list_models") : [];
  const installed = models.some((m) => m.installed === true && m.id === settings.model);
  show($("mode-card"), info.offline_engine === true);
  show($("model-card"), info.offline_engine === true);

  const cloud = settings.mode === "cloud";
  const ready = cloud ? info.has_api_key === true : installed;
  const pill = $("mode-pill");
  pill.textContent = cloud ? (info.has_api_key ? "Orvek AI cloud" : "Not signed in")
                           : (installed ? "Offline" : "Offline: model not installed");
  pill.className = ready ? "badge ok" : "badge attn";
  show(pill, !ready || !cloud);

  const avatar = $("account-avatar");
  const button = $("account-btn");
  const email = info.account && typeof info.account.email === "string" ? info.account.email.trim() : "";
  if (info.account) {
    avatar.className = "avatar";
    avatar.textContent = email ? Array.from(email)[0] : "?";
  } else {
    avatar.className = "avatar none";
    avatar.innerHTML = icon(info.has_api_key ? "key" : "user");
  }
  button.title = email ? "Signed in as " + email : info.has_api_key ? "Using an API key" : "Not signed in";

  $("service-state").textContent = info.service ? "ready" : "not running (restart Orvek Lumetra)";
  $("opt-speakers").checked = settings.speaker_labels === true;
  showSpeakerMode();
  return {info, models, installed};
}

// Each top-level field of a settings record as JSON, to tell which changed.
function fieldTexts(record) {
  const out = {};
  for (const [key, value] of Object.entries(record)) out[key] = JSON.stringify(value);
  return out;
}

// The settings view's integration cards (the Adobe panel, DaVinci Resolve):
// their checks and installs.

import {$, errorText, esc} from "./shared.js";

// What "Show panel files" reveals; null until the Adobe card has loaded.
let adobeDir = null;

function checkRows(list, rows) {
  list.innerHTML = rows.map(([name, ok, note]) =>
    '<li class="' + (ok ? "ok" : "") + '">' + icon(ok ? "check" : "x", "check-mark") +
    '<span class="check-name">' + esc(name) + '</span><span class="check-note">' + esc(note) + "</span></li>").join("");
}

function appFolder(folder) {
  return String(folder).replace(/^Adobe /, "");
}

// `quiet`: the state line is left alone (a reload after an install).
export async function loadAdobe(quiet) {
  let st;
  try {
    st = await orvek.invoke("adobe_status");
  } catch (e) {
    if (!quiet) $("adobe-state").textContent = errorText(e);
    return;
  }
  const packages = Array.isArray(st.packages) ? st.packages : [];
  const dir = String(st.dir == null ? "" : st.dir);
  adobeDir = packages.length ? dir + (dir.includes("\\") ? "\\" : "/") + packages[0] : dir;
  const aePanel = packages.some((p) => String(p).endsWith(".zxp"));
  const panel = st.cep_installed ? ", panel installed" : "";
  const missing = "Not installed on this computer";
  checkRows($("adobe-list"), [
    ["Premiere Pro", !!st.premiere, st.premiere ? appFolder(st.premiere) + " found" + panel : missing],
    ["After Effects", !!st.after_effects && aePanel,
      !st.after_effects ? missing : aePanel ? appFolder(st.after_effects) + " found" + panel
        : "Found, but this build has no After Effects panel"],
    ["Creative Cloud app", st.creative_cloud === true, st.creative_cloud === true
      ? "Found (used for Premiere Pro 25.6 and later)" : "Not found (only needed for Premiere Pro 25.6 and later)"],
  ]);
  $("install-adobe").disabled = packages.length === 0;
  if (quiet) return;
  $("adobe-state").textContent = st.premiere || st.after_effects ? ""
    : "Neither Premiere Pro nor After Effects is on this computer yet. You can install the panels now; they appear once you install the Adobe app.";
}

export async function installAdobe() {
  $("adobe-state").textContent = "Installing the panels…";
  let results;
  try {
    results = await orvek.invoke("install_adobe_panels");
  } catch (e) {
    $("adobe-state").textContent = errorText(e);
    return;
  }
  const list = Array.isArray(results) ? results : [];
  const good = list.filter((r) => r.ok === true);
  const parts = [];
  if (good.length) {
    parts.push("Done: " + good.map((r) => r.name).join(" and ") +
      " installed. Restart your Adobe app, then open the panel from the Window menu (steps above).");
  }
  for (const r of list) if (r.ok !== true) parts.push(r.message);
  $("adobe-state").textContent = parts.filter((p) => p != null && p !== "").join(" ");
  loadAdobe(true);
}

export async function revealAdobe() {
  if (adobeDir == null) return;
  try {
    await orvek.opener.revealItemInDir(adobeDir);
  } catch (e) {
    $("adobe-state").textContent = errorText(e);
  }
}

export async function loadResolve(quiet) {
  let st;
  try {
    st = await orvek.invoke("resolve_status");
  } catch (e) {
    if (!quiet) $("resolve-state").textContent = errorText(e);
    return;
  }
  checkRows($("resolve-list"), [
    ["DaVinci Resolve", st.resolve === true, st.resolve === true ? "Found"
      : "Not found in the usual place (you can still install the script)"],
    ["Orvek Lumetra script", st.installed === true, st.installed === true ? "Installed"
      : st.outdated === true ? "An older version is installed: click Install for Resolve to update it" : "Not installed yet"],
  ]);
  $("install-resolve").innerHTML = icon("download") + esc(st.outdated === true ? "Update Resolve script" : "Install for Resolve");
}

export async function installResolve() {
  $("resolve-state").textContent = "Installing…";
  try {
    await orvek.invoke("install_resolve_script");
  } catch (e) {
    $("resolve-state").textContent = errorText(e);
    return;
  }
  $("resolve-state").textContent = "Installed. Restart DaVinci Resolve, then open Workspace → Scripts → Orvek Lumetra.";
  loadResolve(true);
}

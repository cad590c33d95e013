// The sign-in card and its steps, and the account menu.

import {
  $, appInfo, ask, errorText, menuItem, menuOpen, menuSep, openMenu, settings, show, tab, toast,
  whenKeyNeeded,
} from "./shared.js";
import {renderJobs} from "./jobs.js";
import {maybeGuide, openGuide, openSite, SITE} from "./shell.js";
import {accountEmail, refreshMode, showAccount, signedInText} from "./settings.js";

// True while a sign-in command started from the card runs: one at a time.
export let signingIn = false;

const SIGNIN_BUSY = ["signin-google", "signin-email-start", "signin-key-start", "signin-email-btn",
  "signin-code-btn", "signin-key-btn", "settings-signin"];
// Step name to its block and the field that takes the focus.
const SIGNIN_STEPS = {
  choose: ["signin-choose", null],
  email: ["signin-email-form", "signin-email"],
  code: ["signin-code-form", "signin-code"],
  key: ["signin-key-form", "signin-key-input"],
};
export const SIGN_OUT_QUESTION = "Sign out of Orvek Lumetra on this computer? You can sign in again at any time.";

// A command's failure as the status lines show it; "cancelled" is never shown.
function failText(e) {
  const text = errorText(e);
  return text === "cancelled" ? "" : text;
}

function signinState(text) {
  $("signin-state").textContent = text;
}

function keySaved() {
  return appInfo.has_api_key === true && appInfo.account == null;
}

function signinStep(step) {
  for (const [name, [block]] of Object.entries(SIGNIN_STEPS)) show($(block), name === step);
  const [block, field] = SIGNIN_STEPS[step];
  if (field) {
    setTimeout(() => {
      if (!$(block).hidden) $(field).focus();
    }, 30);
  }
}

function signinBusy(on) {
  signingIn = on;
  for (const id of SIGNIN_BUSY) {
    const el = $(id);
    // The key link cannot be disabled like a button: its handler checks signingIn.
    if (el.tagName === "A") {
      if (on) el.setAttribute("aria-disabled", "true");
      else el.removeAttribute("aria-disabled");
    } else {
      el.disabled = on;
    }
  }
}

function showSignin(on) {
  const card = $("signin");
  const wasShown = !card.hidden;
  show(card, on);
  document.body.classList.toggle("signing-in", on);
  const saved = keySaved();
  $("signin-key-lead").textContent = saved ? "An API key is saved on this computer." : "Have an API key?";
  $("signin-key-start").textContent = saved ? "Use it" : "Use it instead";
  if (on) {
    show($("drop"), false);
    show($("work"), false);
    show($("jobs"), false);
  } else if (wasShown) {
    // Only the card gives way to the drop zone: a work screen already in
    // front (a key saved on the Settings view) stays as it is.
    show($("drop"));
    renderJobs();
  }
}

// The sign-in card instead of the drop zone.
function showKeyNeeded() {
  tab("captions");
  showSignin(true);
}

// After a sign-in or key entry from the card; rejects when the refresh does.
async function signedIn(text) {
  await refreshMode();
  signinState("");
  $("key-state").textContent = "";
  showSignin(false);
  signinStep("choose");
  toast(text + " Drop a video or audio file to make captions.");
  maybeGuide();
}

// Runs one sign-in command from the card: `run` resolves to the text for
// signedIn, or to null when it has shown a failure itself.
async function signinRun(progress, run) {
  if (signingIn) return;
  signinBusy(true);
  if (progress !== null) signinState(progress);
  try {
    let text;
    try {
      text = await run();
    } catch (e) {
      signinState(failText(e));
      return;
    }
    await signedIn(text);
  } catch (e) {
    signinState(failText(e));
  } finally {
    signinBusy(false);
  }
}

function signinGoogle() {
  if (signingIn) return;
  show($("signin-cancel"));
  signinRun("Finish signing in with Google in your browser, then come back here.", async () =>
    signedInText(await orvek.invoke("sign_in_google"))).finally(() => show($("signin-cancel"), false));
}

async function sendCode() {
  if (signingIn) return;
  const email = $("signin-email").value.trim();
  signinBusy(true);
  signinState("Sending a code…");
  try {
    await orvek.invoke("send_sign_in_code", {email});
    signinState("We emailed a 6-digit code to " + email + ". It works for 30 minutes.");
    signinStep("code");
  } catch (e) {
    signinState(failText(e));
  } finally {
    signinBusy(false);
  }
}

function verifyCode() {
  // The native side strips white space from the code and checks its digits.
  signinRun("Checking the code…", async () => {
    const account = await orvek.invoke("verify_sign_in_code",
      {email: $("signin-email").value.trim(), code: $("signin-code").value});
    $("signin-code").value = "";
    return signedInText(account);
  });
}

function saveCardKey() {
  signinRun(null, async () => {
    await orvek.invoke("set_api_key", {key: $("signin-key-input").value});
    $("signin-key-input").value = "";
    return "API key saved in your keychain.";
  });
}

function keyStart() {
  if (signingIn) return;
  signinState("");
  if (keySaved()) {
    showSignin(false);
    maybeGuide();
  } else {
    signinStep("key");
  }
}

// "Sign in" on the Settings view (focus on Google) or in the account menu.
function signinFromElsewhere(focusGoogle) {
  tab("captions");
  signinStep("choose");
  showSignin(true);
  if (focusGoogle) setTimeout(() => $("signin-google").focus(), 30);
}

async function saveKey() {
  const field = $("api-key");
  const state = $("key-state");
  try {
    await orvek.invoke("set_api_key", {key: field.value});
  } catch (e) {
    state.textContent = failText(e);
    return;
  }
  field.value = "";
  state.textContent = "Key saved in the keychain.";
  $("api-key-box").open = false;
  try {
    const {info} = await refreshMode();
    showAccount(info);
    showSignin(false);
  } catch (e) {
    state.textContent = failText(e);
  }
}

export async function signOut() {
  if (!(await ask(SIGN_OUT_QUESTION))) return;
  const state = $("key-state");
  try {
    await orvek.invoke("sign_out");
  } catch (e) {
    state.textContent = failText(e);
    return;
  }
  state.textContent = "Signed out on this computer.";
  let info;
  try {
    ({info} = await refreshMode());
  } catch (_) {
    return;
  }
  showAccount(info);
  if (settings.mode === "cloud") showSignin(true);
}

function accountMenuHead(menu) {
  const head = document.createElement("div");
  head.className = "menu-head";
  let first;
  let second;
  if (appInfo.account) {
    const email = accountEmail(appInfo.account);
    const avatar = document.createElement("span");
    avatar.className = "avatar";
    avatar.textContent = email ? Array.from(email)[0] : "?";
    head.append(avatar);
    first = "Signed in";
    second = email || "Orvek AI account";
  } else {
    first = "Orvek Lumetra";
    second = appInfo.has_api_key === true ? "Using an API key" : "Not signed in";
  }
  const lines = document.createElement("div");
  lines.className = "menu-head-lines";
  const b = document.createElement("b");
  b.textContent = first;
  const s = document.createElement("span");
  s.textContent = second;
  s.title = second;
  lines.append(b, s);
  head.append(lines);
  menu.append(head);
}

// Watches the menu (it follows the scripts in the markup) from the first opening.
let accountMenuWatch = null;

function openAccountMenu() {
  const button = $("account-btn");
  if (!accountMenuWatch) {
    // However the menu closes (or passes to another anchor), the button says so.
    accountMenuWatch = new MutationObserver(() => {
      if ($("menu").hidden || !menuOpen || menuOpen.anchor !== button) button.setAttribute("aria-expanded", "false");
    });
    accountMenuWatch.observe($("menu"), {attributes: true, attributeFilter: ["hidden"]});
  }
  openMenu(button, (menu) => {
    const hasKey = appInfo.has_api_key === true;
    accountMenuHead(menu);
    menuSep();
    // Without the maker's site in the build these would open nothing.
    if (hasKey && SITE) {
      menuItem(icon("wallet") + "<span>Wallet and usage</span>", () => openSite("/usage"));
      menuItem(icon("key") + "<span>API keys</span>", () => openSite("/apikeys"));
    }
    menuItem(icon("settings") + "<span>Settings</span>", () => tab("settings"));
    menuItem(icon("info") + "<span>How it works</span>", () => openGuide());
    menuSep();
    if (hasKey) menuItem(icon("logOut") + "<span>Sign out</span>", () => signOut());
    else menuItem(icon("logIn") + "<span>Sign in</span>", () => signinFromElsewhere(false));
  });
  button.setAttribute("aria-expanded", "true");
}

export function setupSignin() {
  whenKeyNeeded(showKeyNeeded);
  $("signin-google").addEventListener("click", signinGoogle);
  $("signin-cancel").addEventListener("click", () => {
    orvek.invoke("cancel_sign_in").catch(() => {});
  });
  $("signin-email-start").addEventListener("click", () => {
    signinState("");
    signinStep("email");
  });
  $("signin-key-start").addEventListener("click", (e) => {
    e.preventDefault();
    keyStart();
  });
  for (const back of document.querySelectorAll("#signin .signin-back")) {
    back.addEventListener("click", () => {
      signinState("");
      signinStep("choose");
    });
  }
  $("signin-code-back").addEventListener("click", () => {
    $("signin-code").value = "";
    signinState("");
    signinStep("email");
  });
  const onSubmit = (form, fn) => $(form).addEventListener("submit", (e) => {
    e.preventDefault();
    fn();
  });
  onSubmit("signin-email-form", sendCode);
  onSubmit("signin-code-form", verifyCode);
  onSubmit("signin-key-form", saveCardKey);

  $("settings-signin").addEventListener("click", () => signinFromElsewhere(true));
  $("save-key").addEventListener("click", () => saveKey());
  $("clear-key").addEventListener("click", () => signOut());

  const button = $("account-btn");
  button.setAttribute("aria-expanded", "false");
  button.addEventListener("click", openAccountMenu);
}

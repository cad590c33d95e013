// The widget kit (ui.js) and the base style sheet on the fixture page
// fixtures/kit.html: styled selects, steppers, icons and the base rules. The
// native controls are the source of truth, so events are checked on them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {fileURLToPath} from "node:url";

import {PAGE_FILES, pageTest} from "./harness/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The fixture page in place of the window's index.html, beside the real ui.js and style.css.
const FIXTURE = Object.fromEntries(["kit.html", "kit.js", "kit.css"].map((name) =>
  [name === "kit.html" ? "/index.html" : `/${name}`, fs.readFileSync(path.join(here, "fixtures", name), "utf8")]));

// The page of the running test (one test at a time).
let page;

async function fresh(h, {viewport} = {}) {
  page = h.page;
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({colorScheme: "light", reducedMotion: "no-preference"});
  await h.open({files: FIXTURE});
  // Every input and change that reaches the document, in order.
  await page.evaluate(() => {
    window.events = [];
    for (const type of ["input", "change"])
      document.addEventListener(type, (e) => events.push(`${type} ${e.target.id} ${e.target.value}`));
  });
}

const takeEvents = () => page.evaluate(() => window.events.splice(0));

// The state of one styled select, by its native select's id.
function selectState(id) {
  return page.evaluate((id) => {
    const sel = document.getElementById(id);
    const wrap = sel.parentElement;
    const trigger = wrap.querySelector(".select-trigger");
    const active = wrap.querySelector(".select-option.active");
    return {
      open: wrap.classList.contains("open"),
      up: wrap.classList.contains("up"),
      expanded: trigger.getAttribute("aria-expanded"),
      active: active ? Number(active.dataset.index) : -1,
      value: sel.value,
      text: trigger.textContent,
      focus: document.activeElement === trigger ? "trigger" : document.activeElement.id,
    };
  }, id);
}

const trigger = (id) => page.locator(`.select:has(> #${id}) > .select-trigger`);
const row = (id, i) => page.locator(`.select:has(> #${id}) .select-option`).nth(i);

pageTest("styled select: built over the native select, which leaves the tab order", async (h) => {
  await fresh(h);
  const built = await page.evaluate(() => {
    const out = {};
    for (const id of ["font", "pos"]) {
      const sel = document.getElementById(id);
      const wrap = sel.parentElement;
      const t = wrap.querySelector(".select-trigger");
      const list = wrap.querySelector(".select-list");
      out[id] = {
        wrap: wrap.className,
        native: [sel.classList.contains("native"), sel.tabIndex, sel.getAttribute("aria-hidden"), getComputedStyle(sel).display],
        trigger: [t.getAttribute("aria-haspopup"), t.getAttribute("aria-expanded"), t.getAttribute("aria-label"), t.textContent],
        icon: t.querySelector("svg.icon path") !== null,
        list: [list.getAttribute("role"), list.children.length],
        rows: [...list.children].map((r) => `${r.className} ${r.getAttribute("role")} ${r.getAttribute("aria-selected")}`),
      };
    }
    // Running the kit again adds no second widget.
    enhanceAll();
    out.wrappers = document.querySelectorAll(".select").length;
    out.steppers = document.querySelectorAll(".stepper").length;
    out.selects = document.querySelectorAll("select").length;
    out.numbers = document.querySelectorAll('input[type="number"]').length;
    return out;
  });
  assert.deepEqual(built.font, {
    wrap: "select",
    native: [true, -1, "true", "none"],
    // The label round it gives the leading text "Font".
    trigger: ["listbox", "false", "Font", "Noto Sans Ethiopic"],
    icon: true,
    list: ["listbox", 3],
    rows: ["select-option option true", "select-option option false", "select-option option false"],
  });
  assert.deepEqual(built.pos.trigger, ["listbox", "false", "Position", "Bottom"]);
  assert.equal(built.wrappers, built.selects);
  assert.equal(built.steppers, built.numbers);
});

pageTest("styled select: keys on the trigger", async (h) => {
  // Options of #pos: 0 Top, 1 Middle, 2 Bottom.
  const cases = [
    {name: "ArrowDown opens a closed list on the chosen row", start: 1, keys: ["ArrowDown"], open: true, active: 1},
    {name: "ArrowUp opens a closed list", start: 1, keys: ["ArrowUp"], open: true, active: 1},
    {name: "ArrowDown moves by one", start: 0, keys: ["ArrowDown", "ArrowDown"], open: true, active: 1},
    {name: "ArrowDown on the last row keeps it", start: 2, keys: ["ArrowDown", "ArrowDown", "ArrowDown"], open: true, active: 2},
    {name: "ArrowUp on the first row keeps it", start: 0, keys: ["ArrowDown", "ArrowUp", "ArrowUp"], open: true, active: 0},
    {name: "Enter opens a closed list", start: 1, keys: ["Enter"], open: true, active: 1},
    {name: "Space opens a closed list", start: 1, keys: [" "], open: true, active: 1},
    {name: "Enter chooses the active row", start: 0, keys: ["Enter", "ArrowDown", "Enter"], open: false, value: "middle",
     events: ["input pos middle", "change pos middle"]},
    {name: "Space chooses the active row", start: 2, keys: [" ", "ArrowUp", "ArrowUp", " "], open: false, value: "top",
     events: ["input pos top", "change pos top"]},
    {name: "Escape closes without choosing", start: 1, keys: ["ArrowDown", "ArrowDown", "Escape"], open: false, value: "middle"},
    {name: "Tab closes and the focus moves on", start: 1, keys: ["ArrowDown", "ArrowDown", "Tab"], open: false, value: "middle",
     focus: "size"},
  ];
  for (const c of cases) {
    await fresh(h);
    await page.evaluate((i) => {
      const sel = document.getElementById("pos");
      sel.value = sel.options[i].value;
    }, c.start);
    await trigger("pos").focus();
    for (const key of c.keys) await page.keyboard.press(key === " " ? "Space" : key);
    const s = await selectState("pos");
    const label = c.name;
    assert.equal(s.open, c.open, label);
    assert.equal(s.expanded, String(c.open), label);
    if (c.active !== undefined) assert.equal(s.active, c.active, label);
    if (c.value !== undefined) assert.equal(s.value, c.value, label);
    assert.equal(s.focus, c.focus ?? "trigger", label);
    assert.deepEqual(await takeEvents(), c.events ?? [], label);
    if (c.value) assert.equal(s.text, await page.evaluate(() => document.getElementById("pos").selectedOptions[0].text), label);
  }
});

pageTest("styled select: choosing fires input then change once, and nothing for the chosen option", async (h) => {
  await fresh(h);
  await page.evaluate(() => {
    // Bubbling: a listener on an ancestor hears both, in order.
    window.seen = [];
    const at = document.getElementById("view-captions");
    for (const t of ["input", "change"]) at.addEventListener(t, (e) => seen.push(`${t} ${e.bubbles}`));
  });
  await trigger("font").click();
  await row("font", 0).click(); // the chosen one
  assert.deepEqual(await takeEvents(), []);
  assert.equal((await selectState("font")).open, false);
  await trigger("font").click();
  await row("font", 2).hover();
  assert.equal((await selectState("font")).active, 2, "the pointer over a row makes it active");
  await row("font", 2).click();
  assert.deepEqual(await takeEvents(), ["input font kefa", "change font kefa"]);
  assert.deepEqual(await page.evaluate(() => seen), ["input true", "change true"]);
  const s = await selectState("font");
  assert.deepEqual([s.open, s.text, s.focus], [false, "Kefa", "trigger"]);
  const rows = await page.$$eval(".select:has(> #font) .select-option", (rs) => rs.map((r) => r.getAttribute("aria-selected")));
  assert.deepEqual(rows, ["false", "false", "true"]);
});

pageTest("styled select: a value set from script redraws the trigger at once and fires nothing", async (h) => {
  await fresh(h);
  const texts = await page.evaluate(() => {
    const sel = document.getElementById("font");
    const text = () => sel.parentElement.querySelector(".select-trigger").textContent;
    const out = [];
    sel.value = "abyssinica";
    out.push(text());
    sel.value = "no such option";
    out.push(text(), sel.value, sel.selectedIndex);
    // New options, then the value: the trigger follows.
    sel.innerHTML = '<option value="a">Alpha</option><option value="b">Beta</option>';
    sel.value = "b";
    out.push(text());
    return out;
  });
  assert.deepEqual(texts, ["Abyssinica SIL", "", "", -1, "Beta"]);
  assert.deepEqual(await takeEvents(), []);
  await trigger("font").click();
  const rows = await page.$$eval(".select:has(> #font) .select-option", (rs) => rs.map((r) => r.textContent));
  assert.deepEqual(rows, ["Alpha", "Beta"], "the rows are rebuilt from the new options");
});

pageTest("styled select: opens upwards only with more room above than below", async (h) => {
  // #many has 12 options: it wants min(280, 12 x 34 + 12) = 280 px below.
  const cases = [
    {top: 40, height: 720, up: false},
    {top: 400, height: 720, up: false}, // 288 px below
    {top: 420, height: 720, up: true}, // 268 px below, 420 above
    {top: 150, height: 400, up: false}, // 218 px below, 150 above: little room either way
    {top: 210, height: 400, up: true}, // 158 below, 210 above
  ];
  for (const c of cases) {
    await fresh(h, {viewport: {width: 1040, height: c.height}});
    await page.evaluate((top) => Object.assign(document.getElementById("holder").style, {position: "fixed", zIndex: "30", top: `${top}px`, left: "20px", margin: "0", padding: "0"}), c.top);
    await trigger("many").click();
    const s = await selectState("many");
    assert.deepEqual([s.open, s.up], [true, c.up], `top ${c.top} in ${c.height}`);
    const box = await page.evaluate(() => {
      const w = document.getElementById("many").parentElement;
      for (const a of w.getAnimations({subtree: true})) a.finish();
      const t = w.querySelector(".select-trigger").getBoundingClientRect();
      const l = w.querySelector(".select-list").getBoundingClientRect();
      return {gap: Math.round(l.top >= t.bottom ? l.top - t.bottom : t.top - l.bottom), inside: l.top >= 0 && l.bottom <= innerHeight, height: l.height};
    });
    assert.equal(box.gap, 5, `top ${c.top}: the list hangs 5 px off the trigger`);
    assert.ok(box.height <= 280, `top ${c.top}: list height ${box.height}`);
    if (c.up ? c.top >= 285 : c.top + 32 + 285 <= c.height) assert.ok(box.inside, `top ${c.top}: list inside the window`);
  }
});

pageTest("styled select: one open at a time; a press outside and a window blur close it", async (h) => {
  await fresh(h);
  await trigger("font").click();
  await trigger("pos").click();
  assert.deepEqual([(await selectState("font")).open, (await selectState("pos")).open], [false, true]);
  await page.mouse.click(1000, 700);
  assert.equal((await selectState("pos")).open, false, "press outside");
  await trigger("pos").click();
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal((await selectState("pos")).open, false, "window blur");
  await trigger("pos").click();
  await trigger("pos").click();
  assert.equal((await selectState("pos")).open, false, "a second click closes");
  assert.deepEqual(await takeEvents(), []);
});

pageTest("styled select: the chosen row scrolls into the list, never the page", async (h) => {
  await fresh(h, {viewport: {width: 1040, height: 500}});
  await page.evaluate(() => {
    document.getElementById("tall").style.height = "2000px";
    const sel = document.getElementById("many");
    sel.value = "Twelve";
    document.getElementById("holder").scrollIntoView({block: "center"});
  });
  const before = await page.evaluate(() => scrollY);
  await trigger("many").click();
  const after = await page.evaluate(() => {
    const list = document.getElementById("many").parentElement.querySelector(".select-list");
    const r = list.querySelector(".select-option.active").getBoundingClientRect();
    const l = list.getBoundingClientRect();
    return {scrollY, listTop: list.scrollTop, shown: r.top >= l.top && r.bottom <= l.bottom + 0.5};
  });
  assert.equal(after.scrollY, before);
  assert.ok(after.listTop > 0 && after.shown, JSON.stringify(after));
  for (let i = 0; i < 11; i++) await page.keyboard.press("ArrowUp");
  const top = await page.evaluate(() => [scrollY, document.getElementById("many").parentElement.querySelector(".select-list").scrollTop]);
  assert.deepEqual(top, [before, 0]);
});

// Stepper: the value of a field after the clock has run, as [ms, value].
async function holdIncrease(h, id, start, stop) {
  await fresh(h);
  await h.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.evaluate(([id, v]) => (document.getElementById(id).value = v), [id, start]);
  const b = await page.locator(`.stepper:has(> #${id}) > button[aria-label="Increase"]`).boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  const value = () => page.evaluate((id) => document.getElementById(id).value, id);
  const seen = [[0, await value()]];
  let t = 0;
  for (const ms of [399, 1, 59, 1, 60, 60, 60, 1000]) {
    if (stop && t >= stop.at) break;
    await h.clock.runFor(ms);
    t += ms;
    seen.push([t, await value()]);
  }
  return seen;
}

pageTest("stepper: holding increase steps at once, then every 60 ms after 400 ms, and stops at the maximum", async (h) => {
  // #size: min 0, max 45, step 0.5.
  const seen = await holdIncrease(h, "size", "43");
  assert.deepEqual(seen, [[0, "43.5"], [399, "43.5"], [400, "43.5"], [459, "43.5"], [460, "44"], [520, "44.5"], [580, "45"],
                          [640, "45"], [1640, "45"]]);
  await page.mouse.up();
  const events = await takeEvents();
  // Every step fires input then change on the field.
  assert.deepEqual(events.slice(0, 8), ["input size 43.5", "change size 43.5", "input size 44", "change size 44",
                                        "input size 44.5", "change size 44.5", "input size 45", "change size 45"]);
  assert.equal(events.length % 2, 0);
});

pageTest("stepper: release, leaving the button and a cancelled press stop the repeat", async (h) => {
  const stops = {
    release: () => page.mouse.up(),
    leave: () => page.mouse.move(5, 5),
    cancel: () => page.locator('.stepper:has(> #size) > button[aria-label="Increase"]').dispatchEvent("pointercancel"),
  };
  for (const [name, stop] of Object.entries(stops)) {
    await holdIncrease(h, "size", "10", {at: 460});
    assert.equal(await page.inputValue("#size"), "11", name);
    await stop();
    await h.clock.runFor(2000);
    assert.equal(await page.inputValue("#size"), "11", name);
    await page.mouse.up();
  }
});

pageTest("stepper: a press steps once, keeps the focus where it was; an empty field starts from its minimum", async (h) => {
  const cases = [
    // [field, start, button, value after one press]
    ["size", "", "Increase", "0.5"], // min 0
    ["floor", "", "Increase", "6"], // min 5
    ["floor", "", "Decrease", "5"],
    ["bare", "", "Increase", "1"], // no min: from 0
    ["bare", "", "Decrease", "-1"],
    ["floor", "9", "Increase", "9"], // max 9
    ["size", "20", "Decrease", "19.5"],
  ];
  for (const [id, start, label, want] of cases) {
    await fresh(h);
    await page.evaluate(([id, v]) => (document.getElementById(id).value = v), [id, start]);
    await page.focus("#name");
    await page.click(`.stepper:has(> #${id}) > button[aria-label="${label}"]`);
    const name = `${id} "${start}" ${label}`;
    assert.equal(await page.inputValue(`#${id}`), want, name);
    assert.deepEqual(await takeEvents(), [`input ${id} ${want}`, `change ${id} ${want}`], name);
    assert.equal(await page.evaluate(() => document.activeElement.id), "name", name);
  }
  const shape = await page.evaluate(() => [...document.querySelectorAll(".stepper")].map((s) =>
    [...s.children].map((c) => c.tagName === "BUTTON" ? `${c.getAttribute("aria-label")} ${c.tabIndex}` : c.id || c.textContent)));
  assert.deepEqual(shape[0], ["Decrease -1", "size", "Increase -1", "%"]);
  assert.deepEqual(shape[1], ["Decrease -1", "bare", "Increase -1"]);
});

pageTest("icons: applyIcons twice adds nothing; an unknown name draws nothing; markup", async (h) => {
  await fresh(h);
  const r = await page.evaluate(() => {
    const count = () => [...document.querySelectorAll("[data-icon]")].map((el) => el.querySelectorAll(":scope > svg.icon").length);
    const once = count();
    applyIcons();
    applyIcons(document.body);
    const box = document.createElement("span");
    box.dataset.icon = "check";
    applyIcons(box);
    applyIcons(box);
    const t = document.createElement("template");
    t.innerHTML = icon("nothing-like-this") + icon("toString") + icon("check", "tick big");
    const [none, proto, check] = t.content.children;
    return {
      once, twice: count(), root: box.children.length,
      none: [none.getAttribute("class"), none.children.length], proto: proto.children.length,
      check: ["class", "viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "aria-hidden"]
        .map((a) => check.getAttribute(a)),
    };
  });
  assert.ok(r.once.length > 10 && r.once.every((n) => n === 1), JSON.stringify(r.once));
  assert.deepEqual(r.twice, r.once);
  assert.equal(r.root, 1, "the subtree's own root gets its icon once");
  assert.deepEqual(r.none, ["icon", 0]);
  assert.equal(r.proto, 0);
  assert.deepEqual(r.check, ["icon tick big", "0 0 24 24", "none", "currentColor", "2", "round", "round", "true"]);
});

pageTest("icons: every name the page uses is drawn", async (h) => {
  // data-icon attributes and icon(...) / setAlert(el, ...) names in every page
  // file, as the build wrote them out for the harness (app.js bundled).
  const used = new Set();
  for (const file of PAGE_FILES) {
    const text = fs.readFileSync(path.join(process.env.ORVEK_BUILD_DIR, "page", "files", file.slice(1)), "utf8");
    for (const m of text.matchAll(/data-icon=["'`]([^"'`$]+)["'`]/g)) used.add(m[1]);
    for (const m of text.matchAll(/\bicon\(\s*["'`]([^"'`$]+)["'`]/g)) used.add(m[1]);
    for (const m of text.matchAll(/\bsetAlert\([^,]+,\s*["'`]([^"'`$]+)["'`]/g)) used.add(m[1]);
  }
  assert.ok(used.has("chevronsUpDown") && used.has("minus") && used.has("plus") && used.has("check"));
  await fresh(h);
  const drawn = await page.evaluate((names) => {
    const host = document.createElement("div");
    document.body.append(host);
    const out = {};
    for (const name of names) {
      host.innerHTML = icon(name);
      const b = host.firstChild.getBBox();
      out[name] = b.width + b.height > 0 && b.x >= 0 && b.y >= 0 && b.x + b.width <= 24 && b.y + b.height <= 24;
    }
    return {out, all: Object.keys(ICONS)};
  }, [...used, ...Object.keys(await page.evaluate(() => ICONS))]);
  for (const name of used) assert.ok(name in drawn.out && drawn.out[name], `icon ${name}`);
  assert.equal(drawn.all.length, 34);
  for (const name of drawn.all) assert.ok(drawn.out[name], `icon ${name} draws inside its box`);
});

// The variables of the style sheet, light and dark, as the design gives them.
const VARIABLES = [
  // [name, property to resolve through, light, dark]
  ["--bg", "color", "#fafafa", "#09090b"],
  ["--card", "color", "#ffffff", "#111113"],
  ["--fg", "color", "#09090b", "#fafafa"],
  ["--muted", "color", "#71717a", "#a1a1aa"],
  ["--subtle", "color", "#f4f4f5", "#18181b"],
  ["--border", "color", "#e4e4e7", "#27272a"],
  ["--input", "color", "#e4e4e7", "#27272a"],
  ["--hover", "color", "#f4f4f5", "#1f1f23"],
  ["--primary", "color", "#245efe", "#245efe"],
  ["--primary-fg", "color", "#ffffff", "#ffffff"],
  ["--ring", "color", "rgba(36, 94, 254, 0.35)", "rgba(36, 94, 254, 0.5)"],
  ["--danger", "color", "#dc2626", "#f87171"],
  ["--danger-bg", "color", "#fef2f2", "#2a1215"],
  ["--warn", "color", "#b45309", "#fbbf24"],
  ["--warn-bg", "color", "#fffbeb", "#2a2010"],
  ["--ok", "color", "#16a34a", "#16a34a"],
  ["--shadow", "box-shadow", "0 1px 2px rgba(0, 0, 0, 0.05)", "none"],
  ["--pop-shadow", "box-shadow", "0 10px 30px -10px rgba(0, 0, 0, 0.25), 0 2px 6px rgba(0, 0, 0, 0.08)",
   "0 12px 32px -8px rgba(0, 0, 0, 0.7), 0 0 0 1px #27272a"],
  ["--radius", "border-top-left-radius", "10px", "10px"],
  ["--radius-sm", "border-top-left-radius", "7px", "7px"],
  ["--logo-ring", "color", "transparent", "rgba(255, 255, 255, 0.16)"],
];

pageTest("style sheet: every variable in light and dark; the accent stays #245efe", async (h) => {
  for (const [scheme, col] of [["light", 2], ["dark", 3]]) {
    await fresh(h);
    await page.emulateMedia({colorScheme: scheme});
    const rows = await page.evaluate(([vars, col]) => {
      // Resolve the variable and the expected literal through the same property.
      const a = document.createElement("div");
      const b = document.createElement("div");
      document.body.append(a, b);
      const out = [];
      for (const v of vars) {
        a.style.cssText = `${v[1]}: var(${v[0]})`;
        b.style.cssText = `${v[1]}: ${v[col]}`;
        out.push([v[0], getComputedStyle(a).getPropertyValue(v[1]), getComputedStyle(b).getPropertyValue(v[1])]);
      }
      return {out, scheme: getComputedStyle(document.documentElement).colorScheme, bg: getComputedStyle(document.body).backgroundColor};
    }, [VARIABLES, col]);
    for (const [name, got, want] of rows.out) assert.equal(got, want, `${scheme} ${name}`);
    assert.equal(rows.scheme, "light dark", "the page declares both schemes");
    assert.equal(rows.bg, scheme === "light" ? "rgb(250, 250, 250)" : "rgb(9, 9, 11)");
    const accent = await page.$eval(".btn.primary", (el) => getComputedStyle(el).backgroundColor);
    assert.equal(accent, "rgb(36, 94, 254)", scheme);
  }
});

pageTest("style sheet: hidden stays hidden whatever display its class sets", async (h) => {
  await fresh(h);
  const shown = await page.evaluate(() => {
    const out = {};
    for (const cls of ["row", "btn", "badge", "select", "stepper", "alert", "toast", "card-head", "switch", "mi", "track"]) {
      const el = document.createElement(cls === "btn" || cls === "mi" ? "button" : "div");
      el.className = cls;
      document.getElementById("view-captions").append(el);
      const before = getComputedStyle(el).display;
      el.hidden = true;
      out[cls] = [before !== "none", getComputedStyle(el).display];
    }
    out.fixture = getComputedStyle(document.getElementById("hidden-flex")).display;
    out.menu = getComputedStyle(document.getElementById("menu")).display;
    return out;
  });
  for (const [cls, v] of Object.entries(shown)) {
    if (Array.isArray(v)) assert.deepEqual(v, [true, "none"], cls);
    else assert.equal(v, "none", cls);
  }
});

pageTest("style sheet: reduced motion switches every transition and animation off", async (h) => {
  const motion = async (reducedMotion) => {
    await fresh(h);
    await page.emulateMedia({reducedMotion});
    await trigger("font").click(); // the list's pop-in
    return page.evaluate(() => {
      const moving = [];
      for (const el of document.querySelectorAll("*"))
        for (const pseudo of [null, "::before", "::after"]) {
          const s = getComputedStyle(el, pseudo);
          const d = s.transitionDuration.split(",").some((t) => parseFloat(t) > 0);
          const a = s.animationName !== "none";
          if (d || a) moving.push(`${el.tagName.toLowerCase()}.${el.className.baseVal ?? el.className}${pseudo ?? ""}`);
        }
      return moving;
    });
  };
  const normal = await motion("no-preference");
  assert.ok(normal.some((m) => m.startsWith("button.btn")), "buttons ease their colours");
  assert.ok(normal.some((m) => m.startsWith("div.toast")), "toasts rise in");
  assert.ok(normal.some((m) => m.startsWith("div.select-list")), "the list pops in");
  assert.deepEqual(await motion("reduce"), []);
});

pageTest("style sheet: base type and the sizes of the widgets", async (h) => {
  await fresh(h);
  const m = await page.evaluate(() => {
    const cs = (sel, ...p) => {
      const s = getComputedStyle(document.querySelector(sel));
      return p.map((x) => s.getPropertyValue(x));
    };
    const h = (sel) => document.querySelector(sel).getBoundingClientRect().height;
    return {
      body: cs("body", "font-size", "line-height"),
      h2: cs("h2", "font-size", "font-weight"),
      h3: cs("h3", "font-size", "font-weight"),
      sizing: cs(".card", "box-sizing"),
      btn: [h(".btn.primary"), h(".btn.sm"), document.querySelector(".btn.icon-btn").getBoundingClientRect().width],
      field: h("#name"),
      trigger: h(".select-trigger"),
      stepper: h(".stepper"),
      stepperNumber: cs("#size", "width", "text-align"),
      slider: h("#slider"),
      swatch: h("#swatch"),
      badge: h(".badge.ok"),
      avatar: h(".avatar"),
      header: cs("#bar", "position", "top"),
    };
  });
  assert.deepEqual(m.body, ["13.5px", "20.25px"]);
  assert.deepEqual(m.h2, ["15px", "600"]);
  assert.deepEqual(m.h3, ["14px", "600"]);
  assert.deepEqual(m.sizing, ["border-box"]);
  assert.deepEqual(m.btn, [34, 30, 34]);
  assert.deepEqual([m.field, m.trigger, m.stepper, m.slider, m.swatch, m.badge, m.avatar], [34, 32, 30, 18, 30, 26, 28]);
  assert.deepEqual(m.stepperNumber, ["46px", "center"]);
  assert.deepEqual(m.header, ["sticky", "0px"]);
});

pageTest("style sheet: narrow windows", async (h) => {
  const cases = [
    {width: 1040, name: "block", bar: "10px 20px", view: "22px 20px 28px", steps: 3},
    {width: 640, name: "none", bar: "10px 14px", view: "16px 14px 40px", steps: 3},
    {width: 480, name: "none", bar: "10px 14px", view: "16px 14px 40px", steps: 1},
  ];
  for (const c of cases) {
    await fresh(h, {viewport: {width: c.width, height: 720}});
    const got = await page.evaluate(() => {
      const g = document.createElement("dialog");
      g.id = "guide";
      g.innerHTML = '<div class="steps"><div></div><div></div><div></div></div>';
      document.body.append(g);
      g.show();
      return {
        name: getComputedStyle(document.querySelector(".brand-name")).display,
        logo: getComputedStyle(document.querySelector(".logo")).display,
        bar: getComputedStyle(document.getElementById("bar")).padding,
        view: getComputedStyle(document.getElementById("view-captions")).padding,
        steps: getComputedStyle(g.querySelector(".steps")).gridTemplateColumns.split(" ").length,
      };
    });
    assert.deepEqual(got, {name: c.name, logo: "grid", bar: c.bar, view: c.view, steps: c.steps}, `${c.width} px`);
  }
});

pageTest("widgets, light and dark", async (h) => {
  await fresh(h, {viewport: {width: 1040, height: 900}});
  await page.evaluate(() => {
    const menu = document.getElementById("menu");
    menu.hidden = false;
    Object.assign(menu.style, {left: "760px", top: "66px"});
  });
  await trigger("font").click();
  await page.keyboard.press("ArrowDown");
  await h.shot("widgets");
});

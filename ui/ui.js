// The page's widget kit: stroke icons by name, a styled select drawn over
// each native select, a stepper round each number field, and a key in the
// tab order for each colour field. The native
// controls stay the source of truth: app.js reads and writes their values and
// listens for their input and change events as it would without the kit.
"use strict";

// Drawings from Lucide (lucide-static), copied as path data in a 24 x 24 box.
//
// ISC License
//
// Copyright (c) 2026 Lucide Icons and Contributors
//
// Permission to use, copy, modify, and/or distribute this software for any
// purpose with or without fee is hereby granted, provided that the above
// copyright notice and this permission notice appear in all copies.
//
// THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
// WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
// MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
// ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
// WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
// ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
// OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.
//
// Of these, upload, download, x, check, minus, plus, key, alert, info,
// arrowLeft, logOut, logIn, trash and more are derived from the Feather project:
//
// The MIT License (MIT)
//
// Copyright (c) 2013-present Cole Bemis
//
// Permission is hereby granted, free of charge, to any person obtaining a copy
// of this software and associated documentation files (the "Software"), to deal
// in the Software without restriction, including without limitation the rights
// to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
// copies of the Software, and to permit persons to whom the Software is
// furnished to do so, subject to the following conditions:
//
// The above copyright notice and this permission notice shall be included in all
// copies or substantial portions of the Software.
//
// THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
// IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
// FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
// AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
// LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
// OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.
//
// Rect, circle and line elements of the originals are written as paths here.
const ICONS = Object.freeze({
  upload: ["M12 3v12", "m17 8-5-5-5 5", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"],
  download: ["M12 15V3", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4", "m7 10 5 5 5-5"],
  captions: ["M5 5h14a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-10a2 2 0 0 1 2 -2z", "M7 15h4m4 0h2M7 11h2m4 0h4"],
  settings: ["M10 5H3", "M12 19H3", "M14 3v4", "M16 17v4", "M21 12h-9", "M21 19h-5", "M21 5h-7", "M8 10v4", "M8 12H3"],
  play: ["M5 5a2 2 0 0 1 3.008-1.728l11.997 6.998a2 2 0 0 1 .003 3.458l-12 7A2 2 0 0 1 5 19z"],
  pause: ["M15 3h3a1 1 0 0 1 1 1v16a1 1 0 0 1 -1 1h-3a1 1 0 0 1 -1 -1v-16a1 1 0 0 1 1 -1z", "M6 3h3a1 1 0 0 1 1 1v16a1 1 0 0 1 -1 1h-3a1 1 0 0 1 -1 -1v-16a1 1 0 0 1 1 -1z"],
  pencil: ["M21.174 6.812a1 1 0 0 0-3.986-3.987L3.842 16.174a2 2 0 0 0-.5.83l-1.321 4.352a.5.5 0 0 0 .623.622l4.353-1.32a2 2 0 0 0 .83-.497z", "m15 5 4 4"],
  trash: ["M10 11v6", "M14 11v6", "M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6", "M3 6h18", "M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2"],
  x: ["M18 6 6 18", "m6 6 12 12"],
  check: ["M20 6 9 17l-5-5"],
  chevronsUpDown: ["m7 15 5 5 5-5", "m7 9 5-5 5 5"],
  minus: ["M5 12h14"],
  plus: ["M5 12h14", "M12 5v14"],
  key: ["m2 21 9.6-9.6", "m7.5 15.5 2.3 2.3a1 1 0 0 1 0 1.4l-2.1 2.1a1 1 0 0 1-1.4 0L4 19", "M10 7.5a5.5 5.5 0 1 0 11 0a5.5 5.5 0 1 0 -11 0"],
  plug: ["M12 22v-5", "M15 8V2", "M17 8a1 1 0 0 1 1 1v4a4 4 0 0 1-4 4h-4a4 4 0 0 1-4-4V9a1 1 0 0 1 1-1z", "M9 8V2"],
  reset: ["M3 12a9 9 0 1 0 9-9 9.75 9.75 0 0 0-6.74 2.74L3 8", "M3 3v5h5"],
  alert: ["M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0", "M12 8L12 12", "M12 16L12.01 16"],
  info: ["M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0", "M12 16v-4", "M12 8h.01"],
  film: ["M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-14a2 2 0 0 1 2 -2z", "M7 3v18", "M3 7.5h4", "M3 12h18", "M3 16.5h4", "M17 3v18", "M17 7.5h4", "M17 16.5h4"],
  file: ["M6 22a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h8a2.4 2.4 0 0 1 1.704.706l3.588 3.588A2.4 2.4 0 0 1 20 8v12a2 2 0 0 1-2 2z", "M14 2v5a1 1 0 0 0 1 1h5", "M10 9H8", "M16 13H8", "M16 17H8"],
  cloud: ["M17.5 19H9a7 7 0 1 1 6.71-9h1.79a4.5 4.5 0 1 1 0 9"],
  folder: ["M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"],
  lines: ["M21 5H3", "M15 12H3", "M17 19H3"],
  sparkles: ["M11.017 2.814a1 1 0 0 1 1.966 0l1.051 5.558a2 2 0 0 0 1.594 1.594l5.558 1.051a1 1 0 0 1 0 1.966l-5.558 1.051a2 2 0 0 0-1.594 1.594l-1.051 5.558a1 1 0 0 1-1.966 0l-1.051-5.558a2 2 0 0 0-1.594-1.594l-5.558-1.051a1 1 0 0 1 0-1.966l5.558-1.051a2 2 0 0 0 1.594-1.594z"],
  arrowLeft: ["m12 19-7-7 7-7", "M19 12H5"],
  users: ["M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2", "M16 3.128a4 4 0 0 1 0 7.744", "M22 21v-2a4 4 0 0 0-3-3.87", "M5 7a4 4 0 1 0 8 0a4 4 0 1 0 -8 0"],
  more: ["M11 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0", "M18 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0", "M4 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0"],
  volume: ["M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z", "M16 9a5 5 0 0 1 0 6", "M19.364 18.364a9 9 0 0 0 0-12.728"],
  user: ["M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2", "M8 7a4 4 0 1 0 8 0a4 4 0 1 0 -8 0"],
  wallet: ["M19 7V4a1 1 0 0 0-1-1H5a2 2 0 0 0 0 4h15a1 1 0 0 1 1 1v4h-3a2 2 0 0 0 0 4h3a1 1 0 0 0 1-1v-2a1 1 0 0 0-1-1", "M3 5v14a2 2 0 0 0 2 2h15a1 1 0 0 0 1-1v-4"],
  logOut: ["m16 17 5-5-5-5", "M21 12H9", "M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4"],
  logIn: ["m10 17 5-5-5-5", "M15 12H3", "M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4"],
  mail: ["m22 7-8.991 5.727a2 2 0 0 1-2.009 0L2 7", "M4 4h16a2 2 0 0 1 2 2v12a2 2 0 0 1 -2 2h-16a2 2 0 0 1 -2 -2v-12a2 2 0 0 1 2 -2z"],
  globe: ["M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0", "M12 2a14.5 14.5 0 0 0 0 20 14.5 14.5 0 0 0 0-20", "M2 12h20"],
});

// Only these five are globals: app.js declares its own names beside them.
const {icon, applyIcons, enhanceSelect, enhanceNumber, enhanceAll} = (() => {
  // Drawn filled rather than outlined.
  const FILLED_ICONS = new Set(["play", "pause"]);

  function icon(name, extra = "") {
    const paths = Object.hasOwn(ICONS, name) ? ICONS[name] : [];
    const fill = FILLED_ICONS.has(name) ? ' fill="currentColor"' : "";
    const cls = extra ? `icon ${extra}` : "icon";
    return `<svg class="${cls}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ` +
      `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">` +
      paths.map((d) => `<path d="${d}"${fill}/>`).join("") + "</svg>";
  }

  function applyIcons(root = document) {
    const els = [...root.querySelectorAll("[data-icon]")];
    if (root instanceof Element && root.hasAttribute("data-icon")) els.unshift(root);
    for (const el of els) {
      if (el.querySelector(":scope > svg.icon")) continue;
      el.insertAdjacentHTML("afterbegin", icon(el.dataset.icon));
    }
  }

  function fire(el, type) {
    el.dispatchEvent(new Event(type, {bubbles: true}));
  }

  // The select that is open now, as its close function: one at a time.
  let closeOpenSelect = null;
  let selectCount = 0;
  const nativeSelectValue = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value");

  // The select's own label, else the trimmed text before it in the label round it.
  function selectLabel(sel) {
    const own = sel.getAttribute("aria-label");
    if (own && own.trim()) return own.trim();
    const label = sel.closest("label");
    if (!label) return "";
    const before = document.createRange();
    before.setStart(label, 0);
    before.setEndBefore(sel);
    return before.toString().trim();
  }

  function enhanceSelect(sel) {
    if (sel.classList.contains("native") && sel.parentElement?.classList.contains("select")) return;
    const id = `select-${++selectCount}`;
    const label = selectLabel(sel);
    const wrap = document.createElement("div");
    wrap.className = "select";
    sel.replaceWith(wrap);
    sel.classList.add("native");
    sel.tabIndex = -1;
    sel.setAttribute("aria-hidden", "true");

    const trigger = document.createElement("button");
    trigger.type = "button";
    trigger.className = "select-trigger";
    trigger.setAttribute("aria-haspopup", "listbox");
    trigger.setAttribute("aria-expanded", "false");
    trigger.setAttribute("aria-controls", id);
    if (label) trigger.setAttribute("aria-label", label);
    trigger.innerHTML = `<span class="select-value"></span>${icon("chevronsUpDown")}`;
    const valueText = trigger.firstChild;

    const list = document.createElement("div");
    list.className = "select-list";
    list.id = id;
    list.setAttribute("role", "listbox");
    if (label) list.setAttribute("aria-label", label);
    wrap.append(sel, trigger, list);

    let active = -1;
    const isOpen = () => wrap.classList.contains("open");

    function setActive(i) {
      active = i;
      for (const row of list.children) row.classList.toggle("active", Number(row.dataset.index) === i);
      const row = list.children[i];
      if (!row) {
        trigger.removeAttribute("aria-activedescendant");
        return;
      }
      trigger.setAttribute("aria-activedescendant", row.id);
      // Scroll the list only (scrollIntoView would move the page as well),
      // keeping its padding in view beside the row.
      const pad = parseFloat(getComputedStyle(list).paddingTop) || 0;
      if (row.offsetTop - pad < list.scrollTop) list.scrollTop = row.offsetTop - pad;
      else if (row.offsetTop + row.offsetHeight + pad > list.scrollTop + list.clientHeight)
        list.scrollTop = row.offsetTop + row.offsetHeight + pad - list.clientHeight;
    }

    function redraw() {
      const chosen = sel.selectedIndex;
      valueText.textContent = chosen >= 0 ? sel.options[chosen].text : "";
      const rows = [...sel.options].map((opt, i) => {
        const row = document.createElement("div");
        row.className = "select-option";
        row.id = `${id}-${i}`;
        row.dataset.index = String(i);
        row.setAttribute("role", "option");
        row.setAttribute("aria-selected", String(i === chosen));
        const text = document.createElement("span");
        text.textContent = opt.text;
        row.append(text);
        row.insertAdjacentHTML("beforeend", icon("check", "tick"));
        return row;
      });
      list.replaceChildren(...rows);
      if (isOpen()) setActive(Math.min(active, rows.length - 1));
    }

    function close() {
      if (!isOpen()) return;
      wrap.classList.remove("open", "up");
      trigger.setAttribute("aria-expanded", "false");
      trigger.removeAttribute("aria-activedescendant");
      document.removeEventListener("pointerdown", onOutside, true);
      window.removeEventListener("blur", close);
      if (closeOpenSelect === close) closeOpenSelect = null;
    }

    function open() {
      if (closeOpenSelect) closeOpenSelect();
      redraw();
      const box = trigger.getBoundingClientRect();
      const below = window.innerHeight - box.bottom;
      const above = box.top;
      const needed = Math.min(280, sel.options.length * 34 + 12);
      wrap.classList.toggle("up", below < needed && above > below);
      wrap.classList.add("open");
      trigger.setAttribute("aria-expanded", "true");
      closeOpenSelect = close;
      document.addEventListener("pointerdown", onOutside, true);
      window.addEventListener("blur", close);
      setActive(sel.selectedIndex);
    }

    function onOutside(e) {
      if (!wrap.contains(e.target)) close();
    }

    function choose(i) {
      if (i >= 0 && i !== sel.selectedIndex) {
        sel.selectedIndex = i;
        redraw();
        fire(sel, "input");
        fire(sel, "change");
      }
      close();
      trigger.focus();
    }

    trigger.addEventListener("click", () => (isOpen() ? close() : open()));
    trigger.addEventListener("keydown", (e) => {
      switch (e.key) {
        case "ArrowDown":
        case "ArrowUp":
          e.preventDefault();
          if (!isOpen()) open();
          else if (sel.options.length)
            setActive(Math.max(0, Math.min(sel.options.length - 1, active + (e.key === "ArrowDown" ? 1 : -1))));
          break;
        case "Enter":
        case " ":
          e.preventDefault();
          if (isOpen()) choose(active);
          else open();
          break;
        case "Escape":
          if (isOpen()) {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
          break;
        case "Tab":
          close();
          break;
      }
    });
    // Keep the focus on the trigger while a row is pressed.
    list.addEventListener("mousedown", (e) => e.preventDefault());
    list.addEventListener("pointermove", (e) => {
      const row = e.target.closest(".select-option");
      if (row && Number(row.dataset.index) !== active) setActive(Number(row.dataset.index));
    });
    list.addEventListener("click", (e) => {
      const row = e.target.closest(".select-option");
      if (row) choose(Number(row.dataset.index));
    });

    // Page code sets the value at any time; the trigger follows at once.
    Object.defineProperty(sel, "value", {
      configurable: true,
      enumerable: true,
      get() {
        return nativeSelectValue.get.call(this);
      },
      set(v) {
        nativeSelectValue.set.call(this, v);
        redraw();
      },
    });
    redraw();
  }

  function enhanceNumber(field) {
    if (field.parentElement?.classList.contains("stepper")) return;
    const wrap = document.createElement("div");
    wrap.className = "stepper";
    field.replaceWith(wrap);

    const button = (label, drawing, dir) => {
      const b = document.createElement("button");
      b.type = "button";
      b.tabIndex = -1;
      b.setAttribute("aria-label", label);
      b.innerHTML = drawing;
      let timer = 0;
      const stop = () => {
        clearTimeout(timer);
        clearInterval(timer);
        timer = 0;
      };
      b.addEventListener("pointerdown", (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        stop();
        step(field, dir);
        timer = setTimeout(() => {
          timer = setInterval(() => step(field, dir), 60);
        }, 400);
      });
      for (const type of ["pointerup", "pointerleave", "pointercancel"]) b.addEventListener(type, stop);
      return b;
    };
    wrap.append(button("Decrease", icon("minus"), -1), field, button("Increase", icon("plus"), 1));
    if (field.dataset.unit) {
      const unit = document.createElement("span");
      unit.className = "unit";
      unit.textContent = field.dataset.unit;
      wrap.append(unit);
    }
  }

  // WebKitGTK never lets Tab reach a colour field, whatever its tabindex: an
  // invisible button on it takes its place in the tab order (in every engine,
  // so there is one stop) and opens its chooser; the pointer passes through
  // to the field, which shows the focus ring while the button has it.
  function enhanceColor(field) {
    if (field.parentElement?.classList.contains("swatch")) return;
    const wrap = document.createElement("span");
    wrap.className = "swatch";
    field.replaceWith(wrap);
    const key = document.createElement("button");
    key.type = "button";
    key.className = "swatch-key";
    const label = field.getAttribute("aria-label");
    if (label) key.setAttribute("aria-label", label);
    key.addEventListener("click", () => field.click());
    field.tabIndex = -1;
    field.setAttribute("aria-hidden", "true");
    wrap.append(key, field);
  }

  // One step of a stepper button, within the field's own step, minimum and maximum.
  function step(field, dir) {
    if (field.value === "") field.value = field.min !== "" ? field.min : "0";
    try {
      if (dir > 0) field.stepUp();
      else field.stepDown();
    } catch {
      // A field with step "any" has no step to take.
    }
    fire(field, "input");
    fire(field, "change");
  }

  function enhanceAll(root = document) {
    applyIcons(root);
    for (const sel of root.querySelectorAll("select")) enhanceSelect(sel);
    for (const field of root.querySelectorAll('input[type="number"]')) enhanceNumber(field);
    for (const field of root.querySelectorAll('input[type="color"]')) enhanceColor(field);
  }

  return {icon, applyIcons, enhanceSelect, enhanceNumber, enhanceAll};
})();

enhanceAll();

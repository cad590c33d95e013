// The caption fonts: which face draws the captions' script, and loading the
// bundled faces into preview.js's fontList and fontLoads.

// ---- Fonts

function captionsLatin() {
  return isLatin(current.lang);
}

function drawsScript(f, latin) {
  return latin ? f.latin === true : f.ethiopic === true;
}

// The main caption font: the style's family when it draws the script, else
// the first that does, else the style's family anyway, else the first.
function fontInfo() {
  const latin = captionsLatin();
  const named = fontList.find((f) => f.family === style().font);
  if (named && drawsScript(named, latin)) return named;
  return fontList.find((f) => drawsScript(f, latin)) || named || fontList[0] || null;
}

// The family for words of the other script, when the main one lacks it.
function fallbackInfo() {
  const main = fontInfo();
  if (!main) return null;
  const other = !captionsLatin();
  if (drawsScript(main, other)) return null;
  return fontList.find((f) => drawsScript(f, other)) || null;
}

function fontAlias(f) {
  return "OrvekCap" + fontList.indexOf(f);
}

function fontStack() {
  const main = fontInfo();
  if (!main) return "sans-serif";
  const fallback = fallbackInfo();
  return "\"" + fontAlias(main) + "\"" + (fallback ? ", \"" + fontAlias(fallback) + "\"" : "");
}

async function loadFace(family, alias, bold) {
  const answer = await orvek.invoke("font_file", {family, bold});
  const bytes = answer instanceof ArrayBuffer || ArrayBuffer.isView(answer) ? answer : Uint8Array.from(answer || []);
  const face = new FontFace(alias, bytes, {weight: bold ? "700" : "400"});
  await face.load();
  document.fonts.add(face);
}

// Registers both weights of a family once; a failed load is forgotten so
// the next call tries again.
function ensureFont(f) {
  if (!f) return Promise.resolve();
  const name = f.family;
  let load = fontLoads.get(name);
  if (!load) {
    const alias = fontAlias(f);
    load = Promise.all([loadFace(name, alias, false), loadFace(name, alias, true)]);
    fontLoads.set(name, load);
    load.catch(() => {
      if (fontLoads.get(name) === load) fontLoads.delete(name);
    });
  }
  return load.then(() => undefined);
}

function ensureFonts() {
  return Promise.all([ensureFont(fontInfo()), ensureFont(fallbackInfo())]).then(() => undefined);
}

async function loadFonts() {
  const list = await orvek.invoke("list_fonts");
  fontList = Array.isArray(list) ? list : [];
  const choice = $("st-font");
  if (choice) {
    choice.replaceChildren(...fontList.map((f) => new Option(String(f.family), String(f.family))));
  }
  if (fontList.length && !fontList.some((f) => f.family === style().font)) {
    styleChanged({font: fontList[0].family});
  } else {
    fillStyleForm();
  }
  try {
    await ensureFonts();
  } finally {
    // Draw with what there is, even when a font file failed.
    repaint();
  }
}

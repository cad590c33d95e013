// Text layers for a composition from the JSON caption format: one layer per
// cue, styled from the app's caption style where After Effects allows (font,
// size, colours, outline, place; a text layer has no background box).
(function (root, factory) {
  var api = factory();
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (root) root.OrvekLayers = api;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  var LINE_HEIGHT = 1.2;

  // "#RRGGBB" as [r, g, b] fractions; white for anything else.
  function color(text) {
    var m = /^\s*#?([0-9a-fA-F]{6})\s*$/.exec(typeof text === "string" ? text : "");
    if (!m) return [1, 1, 1];
    var n = parseInt(m[1], 16);
    return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
  }

  // The PostScript name After Effects wants for a family ("Noto Sans
  // Ethiopic", bold: "NotoSansEthiopic-Bold").
  function postScriptName(family, bold) {
    return String(family).replace(/\s+/g, "") + (bold ? "-Bold" : "-Regular");
  }

  function finite(n, fallback) {
    return typeof n === "number" && isFinite(n) ? n : fallback;
  }

  // cues: [{start, end, lines}], style: the app's caption style, comp:
  // {width, height}. The position is the first line's baseline.
  function textLayers(cues, style, comp) {
    var w = finite(comp.width, 1920);
    var h = finite(comp.height, 1080);
    var size = Math.max(8, (finite(style.size_pct, 5) / 100) * h);
    var margin = (finite(style.margin_pct, 8) / 100) * h;
    var stroke = (finite(style.stroke_pct, 8) / 100) * size;
    var layers = [];
    (cues || []).forEach(function (cue, i) {
      if (!cue || !Array.isArray(cue.lines) || !isFinite(cue.start) || !isFinite(cue.end) || cue.end <= cue.start) return;
      var lines = cue.lines.filter(function (l) { return typeof l === "string"; });
      if (lines.length === 0) return;
      var block = (lines.length - 1) * LINE_HEIGHT * size;
      var y;
      if (style.position === "top") y = margin + size;
      else if (style.position === "center") y = h / 2 - block / 2 + size * 0.35;
      else y = h - margin - block - size * 0.25;
      layers.push({
        name: "Caption " + (i + 1),
        text: lines.join("\r"),
        start: cue.start,
        end: cue.end,
        font: postScriptName(style.font, style.bold),
        fontSize: Math.round(size * 10) / 10,
        fillColor: color(style.text_color),
        strokeColor: color(style.stroke_color),
        strokeWidth: Math.round(stroke * 10) / 10,
        position: [w / 2, Math.round(y * 10) / 10],
      });
    });
    return layers;
  }

  return { textLayers: textLayers, color: color, postScriptName: postScriptName };
});

// The panel's side inside the host (ExtendScript, ES3): reads the active
// composition or sequence and places the finished captions. Everything else
// runs in the panel's page. Answers are JSON texts or plain sentences.

function orvekQuote(s) {
  var out = '"';
  for (var i = 0; i < s.length; i++) {
    var c = s.charAt(i);
    var code = s.charCodeAt(i);
    if (c === '"' || c === "\\") out += "\\" + c;
    else if (code < 0x20 || code === 0x2028 || code === 0x2029) out += "\\u" + ("000" + code.toString(16)).slice(-4);
    else out += c;
  }
  return out + '"';
}

// JSON text of plain values, arrays and objects (ExtendScript has no JSON).
function orvekJson(v) {
  if (v === null || v === undefined) return "null";
  if (typeof v === "number") return isFinite(v) ? String(v) : "null";
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "string") return orvekQuote(v);
  var parts = [];
  if (v instanceof Array) {
    for (var i = 0; i < v.length; i++) parts.push(orvekJson(v[i]));
    return "[" + parts.join(",") + "]";
  }
  for (var k in v) {
    if (v.hasOwnProperty(k)) parts.push(orvekQuote(k) + ":" + orvekJson(v[k]));
  }
  return "{" + parts.join(",") + "}";
}

function orvekIsAfterEffects() {
  return BridgeTalk.appName === "aftereffects";
}

// After Effects: every audio layer of the active composition whose source is
// a file, with its place in the composition and its range of the source.
function orvekCollectComposition() {
  var comp = app.project.activeItem;
  if (!comp || !(comp instanceof CompItem)) return { error: "Open a composition first." };
  var clips = [];
  for (var i = 1; i <= comp.numLayers; i++) {
    var layer = comp.layer(i);
    if (!layer.hasAudio || !layer.audioEnabled || layer.timeRemapEnabled) continue;
    var source = layer.source;
    if (!source || !(source instanceof FootageItem) || !source.file) continue;
    var speed = layer.stretch ? 100 / layer.stretch : 1;
    if (!(speed > 0)) continue;
    clips.push({
      path: source.file.fsName,
      timeline_start: layer.inPoint,
      source_in: (layer.inPoint - layer.startTime) * speed,
      source_out: (layer.outPoint - layer.startTime) * speed
    });
  }
  return { label: comp.name, width: comp.width, height: comp.height, clips: clips };
}

// Premiere Pro: every clip of the unmuted audio tracks of the active sequence.
function orvekCollectSequence() {
  var seq = app.project.activeSequence;
  if (!seq) return { error: "Open a sequence first." };
  var clips = [];
  for (var t = 0; t < seq.audioTracks.numTracks; t++) {
    var track = seq.audioTracks[t];
    if (track.isMuted()) continue;
    for (var c = 0; c < track.clips.numItems; c++) {
      var clip = track.clips[c];
      var item = clip.projectItem;
      var path = item ? item.getMediaPath() : "";
      if (!path) continue;
      clips.push({
        path: path,
        timeline_start: clip.start.seconds,
        source_in: clip.inPoint.seconds,
        source_out: clip.outPoint.seconds
      });
    }
  }
  return { label: seq.name, clips: clips };
}

function orvekCollectMedia() {
  try {
    return orvekJson(orvekIsAfterEffects() ? orvekCollectComposition() : orvekCollectSequence());
  } catch (e) {
    return orvekJson({ error: String(e) });
  }
}

// After Effects: one text layer per caption (js/layers.js makes their settings).
function orvekPlaceTextLayers(layers) {
  var comp = app.project.activeItem;
  if (!comp || !(comp instanceof CompItem)) return "Open the composition again, then try again.";
  app.beginUndoGroup("Orvek Lumetra captions");
  try {
    for (var i = layers.length - 1; i >= 0; i--) {
      var wanted = layers[i];
      var layer = comp.layers.addText(wanted.text);
      layer.name = wanted.name;
      var sourceText = layer.property("Source Text");
      var doc = sourceText.value;
      try {
        doc.font = wanted.font;
      } catch (fontError) {
        // font not installed: keep the default
      }
      doc.fontSize = wanted.fontSize;
      doc.applyFill = true;
      doc.fillColor = wanted.fillColor;
      doc.applyStroke = wanted.strokeWidth > 0;
      if (doc.applyStroke) {
        doc.strokeColor = wanted.strokeColor;
        doc.strokeWidth = wanted.strokeWidth;
        doc.strokeOverFill = false;
      }
      doc.justification = ParagraphJustification.CENTER_JUSTIFY;
      sourceText.setValue(doc);
      layer.property("Position").setValue(wanted.position);
      layer.startTime = 0;
      layer.inPoint = wanted.start;
      layer.outPoint = wanted.end;
    }
  } finally {
    app.endUndoGroup();
  }
  return layers.length + " captions added as text layers.";
}

// Premiere Pro: saves the SRT beside the project (else in the temp folder),
// imports it and puts it on a caption track of the active sequence.
function orvekImportCaptions(srt, name) {
  var seq = app.project.activeSequence;
  if (!seq) return "Open the sequence again, then try again.";
  var folder = Folder.temp;
  if (app.project.path) {
    var projectFolder = new File(app.project.path).parent;
    var captions = new Folder(projectFolder.fsName + "/Orvek Lumetra captions");
    if (captions.exists || captions.create()) folder = captions;
  }
  var file = new File(folder.fsName + "/" + name + ".srt");
  file.encoding = "UTF-8";
  if (!file.open("w")) return "The captions file couldn't be saved in " + folder.fsName + ".";
  file.write(srt);
  file.close();
  var bin = app.project.getInsertionBin();
  if (!app.project.importFiles([file.fsName], true, bin, false)) return "Premiere Pro didn't import " + file.fsName + ".";
  var item = null;
  for (var i = bin.children.numItems - 1; i >= 0; i--) {
    var child = bin.children[i];
    if (child.getMediaPath && child.getMediaPath() === file.fsName) {
      item = child;
      break;
    }
  }
  if (item && seq.createCaptionTrack) {
    seq.createCaptionTrack(item, 0);
    return "Captions added on a new caption track.";
  }
  return "Captions imported into the project as " + file.name + ": drag them onto the sequence.";
}

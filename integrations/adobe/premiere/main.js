// The Premiere Pro 25.6+ panel (UXP): the job runs through the shared client
// over fetch; reading the sequence and importing the captions go through
// Premiere's UXP API, which is used in `uxpHost` only.
(function () {
  "use strict";
  var Client = globalThis.OrvekClient;

  function uxpHost() {
    var ppro = require("premierepro");
    var uxp = require("uxp");
    var fs = require("fs");
    var os = require("os");
    return {
      platform: os.platform(),
      // UXP has no environment: the data folder comes from the home folder.
      env: function () { return undefined; },
      homedir: os.homedir(),
      readText: async function (path) {
        try {
          return await fs.readFile(path, { encoding: "utf-8" });
        } catch (e) {
          return null;
        }
      },
      request: Client.fetchTransport(fetch),
      // The folder queue, should the sandbox refuse the local network.
      writeText: function (path, text) { return fs.writeFile(path, text, { encoding: "utf-8" }); },
      rename: function (from, to) { return fs.rename(from, to); },
      remove: async function (path) {
        try {
          await fs.unlink(path);
        } catch (e) {
          // already gone
        }
      },

      media: async function () {
        var project = await ppro.Project.getActiveProject();
        var sequence = project && (await project.getActiveSequence());
        if (!sequence) throw new Client.ClientError("Open a sequence first.");
        var clips = [];
        var tracks = await sequence.getAudioTrackCount();
        for (var t = 0; t < tracks; t++) {
          var track = await sequence.getAudioTrack(t);
          if (await track.isMuted()) continue;
          var items = await track.getTrackItems(ppro.Constants.TrackItemType.CLIP, false);
          for (var i = 0; i < items.length; i++) {
            var item = items[i];
            var clip = ppro.ClipProjectItem.cast(await item.getProjectItem());
            var path = clip && (await clip.getMediaFilePath());
            if (!path) continue;
            clips.push({
              path: path,
              timeline_start: (await item.getStartTime()).seconds,
              source_in: (await item.getInPoint()).seconds,
              source_out: (await item.getOutPoint()).seconds,
            });
          }
        }
        return { label: await sequence.name, clips: clips };
      },

      // Saves the SRT in the panel's data folder and imports it.
      place: async function (done) {
        var folder = await uxp.storage.localFileSystem.getDataFolder();
        var name = "Captions " + done.id + ".srt";
        var file = await folder.createFile(name, { overwrite: true });
        await file.write(done.captions, { format: uxp.storage.formats.utf8 });
        var project = await ppro.Project.getActiveProject();
        var imported = await project.importFiles([file.nativePath], true);
        if (!imported) return "Premiere Pro didn't import " + file.nativePath + ".";
        return "Captions imported into the project as " + name + ": drag them onto the sequence.";
      },
    };
  }

  var host = uxpHost();
  var client = Client.createClient(host);

  Client.wireButtons(client, {
    create: document.getElementById("create"),
    cancel: document.getElementById("cancel"),
    status: document.getElementById("status"),
  }, { media: host.media, place: host.place, format: "srt" });
})();

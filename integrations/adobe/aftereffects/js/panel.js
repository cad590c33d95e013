// The CEP panel: the page runs the job through the shared client, the host
// script (jsx/host.jsx) reads the composition or sequence and places the
// captions. The calls into CEP and node are in `cepHost` only.
(function () {
  "use strict";
  var Client = window.OrvekClient;
  var Layers = window.OrvekLayers;

  function cepHost() {
    var cep = window.__adobe_cep__;
    var nodeRequire = typeof require === "function" ? require : window.cep_node && window.cep_node.require;
    var env = JSON.parse(cep.getHostEnvironment());
    var os = nodeRequire("os");
    var writer = Client.nodeWriter(nodeRequire("fs"));
    return {
      app: env.appName, // "AEFT" or "PPRO"
      writeText: writer.writeText,
      rename: writer.rename,
      remove: writer.remove,
      platform: nodeRequire("process").platform,
      env: function (name) { return nodeRequire("process").env[name]; },
      homedir: os.homedir(),
      readText: Client.nodeFiles(nodeRequire("fs")),
      request: Client.nodeTransport(nodeRequire("http")),
      // Runs a host function; the arguments go in as JSON literals.
      call: function (name, args) {
        var literal = (args || []).map(function (a) {
          return JSON.stringify(a).replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");
        });
        return new Promise(function (resolve) {
          cep.evalScript(name + "(" + literal.join(",") + ")", resolve);
        });
      },
    };
  }

  var host = cepHost();
  var client = Client.createClient(host);
  var afterEffects = host.app === "AEFT";

  async function media() {
    var text = await host.call("orvekCollectMedia");
    var found;
    try {
      found = JSON.parse(text);
    } catch (e) {
      throw new Client.ClientError(String(text));
    }
    if (found.error) throw new Client.ClientError(found.error);
    media.comp = found;
    return found;
  }

  async function place(done) {
    if (afterEffects) {
      // The JSON caption format: {"format": "orvek-captions", "version": 1, "cues": [...]}.
      var cues = JSON.parse(done.captions).cues;
      var layers = Layers.textLayers(cues, done.style, media.comp);
      if (layers.length === 0) return "The captions are empty: nothing was placed.";
      return host.call("orvekPlaceTextLayers", [layers]);
    }
    return host.call("orvekImportCaptions", [done.captions, "Captions " + done.id]);
  }

  Client.wireButtons(client, {
    create: document.getElementById("create"),
    cancel: document.getElementById("cancel"),
    status: document.getElementById("status"),
  }, { media: media, place: place, format: afterEffects ? "json" : "srt" });
})();

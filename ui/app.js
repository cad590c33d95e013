// The placeholder page: the version, whether the local service runs, and the
// quit question when the window is closed with uploads unfinished.
"use strict";
(async () => {
  orvek.listen("confirm-close", async (e) => {
    const yes = await orvek.dialog.ask(ui.quitQuestion(Number(e.payload)), {title: "Orvek Lumetra", kind: "warning"});
    if (yes === true) await orvek.invoke("quit_app", {});
  });
  try {
    const info = await orvek.invoke("app_info", {});
    ui.show("version", `Version ${info.version}`);
    ui.show("service", info.service
      ? `The local service runs on port ${info.service.port}.`
      : "The local service is not running.");
    document.body.dataset.ready = "true";
  } catch (err) {
    ui.show("service", String(err));
  }
})();

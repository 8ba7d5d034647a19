// The host's log, restart, the saved display state and power-off.
"use strict";

(() => {
  const message = document.getElementById("troubleshooting-message");

  async function loadLog() {
    const result = await Veltrane.api("GET", "/api/logs");
    const view = document.getElementById("log-text");
    view.textContent = result.ok ? result.data || "" : Veltrane.errorText(result);
    view.scrollTop = view.scrollHeight;
  }

  async function action(path, done) {
    const result = await Veltrane.api("POST", path, {});
    const ok = result.ok && result.data && result.data.status;
    Veltrane.showMessage(message, ok ? done : Veltrane.errorText(result), ok);
  }

  document.getElementById("refresh-log").addEventListener("click", loadLog);
  document.getElementById("restart-button").addEventListener("click", async () => {
    Veltrane.showMessage(message, "Restarting…", true);
    await Veltrane.api("POST", "/api/restart", {});
  });
  document.getElementById("reset-display").addEventListener("click", () =>
    action("/api/reset-display-device-persistence", "The saved display state is forgotten"));
  document.getElementById("shutdown-button").addEventListener("click", () => {
    if (confirm("Power off this computer?")) {
      action("/api/system/shutdown", "The computer is powering off");
    }
  });

  Veltrane.api("GET", "/api/system/capabilities").then((result) => {
    document.getElementById("shutdown-button").hidden = !(result.ok && result.data.shutdown_supported);
  });
  loadLog();
})();

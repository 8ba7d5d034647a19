// The host's readiness while it starts, and its restart.
"use strict";

(() => {
  const text = (id, value) => {
    document.getElementById(id).textContent = value;
  };

  // What the browser-hosting service says, not only whether it is switched
  // on: its state and sentence, the last line of a helper that stopped, and
  // the web client's address once it serves.
  function showBrowserStatus(status) {
    const state = document.getElementById("browser-state");
    const words = [status.enabled ? "on" : "off", status.mode, status.state].filter((word) => word);
    state.dataset.state = status.state || "";
    const parts = [words.join(" · ")];
    if (status.message) {
      parts.push(Veltrane.element("div", { className: status.state === "error" ? "error" : "muted", id: "browser-message",
                                           textContent: status.message }));
    }
    if (status.last_line) {
      parts.push(Veltrane.element("div", { className: "muted", id: "browser-last-line",
                                           textContent: "Last line from the helper: " + status.last_line }));
    }
    if (status.state === "ready" && status.origin) {
      parts.push(Veltrane.element("div", {}, ["Web client: ", Veltrane.element("a", { id: "browser-link", href: status.origin,
                                                                                        target: "_blank", rel: "noopener",
                                                                                        textContent: status.origin })]));
    }
    state.replaceChildren(...parts);
  }

  // A stage under way counts its seconds; a finished start-up says how long it took.
  function startupText(startup) {
    if (startup.stage === "complete" && typeof startup.took_ms === "number") {
      return "complete (took " + (startup.took_ms / 1000).toFixed(1) + " s)";
    }
    return startup.stage + " (" + Math.round(startup.elapsed_ms / 1000) + " s)";
  }

  async function refresh() {
    const result = await Veltrane.api("GET", "/api/readiness");
    if (!result.ok || !result.data) {
      text("ready-state", result.status === 503 ? "starting" : "unreachable");
      return false;
    }
    const report = result.data;
    text("ready-state", report.application_ready ? "ready" : "starting");
    text("listeners-state", report.listeners_ready ? "all listening" : "not yet");
    text("startup-stage", startupText(report.startup));
    text("capture-state", report.capture.last_probe + (report.capture.configured_backend ? " · " + report.capture.configured_backend : ""));
    document.getElementById("slow-note").hidden =
      !(report.startup.taking_longer_than_expected || report.capture.taking_longer_than_expected);
    const browser = await Veltrane.api("GET", "/api/browser/status");
    if (browser.ok && browser.data) {
      showBrowserStatus(browser.data);
    }
    return report.application_ready;
  }

  async function restart() {
    const message = document.getElementById("restart-message");
    Veltrane.showMessage(message, "Restarting…", true);
    await Veltrane.api("POST", "/api/restart", {});
    // The host goes away and comes back on the same port.
    const deadline = Date.now() + 120000;
    await new Promise((resolve) => setTimeout(resolve, 1500));
    while (Date.now() < deadline) {
      if (await refresh()) {
        Veltrane.showMessage(message, "The host is back", true);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    Veltrane.showMessage(message, "The host did not come back", false);
  }

  document.getElementById("restart-button").addEventListener("click", restart);
  refresh();
  setInterval(refresh, 2000);
})();

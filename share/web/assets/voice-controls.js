// The voice companion's own window and the microphone level test, beside
// the voice settings. The level is shown as each poll brings it back.
"use strict";

const VeltraneVoiceControls = (() => {
  const { api, element, errorText, showMessage } = Veltrane;

  function attach(group) {
    const openButton = element("button", { type: "button", id: "voice-open-ui", className: "secondary", textContent: "Open the companion's window" });
    const testButton = element("button", { type: "button", id: "voice-test-mic", className: "secondary", textContent: "Test the microphone" });
    const meter = element("meter", { id: "voice-level", min: 0, max: 1, value: 0 });
    const level = element("span", { id: "voice-level-text", textContent: "not measured" });
    const message = element("div", { className: "message", id: "voice-message" });
    group.append(element("div", { className: "voice-controls" }, [
      openButton, " ", testButton,
      element("div", { className: "voice-level" }, ["Microphone level: ", meter, " ", level]),
      message,
    ]));
    let polling = null;

    function showLevel(data) {
      const value = Number(data && data.level) || 0;
      meter.value = Math.max(0, Math.min(1, value));
      level.textContent = value.toFixed(2) + (data && data.active ? " (listening)" : "");
    }

    function stopPolling() {
      clearInterval(polling);
      polling = null;
      testButton.textContent = "Test the microphone";
    }

    openButton.addEventListener("click", async () => {
      const result = await api("POST", "/api/sonobus/open-ui", {});
      const opened = result.ok && result.data && result.data.status;
      showMessage(message, opened ? "The companion's window is open on the host's desktop" : errorText(result), opened);
    });

    testButton.addEventListener("click", async () => {
      if (polling) {
        const result = await api("POST", "/api/sonobus/test-mic/stop", {});
        stopPolling();
        showLevel(result.data);
        showMessage(message, result.ok ? "Microphone test stopped" : errorText(result), result.ok);
        return;
      }
      const result = await api("POST", "/api/sonobus/test-mic/start", {});
      showLevel(result.data);
      if (!(result.ok && result.data && result.data.status)) {
        showMessage(message, errorText(result), false);
        return;
      }
      showMessage(message, "Speak into the microphone", true);
      testButton.textContent = "Stop the microphone test";
      polling = setInterval(async () => {
        const state = await api("GET", "/api/sonobus/test-mic");
        showLevel(state.data);
        if (!state.ok || !state.data || !state.data.active) {
          stopPolling();
        }
      }, 250);
    });
  }

  return { attach };
})();

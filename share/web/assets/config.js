// The host's settings. A save posts the file's own entries with the fields
// the user changed written over them, and nothing else: a field never
// touched stays out of the file, so the host keeps using its default, and
// the facts the reply tells about the running host are not settings.
"use strict";

(() => {
  const form = document.getElementById("config-form");
  const message = document.getElementById("config-message");
  const unknown = document.getElementById("config-unknown");
  let fileEntries = {};
  let loadedValues = {};

  function updateManualFields() {
    const manual = form.elements.browser_tls_mode.value === "manual";
    for (const row of form.querySelectorAll("[data-manual]")) {
      row.hidden = !manual;
    }
  }

  function showUnknown() {
    const names = Object.keys(fileEntries).filter((name) => !VeltraneSettings.isKnown(name)).sort();
    unknown.hidden = names.length === 0;
    unknown.textContent = names.length
      ? "The configuration file names settings this host does not know: " + names.join(", ") +
        ". They are kept as written and have no effect here."
      : "";
  }

  async function load() {
    const result = await Veltrane.api("GET", "/api/config");
    if (!result.ok || !result.data || !Array.isArray(result.data.file_settings)) {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
      return;
    }
    fileEntries = {};
    for (const name of result.data.file_settings) {
      fileEntries[name] = result.data[name];
    }
    form.reset();
    for (const [name, value] of Object.entries(fileEntries)) {
      VeltraneConfigForm.show(form, name, value);
    }
    loadedValues = {};
    for (const input of form.elements) {
      if (input.name) {
        loadedValues[input.name] = input.value;
      }
    }
    updateManualFields();
    showUnknown();
    form.dataset.loaded = String(Date.now());
  }

  function postedSettings() {
    const values = Object.assign({}, fileEntries);
    for (const input of form.elements) {
      if (!input.name || input.value === loadedValues[input.name]) {
        continue;
      }
      if (input.value === "") {
        delete values[input.name];  // back to the host's default
      } else {
        values[input.name] = input.value;
      }
    }
    return values;
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    VeltraneConfigForm.clearRefusals(form);
    const unreadable = VeltraneConfigForm.unreadableNumber(form, loadedValues);
    if (unreadable) {
      refuse(unreadable);
      return;
    }
    const result = await Veltrane.api("POST", "/api/config", postedSettings());
    if (result.ok && result.data && result.data.status) {
      Veltrane.showMessage(message, "Saved; restart the host to use the new settings", true);
      await load();
      return;
    }
    refuse(Veltrane.errorText(result));
  });

  function refuse(text) {
    Veltrane.showMessage(message, "Not saved: " + text, false);
    VeltraneConfigForm.showRefusal(form, text);
  }

  VeltraneConfigForm.build(form, document.getElementById("config-buttons"));
  VeltraneVoiceControls.attach(document.getElementById("group-voice"));
  form.elements.browser_tls_mode.addEventListener("change", updateManualFields);
  load();
})();

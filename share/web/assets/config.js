// The host's settings: every entry of the configuration file is kept, the
// form's fields are written over them, and the whole file is saved.
"use strict";

(() => {
  const form = document.getElementById("config-form");
  const message = document.getElementById("config-message");
  // What the reply tells about the running host rather than the file.
  const facts = ["status", "platform", "version", "vm_gpu_mode"];
  const enabledWords = ["enabled", "enable", "true", "yes", "on", "1"];
  let settings = {};

  async function load() {
    const result = await Veltrane.api("GET", "/api/config");
    if (!result.ok) {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
      return;
    }
    settings = result.data;
    for (const fact of facts) {
      delete settings[fact];
    }
    for (const field of form.elements) {
      if (!field.name || settings[field.name] === undefined) {
        continue;
      }
      const value = settings[field.name];
      if (field.type === "checkbox") {
        field.checked = enabledWords.includes(String(value).toLowerCase());
        continue;
      }
      // A value the choices do not offer is kept as it is.
      if (field.tagName === "SELECT" && ![...field.options].some((option) => option.value === String(value))) {
        field.append(Veltrane.element("option", { value: String(value), textContent: String(value) }));
      }
      field.value = String(value);
    }
    form.dataset.loaded = "1";
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const values = Object.assign({}, settings);
    for (const field of form.elements) {
      if (!field.name) {
        continue;
      }
      if (field.type === "checkbox") {
        values[field.name] = field.checked ? "enabled" : "disabled";
      } else if (field.value === "") {
        delete values[field.name];  // an empty field leaves the setting to its default
      } else {
        values[field.name] = field.value;
      }
    }
    const result = await Veltrane.api("POST", "/api/config", values);
    if (result.ok && result.data.status) {
      Veltrane.showMessage(message, "Saved; restart the host to use the new settings", true);
      await load();
    } else {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
    }
  });
  load();
})();

// The configuration form's fields, built from the settings catalogue: each
// shows the file's value, or is left empty with the host's default in view.
"use strict";

const VeltraneConfigForm = (() => {
  const { element } = Veltrane;

  function field(setting) {
    const id = "setting-" + setting.name;
    const shown = VeltraneSettings.defaultText(setting);
    let input;
    if (setting.kind === "flag" || setting.kind === "choice") {
      const options = setting.kind === "flag" ? [["enabled", "on"], ["disabled", "off"]] : setting.options;
      input = element("select", { id, name: setting.name }, [
        element("option", { value: "", textContent: "Default (" + shown + ")" }),
        ...options.map(([value, label]) => element("option", { value, textContent: label })),
      ]);
    } else {
      // Numbers too are text fields: a number field drops what it cannot
      // read, and the save would go through without it.
      input = element("input", { id, name: setting.name, type: "text", placeholder: "Default: " + shown });
      if (setting.kind === "number") {
        input.inputMode = "numeric";
      }
    }
    const note = element("div", { className: "field-error", id: id + "-error" });
    note.setAttribute("role", "alert");
    const row = element("div", { className: "setting" }, [element("label", { htmlFor: id, textContent: setting.label }), input, note]);
    row.dataset.setting = setting.name;
    if (setting.manual) {
      row.dataset.manual = "1";
    }
    return row;
  }

  // One fieldset per group, inside the form before its buttons.
  function build(form, before) {
    for (const group of VeltraneSettings.groups) {
      const box = element("fieldset", { id: "group-" + group.id, className: "group" },
                          [element("legend", { textContent: group.title }), ...group.settings.map(field)]);
      form.insertBefore(box, before);
    }
  }

  // The file's value into its field; a value the choices lack is offered as written.
  function show(form, name, value) {
    const input = form.elements[name];
    if (!input) {
      return;
    }
    const text = String(value);
    if (input.tagName === "SELECT" && ![...input.options].some((option) => option.value === text)) {
      input.append(element("option", { value: text, textContent: text }));
    }
    input.value = text;
  }

  // The message for the first number field whose text, changed from what
  // the page loaded, is no whole number; null when every one reads.
  function unreadableNumber(form, loadedValues) {
    const setting = VeltraneSettings.offered.find(({ name, kind }) => {
      const value = form.elements[name].value;
      return kind === "number" && value !== "" && value !== loadedValues[name] && !/^-?[0-9]+$/.test(value);
    });
    return setting ? `${setting.name} must be an integer from ${setting.min} to ${setting.max}` : null;
  }

  // Shows a refusal beside the field it names; answers whether one did.
  function showRefusal(form, text) {
    const names = VeltraneSettings.offered.map((setting) => setting.name).sort((a, b) => b.length - a.length);
    let name = names.find((candidate) => text.startsWith(candidate + " "));
    if (!name && text.includes("Subscriber Agreement")) {
      name = "browser_https_agree_tos";
    } else if (!name && text.startsWith("Browser streaming requires")) {
      name = "auth_method";
    }
    const note = name && document.getElementById("setting-" + name + "-error");
    if (!note) {
      return false;
    }
    note.textContent = text;
    note.closest(".setting").classList.add("refused");
    return true;
  }

  function clearRefusals(form) {
    for (const note of form.querySelectorAll(".field-error")) {
      note.textContent = "";
      note.closest(".setting").classList.remove("refused");
    }
  }

  return { build, show, unreadableNumber, showRefusal, clearRefusals };
})();

// The applications of the host: list, add, edit, delete, stop, covers.
"use strict";

(() => {
  const list = document.getElementById("apps-list");
  const editor = document.getElementById("app-editor");
  const form = document.getElementById("app-form");
  const message = document.getElementById("apps-message");
  const editorMessage = document.getElementById("editor-message");
  const problem = document.getElementById("apps-problem");
  const prepRows = document.getElementById("app-prep");
  const detachedRows = document.getElementById("app-detached");
  const textFields = ["name", "cmd", "working-dir", "output", "image-path"];
  const flagFields = ["exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all"];
  let apps = [];
  let editing = null;

  function coverKey(app) {
    return app.name;
  }

  function showEditor(index) {
    editing = index >= 0 ? apps[index] : {};
    form.reset();
    form.elements.index.value = String(index);
    for (const name of textFields) {
      form.elements[name].value = editing[name] || "";
    }
    form.elements["exit-timeout"].value = editing["exit-timeout"] === undefined ? "" : editing["exit-timeout"];
    for (const name of flagFields) {
      form.elements[name].checked = !!editing[name];
    }
    VeltraneCommandRows.showPrep(prepRows, Array.isArray(editing["prep-cmd"]) ? editing["prep-cmd"] : []);
    VeltraneCommandRows.showDetached(detachedRows, Array.isArray(editing.detached) ? editing.detached : []);
    document.getElementById("editor-title").textContent = index >= 0 ? "Edit " + editing.name : "New application";
    editor.hidden = false;
  }

  // The entry as posted: the form's fields over what the file held.
  function entryFromForm() {
    const entry = Object.assign({}, editing);
    for (const name of textFields) {
      const value = form.elements[name].value.trim();
      if (value) {
        entry[name] = value;
      } else {
        delete entry[name];
      }
    }
    const timeout = form.elements["exit-timeout"].value;
    if (timeout === "") {
      delete entry["exit-timeout"];
    } else {
      entry["exit-timeout"] = Number(timeout);
    }
    for (const name of flagFields) {
      entry[name] = form.elements[name].checked;
    }
    entry["prep-cmd"] = VeltraneCommandRows.readPrep(prepRows);
    entry.detached = VeltraneCommandRows.readDetached(detachedRows);
    entry.index = Number(form.elements.index.value);
    return entry;
  }

  // The host's own cover of the entry; the placeholder when it has none.
  function coverImage(app, index) {
    const placeholder = () => Veltrane.element("div", { className: "cover placeholder", textContent: (app.name || "?").slice(0, 1) });
    if (!app["image-path"]) {
      return placeholder();
    }
    const cover = Veltrane.element("img", { className: "cover", alt: "Cover of " + app.name, title: app["image-path"] });
    cover.addEventListener("error", () => cover.replaceWith(placeholder()));
    cover.src = "/api/apps/" + index + "/cover?" + Date.now();
    return cover;
  }

  function render() {
    list.replaceChildren();
    apps.forEach((app, index) => {
      const cover = coverImage(app, index);
      const edit = Veltrane.element("button", { type: "button", textContent: "Edit", className: "secondary" });
      edit.dataset.index = String(index);
      edit.addEventListener("click", () => showEditor(index));
      const remove = Veltrane.element("button", { type: "button", textContent: "Delete", className: "danger" });
      remove.addEventListener("click", () => removeApp(index));
      const row = Veltrane.element("tr", {}, [
        Veltrane.element("td", {}, [cover]),
        Veltrane.element("td", { textContent: app.name }),
        Veltrane.element("td", { textContent: app.cmd || "" }),
        Veltrane.element("td", {}, [edit, " ", remove]),
      ]);
      row.dataset.name = app.name;
      list.append(row);
    });
  }

  async function load() {
    const result = await Veltrane.api("GET", "/api/apps");
    problem.hidden = result.ok;
    if (!result.ok) {
      apps = [];
      render();
      problem.textContent = Veltrane.errorText(result);
      list.dataset.loaded = String(Date.now());
      return;
    }
    apps = result.data.apps || [];
    render();
    list.dataset.loaded = String(Date.now());
  }

  async function removeApp(index) {
    if (!confirm("Delete the application " + apps[index].name + "? This cannot be undone.")) {
      return;
    }
    const result = await Veltrane.api("DELETE", "/api/apps/" + index);
    Veltrane.showMessage(message, result.ok ? "Deleted" : Veltrane.errorText(result), result.ok);
    await load();
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = await Veltrane.api("POST", "/api/apps", entryFromForm());
    if (result.ok && result.data.status) {
      editor.hidden = true;
      Veltrane.showMessage(message, "Saved", true);
      await load();
    } else {
      Veltrane.showMessage(editorMessage, Veltrane.errorText(result), false);
    }
  });

  document.getElementById("cover-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const url = event.target.elements.url.value.trim();
    const result = await Veltrane.api("POST", "/api/covers/upload", { key: coverKey(entryFromForm()), url });
    if (result.ok && result.data.status) {
      form.elements["image-path"].value = result.data.path;
      Veltrane.showMessage(editorMessage, "Cover stored; save the application to use it", true);
    } else {
      Veltrane.showMessage(editorMessage, Veltrane.errorText(result), false);
    }
  });

  // The reply says whether an application was running when the stop came.
  function closeResultText(result) {
    if (!result.ok || !result.data || result.data.status !== true) {
      return "The application could not be stopped: " + Veltrane.errorText(result);
    }
    if (result.data.stopped === false) {
      return "No application was running";
    }
    return result.data.stopped ? "The running application was stopped" : "The host was asked to stop the running application";
  }

  document.getElementById("add-prep").addEventListener("click", () => prepRows.append(VeltraneCommandRows.prepRow({})));
  document.getElementById("add-detached").addEventListener("click", () => detachedRows.append(VeltraneCommandRows.detachedRow("")));
  document.getElementById("add-app").addEventListener("click", () => showEditor(-1));
  document.getElementById("cancel-edit").addEventListener("click", () => (editor.hidden = true));
  document.getElementById("close-app").addEventListener("click", async () => {
    const result = await Veltrane.api("POST", "/api/apps/close", {});
    Veltrane.showMessage(message, closeResultText(result), result.ok && !!result.data && result.data.status === true);
  });
  load();
})();

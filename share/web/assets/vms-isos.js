// The ISO library of the VMs page: list with the storage left, upload with
// progress, delete after asking. `changed` runs after each change, so the
// create form offers the library as it is.
"use strict";

const VeltraneIsoLibrary = (() => {
  const { api, element, errorText, showMessage } = Veltrane;

  function sizeText(bytes) {
    const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      ++unit;
    }
    return (unit ? value.toFixed(1) : String(value)) + " " + units[unit];
  }

  function attach(changed) {
    const list = document.getElementById("iso-list");
    const message = document.getElementById("iso-message");
    const progress = document.getElementById("iso-progress");
    const form = document.getElementById("iso-upload");

    async function load() {
      const result = await api("GET", "/api/vms/isos");
      const isos = result.ok && result.data && Array.isArray(result.data.isos) ? result.data.isos : [];
      list.replaceChildren(...isos.map((iso) => {
        const remove = element("button", { type: "button", className: "danger small", textContent: "Delete" });
        remove.addEventListener("click", async () => {
          if (!confirm("Delete the ISO " + iso.filename + " from the library?")) {
            return;
          }
          const done = await api("DELETE", "/api/vms/isos/" + encodeURIComponent(iso.filename));
          const ok = done.ok && done.data && done.data.status;
          showMessage(message, ok ? "Deleted " + iso.filename : errorText(done), ok);
          await load();
        });
        const row = element("tr", {}, [element("td", { textContent: iso.label || iso.filename }),
                                        element("td", { textContent: sizeText(iso.size_bytes) }), element("td", {}, [remove])]);
        row.dataset.iso = iso.filename;
        return row;
      }));
      const storage = await api("GET", "/api/vms/storage");
      document.getElementById("iso-storage").textContent = storage.ok && storage.data && storage.data.status
        ? sizeText(storage.data.free_bytes) + " free of " + sizeText(storage.data.total_bytes) : "";
      list.dataset.loaded = String(Date.now());
      changed(isos);
    }

    // One multipart request; the browser reports its progress as it sends.
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const file = form.elements.file.files[0];
      if (!file) {
        showMessage(message, "Choose an ISO file first", false);
        return;
      }
      const body = new FormData();
      body.append("file", file);
      const request = new XMLHttpRequest();
      request.open("POST", "/api/vms/isos/upload");
      progress.hidden = false;
      progress.value = 0;
      request.upload.addEventListener("progress", (update) => {
        if (update.lengthComputable) {
          progress.value = update.loaded / update.total;
        }
      });
      request.addEventListener("loadend", async () => {
        progress.hidden = true;
        let reply = null;
        try {
          reply = JSON.parse(request.responseText);
        } catch (error) {
          // not JSON: the status below says what happened
        }
        const ok = request.status === 200 && reply && reply.status;
        showMessage(message, ok ? "Uploaded " + reply.filename : errorText({ status: request.status, data: reply }), ok);
        await load();
      });
      request.send(body);
    });
    return load;
  }

  return { attach };
})();

// The paired clients: list, unpair one, unpair all.
"use strict";

(() => {
  const list = document.getElementById("clients-list");
  const message = document.getElementById("clients-message");

  async function load() {
    const result = await Veltrane.api("GET", "/api/clients/list");
    if (!result.ok) {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
      return;
    }
    list.replaceChildren();
    for (const client of result.data.named_certs) {
      const unpair = Veltrane.element("button", { type: "button", textContent: "Unpair", className: "danger" });
      unpair.addEventListener("click", async () => {
        if (!confirm("Unpair " + client.name + "? It will have to pair again to stream.")) {
          return;
        }
        const done = await Veltrane.api("POST", "/api/clients/unpair", { uuid: client.uuid });
        Veltrane.showMessage(message, done.ok && done.data.status ? "Unpaired" : Veltrane.errorText(done), done.ok);
        load();
      });
      const row = Veltrane.element("tr", {}, [
        Veltrane.element("td", { textContent: client.name }),
        Veltrane.element("td", { textContent: client.uuid, className: "muted" }),
        Veltrane.element("td", {}, [unpair]),
      ]);
      row.dataset.uuid = client.uuid;
      list.append(row);
    }
    list.dataset.loaded = String(Date.now());
  }

  document.getElementById("unpair-all").addEventListener("click", async () => {
    if (!confirm("Unpair every client? They will have to pair again.")) {
      return;
    }
    const result = await Veltrane.api("POST", "/api/clients/unpair-all", {});
    Veltrane.showMessage(message, result.ok ? "Every client is unpaired" : Veltrane.errorText(result), result.ok);
    load();
  });
  load();
})();

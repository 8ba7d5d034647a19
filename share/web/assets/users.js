// The accounts of the users database: list, add, delete.
"use strict";

(() => {
  const list = document.getElementById("users-list");
  const message = document.getElementById("users-message");

  function deviceNames(devices) {
    return devices.map((device) => (device.name ? device.name + " (" + device.uuid + ")" : device.uuid)).join(", ");
  }

  // What the deletion did to the devices that paired through the account.
  function deletionText(name, reply) {
    const unpaired = reply.unpaired || [];
    const left = reply.left_paired || [];
    let text = "Deleted " + name + (unpaired.length ? "; unpaired " + deviceNames(unpaired) : "; no device was unpaired");
    if (left.length) {
      text += ". Left paired, as it cannot be told which of them paired through the account: " + deviceNames(left) +
        ". Unpair the right one on the clients page.";
    }
    return text;
  }

  async function load() {
    const result = await Veltrane.api("GET", "/api/auth/users");
    if (!result.ok) {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
      return;
    }
    list.replaceChildren();
    for (const name of result.data.users) {
      const remove = Veltrane.element("button", { type: "button", textContent: "Delete", className: "danger" });
      remove.addEventListener("click", async () => {
        if (!confirm("Delete the account " + name + "? Clients paired through it can no longer sign in.")) {
          return;
        }
        const done = await Veltrane.api("DELETE", "/api/auth/users/" + encodeURIComponent(name));
        Veltrane.showMessage(message, done.ok ? deletionText(name, done.data) : Veltrane.errorText(done), done.ok);
        load();
      });
      const row = Veltrane.element("tr", {}, [Veltrane.element("td", { textContent: name }), Veltrane.element("td", {}, [remove])]);
      row.dataset.name = name;
      list.append(row);
    }
    list.dataset.loaded = String(Date.now());
  }

  document.getElementById("user-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = await Veltrane.api("POST", "/api/auth/users", Veltrane.formObject(event.target));
    if (result.ok && result.data.status) {
      event.target.reset();
      Veltrane.showMessage(message, "Account added", true);
      load();
    } else {
      Veltrane.showMessage(message, Veltrane.errorText(result), false);
    }
  });
  load();
})();

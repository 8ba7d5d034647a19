// The accounts of the users database: list, add, delete.
"use strict";

(() => {
  const list = document.getElementById("users-list");
  const message = document.getElementById("users-message");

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
        Veltrane.showMessage(message, done.ok ? "Deleted " + name : Veltrane.errorText(done), done.ok);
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

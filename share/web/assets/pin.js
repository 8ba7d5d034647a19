// Hands a client's PIN to the host's waiting PIN pairing. Under "Account
// only" the host takes no PIN, and the page says so instead of a form.
"use strict";

(async () => {
  const config = await Veltrane.api("GET", "/api/config");
  // A host whose settings cannot be read still answers the PIN itself.
  const accountOnly = config.ok && config.data && config.data.auth_method === "password";
  document.getElementById("pin-off").hidden = !accountOnly;
  document.getElementById("pin-pairing").hidden = accountOnly;
})();

document.getElementById("pin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const message = document.getElementById("pin-message");
  const result = await Veltrane.api("POST", "/api/pin", Veltrane.formObject(event.target));
  if (result.ok && result.data.status) {
    event.target.reset();
    Veltrane.showMessage(message, "PIN sent: the client shows whether it matched", true);
  } else if (result.ok) {
    Veltrane.showMessage(message, "No client is waiting for a PIN (or the PIN is not four digits)", false);
  } else {
    Veltrane.showMessage(message, Veltrane.errorText(result), false);
  }
});

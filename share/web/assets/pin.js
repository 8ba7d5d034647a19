// Hands a client's PIN to the host's waiting PIN pairing.
"use strict";

document.getElementById("pin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const message = document.getElementById("pin-message");
  const result = await Veltrane.api("POST", "/api/pin", Veltrane.formObject(event.target));
  if (result.ok && result.data.status) {
    event.target.reset();
    Veltrane.showMessage(message, "The client is paired", true);
  } else if (result.ok) {
    Veltrane.showMessage(message, "No client is waiting for a PIN (or the PIN is not four digits)", false);
  } else {
    Veltrane.showMessage(message, Veltrane.errorText(result), false);
  }
});

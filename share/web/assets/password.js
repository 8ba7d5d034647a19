// Changes the web login's user name and password.
"use strict";

document.getElementById("password-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const message = document.getElementById("password-message");
  const result = await Veltrane.api("POST", "/api/password", Veltrane.formObject(event.target));
  if (result.ok && result.data.status) {
    event.target.reset();
    Veltrane.showMessage(message, "Login changed; the browser will ask for the new one", true);
  } else {
    Veltrane.showMessage(message, Veltrane.errorText(result), false);
  }
});

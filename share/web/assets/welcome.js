// First run: creates the web login, then goes to the home page, where the
// browser asks for it.
"use strict";

document.getElementById("welcome-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const message = document.getElementById("welcome-message");
  const values = Veltrane.formObject(event.target);
  if (values.newPassword !== values.confirmNewPassword) {
    Veltrane.showMessage(message, "The passwords differ", false);
    return;
  }
  const result = await Veltrane.api("POST", "/api/password", values);
  if (result.ok && result.data.status) {
    Veltrane.showMessage(message, "Login created; sign in with it now", true);
    location.href = "/";
  } else if (result.status === 403) {
    // Until the login exists the host takes it only from itself: this page
    // was opened from another machine or at the host's network address.
    const port = location.port ? ":" + location.port : "";
    Veltrane.showMessage(message, "The login is made on the host itself: open https://localhost" + port +
      "/welcome there, or reach it through an SSH tunnel (README, \"A host without a browser\")", false);
  } else {
    Veltrane.showMessage(message, Veltrane.errorText(result), false);
  }
});

// First run in the browser: the redirect to the welcome page, creating the
// login, signing in, typing two PINs for clients and changing the login.
//   node first_run.cjs BASE_URL USER PASSWORD NEW_PASSWORD
// Waits for a line with each PIN before it types it.
"use strict";

const { fillAndSubmit, goto, newPage, nextLine, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, newPassword] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);

  const first = await goto(page, base + "/");
  const redirects = first.request().redirectChain();
  report("opened", {
    url: page.url(),
    redirect: redirects.length ? redirects[0].response().status() : null,
    location: redirects.length ? redirects[0].response().headers()["location"] : null,
  });

  // The browser answers the host's Basic challenge with the new login.
  await page.authenticate({ username: user, password });
  const home = page.waitForNavigation();
  await fillAndSubmit(page, "#welcome-form", { newUsername: user, newPassword: password, confirmNewPassword: password });
  const landed = await home;
  await page.waitForFunction(() => document.getElementById("ready-state").textContent === "ready");
  report("signed-in", { url: page.url(), status: landed.status() });

  await goto(page, base + "/pin");
  // The form shows once the page has learnt that the host takes PINs.
  await page.waitForSelector("#pin-form", { visible: true });
  report("pin-page");
  // A PIN other than the client's first, then the client's own.
  for (let typed = 0; typed < 2; ++typed) {
    const pin = await nextLine();
    // The client's request may reach the host after the first try.
    const deadline = Date.now() + 120000;
    let result;
    do {
      await fillAndSubmit(page, "#pin-form", { pin, name: "Browser-typed device" });
      result = await resultOf(page, "#pin-message");
      if (result.state !== "ok") {
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    } while (result.state !== "ok" && Date.now() < deadline);
    report("pin-sent", result);
  }

  await goto(page, base + "/password");
  await fillAndSubmit(page, "#password-form", {
    currentUsername: user,
    currentPassword: password,
    newPassword,
    confirmNewPassword: newPassword,
  });
  report("password-changed", await resultOf(page, "#password-message"));
});

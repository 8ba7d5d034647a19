// The welcome page opened at an address other than the host's loopback one,
// before the login exists: the page opens, and its form's submission says
// where the login is made.
//   node welcome_elsewhere.cjs BASE_URL
"use strict";

const { fillAndSubmit, goto, newPage, report, resultOf, run } = require("./browser_session.cjs");

const [base] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  const opened = await goto(page, base + "/welcome");
  await fillAndSubmit(page, "#welcome-form", { newUsername: "dana", newPassword: "pass word", confirmNewPassword: "pass word" });
  report("submitted", Object.assign({ status: opened.status() }, await resultOf(page, "#welcome-message")));
}, [new URL(base).hostname]);

// The applications page edits an application's command; the configuration
// page saves a setting.
//   node apps_and_config.cjs BASE_URL USER PASSWORD APP_NAME NEW_COMMAND LOCALE
"use strict";

const { fillAndSubmit, goto, newPage, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, appName, command, locale] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.authenticate({ username: user, password });
  page.on("dialog", (dialog) => dialog.accept());

  await goto(page, base + "/apps");
  await page.waitForSelector("#apps-list[data-loaded]");
  await page.click(`#apps-list tr[data-name="${appName}"] button`);
  await page.waitForSelector("#app-editor:not([hidden])");
  await fillAndSubmit(page, "#app-form", { cmd: command });
  report("app-saved", await resultOf(page, "#apps-message"));

  await goto(page, base + "/config");
  await page.waitForSelector("#config-form[data-loaded]");
  await page.select('#config-form [name="locale"]', locale);
  await page.click('#config-form button[type="submit"]');
  report("config-saved", await resultOf(page, "#config-message"));
});

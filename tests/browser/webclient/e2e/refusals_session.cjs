// Headless Chromium meeting the host's refusals through the web client:
// a second browser starts while the first streams "Sleeper"; after
// "Disconnect stream" the first starts "Desktop", then "Sleeper" again;
// the running application is ended on the admin's Applications page;
// then "Broken", whose preparation command fails. Prints one JSON object
// of what the page said at each step; the Python test judges it.
//   node refusals_session.cjs BASE_URL PORT SPKI USERNAME PASSWORD SECOND_USERNAME ADMIN_URL ADMIN_USER ADMIN_PASSWORD
"use strict";

const { launchChromium, report, signIn, watchPage } = require("./chromium_page.cjs");

const [base, port, spki, username, password, secondUsername, adminUrl, adminUser, adminPassword] = process.argv.slice(2);
const timeout = 120000;
const seen = { console: [], tokens: [], steps: {} };

const shown = (page) => page.evaluate(() => ({
  view: document.body.dataset.view,
  status: document.getElementById("status").textContent,
  explanation: document.getElementById("recovery-explanation").textContent,
  details: document.getElementById("recovery-details").textContent,
}));

// Starts the application named `name` and waits until it plays or the page gives up.
async function start(page, name) {
  const value = await page.$$eval("#app option", (options, wanted) =>
    (options.find((option) => option.textContent === wanted) || {}).value, name);
  if (value === undefined) {
    throw new Error(`no application ${name}`);
  }
  await page.select("#app", value);
  await page.click("#start-button");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Streaming · WebTransport" ||
                                   document.body.dataset.view === "recovery");
  return shown(page);
}

async function disconnect(page) {
  await page.click("#more-button");
  await page.click("#disconnect");
  await page.waitForFunction(() => document.body.dataset.view === "setup");
}

async function signedInPage(browser, name) {
  const page = await browser.newPage();
  page.setDefaultTimeout(timeout);
  watchPage(page, seen);
  await page.goto(base);
  await page.waitForFunction(() => document.getElementById("status").textContent !== "Checking this browser…");
  await signIn(page, name, password);
  return page;
}

// "Stop the running application" on the admin's Applications page, as README says.
async function stopOnAdminPage(browser) {
  const admin = await browser.newPage();
  admin.setDefaultTimeout(timeout);
  // The web UI serves the host's own certificate.
  const cdp = await admin.createCDPSession();
  await cdp.send("Security.setIgnoreCertificateErrors", { ignore: true });
  await admin.authenticate({ username: adminUser, password: adminPassword });
  await admin.goto(adminUrl + "/apps");
  await admin.waitForSelector("#apps-list[data-loaded]");
  await admin.click("#close-app");
  await admin.waitForSelector("#apps-message[data-state]");
  const result = await admin.$eval("#apps-message", (element) => ({ state: element.dataset.state, text: element.textContent }));
  await admin.close();
  return result;
}

async function main() {
  const browser = await launchChromium({ spki, port, timeout, defaultViewport: { width: 1280, height: 720 } });
  try {
    const page = await signedInPage(browser, username);
    seen.steps.first = await start(page, "Sleeper");

    const other = await signedInPage(browser, secondUsername);
    seen.steps.otherClient = await start(other, "Desktop");
    await other.close();

    await disconnect(page);
    seen.steps.anotherApp = await start(page, "Desktop");
    await page.click("#back-button");
    seen.steps.resumed = await start(page, "Sleeper");
    await disconnect(page);

    seen.steps.stopped = await stopOnAdminPage(browser);
    seen.steps.prepFailed = await start(page, "Broken");
  } finally {
    await browser.close();
  }
}

report(main, seen);

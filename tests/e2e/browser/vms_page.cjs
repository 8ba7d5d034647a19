// The VMs page against libvirt's test driver: an ISO uploaded, a VM created
// with it, started in console mode, a snapshot taken, forced off and
// deleted with its disk, each seen on the page.
//   node vms_page.cjs BASE_URL USER PASSWORD ISO_FILE SCREENSHOT_DIRECTORY
"use strict";

const path = require("path");
const { goto, newPage, nextLine, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, isoFile, screenshots] = process.argv.slice(2);
const name = "pagevm";
const rowOf = `#vm-list tr[data-vm="${name}"]`;

async function clickIn(page, selector, text) {
  const buttons = await page.$$(`${selector} button`);
  for (const candidate of buttons) {
    if ((await candidate.evaluate((node) => node.textContent)) === text) {
      return candidate.click();
    }
  }
  throw new Error(`no button ${text} in ${selector}`);
}

function stateIs(page, state) {
  return page.waitForFunction((selector, state) => {
    const cell = document.querySelector(selector + " .vm-state");
    return cell && cell.textContent === state;
  }, {}, rowOf, state);
}

run(async (browser) => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 720 });
  await page.authenticate({ username: user, password });
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  await goto(page, base + "/vms");
  await page.waitForSelector("#vm-list[data-loaded]");

  const input = await page.$("#iso-file");
  await input.uploadFile(isoFile);
  await page.click('#iso-upload button[type="submit"]');
  const uploaded = await resultOf(page, "#iso-message");
  await page.waitForSelector(`#vm-iso option[value="${path.basename(isoFile)}"]`);
  report("uploaded", uploaded);

  await page.type("#vm-name", name);
  await page.type("#vm-disk", "0");
  await page.type("#vm-bridge", "default");
  await page.select("#vm-iso", path.basename(isoFile));
  await page.click('#vm-create button[type="submit"]');
  report("created", await resultOf(page, "#create-message"));
  await page.waitForSelector(rowOf);
  await stateIs(page, "stopped");

  await clickIn(page, rowOf, "Start (console)");
  await stateIs(page, "running");
  report("started", { message: await page.$eval("#vm-message", (element) => element.textContent) });

  await clickIn(page, rowOf, "Snapshots");
  await page.waitForSelector("#vm-snapshots:not([hidden])");
  await page.type("#snapshot-name", "before update");
  await page.click('#snapshot-form button[type="submit"]');
  await page.waitForSelector('#snapshot-list tr[data-snapshot="before update"]');
  report("snapshot", { rows: await page.$$eval("#snapshot-list tr", (rows) => rows.map((row) => row.dataset.snapshot)) });
  await page.screenshot({ path: path.join(screenshots, "vms.png"), fullPage: true });
  // The test reads the snapshot through the API before the VM goes.
  await nextLine();

  await clickIn(page, rowOf, "Force stop");
  await stateIs(page, "stopped");
  report("stopped", { message: await page.$eval("#vm-message", (element) => element.textContent) });

  await clickIn(page, rowOf, "Delete");
  await page.waitForFunction((selector) => !document.querySelector(selector), {}, rowOf);
  report("deleted", { message: await page.$eval("#vm-message", (element) => element.textContent), questions });
});

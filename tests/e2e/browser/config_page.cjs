// The configuration page as a user meets it: what the fields show for a
// file that names a few settings, a save of one changed field, a save with
// no change, a save into an emptied file, a number its field cannot read, a
// value the host could not start with, the manual certificate mode's fields
// and browser streaming without the certificate agreement.
//   node config_page.cjs BASE_URL USER PASSWORD NEW_HOST_NAME SCREENSHOT_DIRECTORY
// Waits for a line on stdin after each save, so that the test reads the file.
"use strict";

const path = require("path");
const { goto, newPage, nextLine, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, hostName, screenshots] = process.argv.slice(2);

async function openPage(page) {
  await goto(page, base + "/config");
  await page.waitForSelector("#config-form[data-loaded]");
}

function fieldState(page, name) {
  return page.$eval(`#config-form [name="${name}"]`, (field) => ({
    value: field.value,
    shown: field.tagName === "SELECT" ? field.selectedOptions[0].textContent : field.placeholder,
  }));
}

run(async (browser) => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 720 });
  await page.authenticate({ username: user, password });

  await openPage(page);
  const shown = {};
  for (const name of ["veltrane_name", "min_log_level", "origin_web_ui_allowed", "address_family", "auth_method", "port",
                      "vm_enabled"]) {
    shown[name] = await fieldState(page, name);
  }
  const unknown = await page.$eval("#config-unknown", (element) => (element.hidden ? "" : element.textContent));
  // Every offered setting by its group, with what it shows while the file leaves it unset.
  const offered = await page.$$eval("#config-form fieldset.group", (groups) => Object.fromEntries(groups.map((group) => [
    group.querySelector("legend").textContent,
    Object.fromEntries([...group.querySelectorAll("[name]")].map((field) => [field.name,
      field.tagName === "SELECT" ? field.options[0].textContent : field.placeholder])),
  ])));
  await page.screenshot({ path: path.join(screenshots, "config.png"), fullPage: true });
  report("shown", { fields: shown, unknown, offered });

  await page.click('#config-form [name="veltrane_name"]', { clickCount: 3 });
  await page.type('#config-form [name="veltrane_name"]', hostName);
  await page.click('#config-form button[type="submit"]');
  report("changed-saved", await resultOf(page, "#config-message"));
  await nextLine();

  await openPage(page);
  await page.click('#config-form button[type="submit"]');
  report("unchanged-saved", await resultOf(page, "#config-message"));
  await nextLine();

  // The test has emptied the file meanwhile.
  await openPage(page);
  await page.select('#config-form [name="locale"]', "de");
  await page.click('#config-form button[type="submit"]');
  report("empty-saved", await resultOf(page, "#config-message"));
  await nextLine();

  // Text the page cannot read as a number stays in view, and nothing is sent.
  await openPage(page);
  let posted = 0;
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === "/api/config") {
      ++posted;
    }
  });
  await page.type('#config-form [name="port"]', "abc");
  await page.click('#config-form button[type="submit"]');
  const unreadable = await resultOf(page, "#config-message");
  unreadable.value = await page.$eval('#config-form [name="port"]', (field) => field.value);
  unreadable.beside = await page.$eval("#setting-port-error", (element) => element.textContent);
  unreadable.posted = posted;
  await page.screenshot({ path: path.join(screenshots, "config-unreadable.png"), fullPage: true });
  report("unreadable", unreadable);

  await openPage(page);
  await page.type('#config-form [name="port"]', "80");
  await page.click('#config-form button[type="submit"]');
  const refused = await resultOf(page, "#config-message");
  refused.beside = await page.$eval("#setting-port-error", (element) => element.textContent);
  await page.screenshot({ path: path.join(screenshots, "config-refused.png"), fullPage: true });
  report("refused", refused);

  // The manual certificate mode shows its own fields; a refusal of a browser
  // setting stands beside that field.
  await openPage(page);
  const manualShown = () => page.$eval('[data-setting="browser_tls_cert"]', (row) => !row.hidden);
  const before = await manualShown();
  await page.select('#config-form [name="browser_tls_mode"]', "manual");
  const after = await manualShown();
  await page.type('#config-form [name="browser_port"]', "1000");
  await page.type('#config-form [name="browser_tls_cert"]', "/etc/ssl/stream.pem");
  await page.click('#config-form button[type="submit"]');
  const manual = await resultOf(page, "#config-message");
  manual.beside = await page.$eval("#setting-browser_port-error", (element) => element.textContent);
  await page.screenshot({ path: path.join(screenshots, "config-manual.png"), fullPage: true });
  report("manual", Object.assign(manual, { before, after }));

  await openPage(page);
  await page.select('#config-form [name="browser_enable"]', "enabled");
  await page.click('#config-form button[type="submit"]');
  const agreement = await resultOf(page, "#config-message");
  agreement.beside = await page.$eval("#setting-browser_https_agree_tos-error", (element) => element.textContent);
  agreement.group = await page.$eval("#setting-browser_https_agree_tos", (field) => field.closest("fieldset")
    .querySelector("legend").textContent);
  report("agreement", agreement);
});

// The applications page as a user meets it: a corrupt applications file,
// then covers, an edit of one field of an application with preparation
// and detached commands, stopping when nothing runs, and a deletion that
// is first called off.
//   node apps_page.cjs BASE_URL USER PASSWORD APP_NAME NEW_OUTPUT DELETED_APP SCREENSHOT_DIRECTORY
// Waits for a line on stdin once it has shown the corrupt file.
"use strict";

const path = require("path");
const { answerConfirmation, goto, newPage, nextLine, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, appName, output, deletedApp, screenshots] = process.argv.slice(2);

async function openPage(page) {
  await goto(page, base + "/apps");
  await page.waitForSelector("#apps-list[data-loaded]");
}

run(async (browser) => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 720 });
  await page.authenticate({ username: user, password });

  await openPage(page);
  const problem = await page.$eval("#apps-problem", (element) => (element.hidden ? "" : element.textContent));
  await page.screenshot({ path: path.join(screenshots, "apps-unreadable.png"), fullPage: true });
  report("unreadable", { problem });
  await nextLine();

  await openPage(page);
  await page.waitForFunction(() => [...document.querySelectorAll("#apps-list img.cover")].every((image) => image.complete));
  const covers = await page.$$eval("#apps-list tr", (rows) => rows.map((row) => {
    const image = row.querySelector("img.cover");
    return [row.dataset.name, image ? (image.naturalWidth > 0 ? "image" : "broken") : "placeholder"];
  }));
  await page.screenshot({ path: path.join(screenshots, "apps.png"), fullPage: true });
  const listProblem = await page.$eval("#apps-problem", (element) => (element.hidden ? "" : element.textContent));
  report("covers", { covers: Object.fromEntries(covers), problem: listProblem });

  await page.click(`#apps-list tr[data-name="${appName}"] button`);
  await page.waitForSelector("#app-editor:not([hidden])");
  await page.screenshot({ path: path.join(screenshots, "apps-editor.png"), fullPage: true });
  await page.type('#app-form [name="output"]', output);
  await page.click('#app-form button[type="submit"]');
  report("edited", await resultOf(page, "#apps-message"));

  await page.click("#close-app");
  report("closed", await resultOf(page, "#apps-message"));

  const remove = `#apps-list tr[data-name="${deletedApp}"] button.danger`;
  const question = await answerConfirmation(page, remove, false);
  const stillListed = (await page.$(remove)) !== null;
  await answerConfirmation(page, remove, true);
  report("deleted", Object.assign({ question, stillListed }, await resultOf(page, "#apps-message")));
});

// The home page's browser-streaming line as the host reports it, and its
// start-up line once start-up is complete, then again a few polls later.
//   node home_page.cjs BASE_URL USER PASSWORD SCREENSHOT_DIRECTORY
"use strict";

const path = require("path");
const { goto, newPage, report, run } = require("./browser_session.cjs");

const [base, user, password, screenshots] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 720 });
  await page.authenticate({ username: user, password });
  await goto(page, base + "/");
  await page.waitForSelector("#browser-state[data-state]");
  await page.screenshot({ path: path.join(screenshots, "home.png"), fullPage: true });
  report("browser", await page.$eval("#browser-state", (element) => ({
    state: element.dataset.state,
    text: element.textContent,
    message: element.querySelector("#browser-message") ? element.querySelector("#browser-message").textContent : null,
  })));

  const stageText = () => page.$eval("#startup-stage", (element) => element.textContent);
  await page.waitForFunction(() => document.getElementById("startup-stage").textContent.startsWith("complete"));
  const first = await stageText();
  // Two more polls, seconds apart, would have moved a counting number; each
  // poll asks for the browser status once it has written the stage.
  for (let poll = 0; poll < 2; ++poll) {
    await page.waitForRequest((request) => request.url().endsWith("/api/browser/status"));
  }
  report("startup", { first, later: await stageText() });
});

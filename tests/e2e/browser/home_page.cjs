// The home page's browser-streaming line as the host reports it.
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
});

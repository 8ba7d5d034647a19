// Every administration page at 1280x720: a screenshot each, and what would
// show a page unfinished: a page wider than the window, raw JSON or
// exception text in its visible text, an error on the page.
//   node every_page.cjs BASE_URL USER PASSWORD SCREENSHOT_DIRECTORY PATH...
"use strict";

const path = require("path");
const { goto, newPage, report, run } = require("./browser_session.cjs");

const [base, user, password, screenshots, ...paths] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 720 });
  await page.authenticate({ username: user, password });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  for (const where of paths) {
    errors.length = 0;
    await goto(page, base + where);
    // The pages fill themselves from the API once loaded.
    await page.waitForNetworkIdle({ idleTime: 500 });
    const seen = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      text: document.body.innerText,
    }));
    const name = where === "/" ? "home" : where.slice(1);
    await page.screenshot({ path: path.join(screenshots, `page-${name}.png`), fullPage: true });
    report("page", {
      path: where,
      width: seen.width,
      rawJson: /[{[]\s*"[^"]+"\s*:/.test(seen.text),
      exception: /json\.exception|Traceback|\bundefined\b|\[object Object\]|NaN/.test(seen.text),
      errors: errors.slice(),
    });
  }
});

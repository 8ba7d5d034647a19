// The voice companion's controls on the configuration page, on a host
// without the companion's program or a microphone source: each says what
// the host answered.
//   node voice_controls.cjs BASE_URL USER PASSWORD
"use strict";

const { goto, newPage, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.authenticate({ username: user, password });
  await goto(page, base + "/config");
  await page.waitForSelector("#config-form[data-loaded]");
  await page.click("#voice-open-ui");
  report("opened", await resultOf(page, "#voice-message"));
  await page.click("#voice-test-mic");
  const tested = await resultOf(page, "#voice-message");
  tested.level = await page.$eval("#voice-level-text", (element) => element.textContent);
  tested.button = await page.$eval("#voice-test-mic", (element) => element.textContent);
  report("tested", tested);
});

// The PIN page as its owner finds it once it has asked the host how
// clients pair: the text it shows and the fields it offers.
//   node pin_page.cjs BASE_URL USER PASSWORD
"use strict";

const { goto, newPage, report, run } = require("./browser_session.cjs");

const [base, user, password] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.authenticate({ username: user, password });
  await goto(page, base + "/pin");
  await page.waitForNetworkIdle({ idleTime: 500 });
  report("pin-page", await page.evaluate(() => ({
    text: document.querySelector("main").innerText,
    // Only what is rendered counts: a hidden form is not on offer.
    fields: [...document.querySelectorAll("main input, main button")]
      .filter((field) => field.offsetParent !== null)
      .map((field) => field.name || field.textContent),
  })));
});

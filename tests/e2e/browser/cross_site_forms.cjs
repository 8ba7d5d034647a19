// A page of another origin posts forms to the web UI while the browser holds
// the administrator's login; then the web UI's own page posts JSON.
//   node cross_site_forms.cjs WEB_BASE FOREIGN_BASE USER PASSWORD SNAPSHOT_PATH ATTACK...
// Each ATTACK is a page of FOREIGN_BASE holding one form; its submission is
// reported with the status the host answered.
"use strict";

const { goto, newPage, report, run } = require("./browser_session.cjs");

const [web, foreign, user, password, snapshotPath, ...attacks] = process.argv.slice(2);

run(async (browser) => {
  const page = await newPage(browser);
  await page.authenticate({ username: user, password });
  report("signed-in", { status: (await goto(page, web + "/")).status() });

  for (const attack of attacks) {
    await goto(page, foreign + "/" + attack);
    const [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    report("submitted", { attack, url: page.url(), status: answer.status() });
  }

  await goto(page, web + "/");
  const own = await page.evaluate(async (path) => {
    const reply = await fetch(path, { method: "POST", credentials: "same-origin",
                                      headers: { "Content-Type": "application/json" },
                                      body: JSON.stringify({ name: "from the page" }) });
    return { status: reply.status, body: await reply.json() };
  }, snapshotPath);
  report("own-page", own);
});

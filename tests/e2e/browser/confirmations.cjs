// Deleting an account and unpairing a client each ask once: called off
// first, the row stays; confirmed, it goes.
//   node confirmations.cjs BASE_URL USER PASSWORD ACCOUNT CLIENT_UUID
"use strict";

const { answerConfirmation, goto, newPage, report, resultOf, run } = require("./browser_session.cjs");

const [base, user, password, account, clientUuid] = process.argv.slice(2);

async function removeTwice(page, url, list, button) {
  await goto(page, base + url);
  await page.waitForSelector(list + "[data-loaded]");
  const question = await answerConfirmation(page, button, false);
  const stillListed = (await page.$(button)) !== null;
  await answerConfirmation(page, button, true);
  return { question, stillListed };
}

run(async (browser) => {
  const page = await newPage(browser);
  await page.authenticate({ username: user, password });
  const deleted = await removeTwice(page, "/users", "#users-list", `#users-list tr[data-name="${account}"] button.danger`);
  report("account-deleted", Object.assign(deleted, await resultOf(page, "#users-message")));
  const unpaired = await removeTwice(page, "/clients", "#clients-list", `#clients-list tr[data-uuid="${clientUuid}"] button.danger`);
  report("client-unpaired", Object.assign(unpaired, await resultOf(page, "#clients-message")));
});

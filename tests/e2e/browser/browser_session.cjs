// Headless Chromium for the web UI tests: launched with the options every
// test uses, a page helper for forms, and a line protocol with the Python
// test that drives it (JSON lines out on stdout, plain lines in on stdin).
"use strict";

const puppeteer = require("puppeteer-core");
const readline = require("readline");

// Generous: Chromium and the sanitizer-built host share a machine busy with
// the whole suite. A fault still shows as the wait running out.
const pageTimeout = 120000;

// `reachable`: further addresses of the test's own network namespace that
// the browser may open.
async function launch(reachable = []) {
  const excluded = ["127.0.0.1", "localhost", ...reachable].map((host) => "EXCLUDE " + host).join(", ");
  const args = [
    "--host-resolver-rules=MAP * ~NOTFOUND , " + excluded,
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
  ];
  if (process.getuid && process.getuid() === 0) {
    args.push("--no-sandbox");
  }
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, acceptInsecureCerts: true, args,
                            timeout: pageTimeout });
}

const input = readline.createInterface({ input: process.stdin });
const lines = [];
const waiting = [];
input.on("line", (line) => (waiting.length ? waiting.shift()(line) : lines.push(line)));

function nextLine() {
  return lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve));
}

function report(step, details) {
  process.stdout.write(JSON.stringify(Object.assign({ step }, details || {})) + "\n");
}

async function newPage(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(pageTimeout);
  page.setDefaultNavigationTimeout(pageTimeout);
  return page;
}

// Other tests on the machine add and remove network devices (the root ends
// of their namespaces' links); Chromium then fails the navigation under way
// with ERR_NETWORK_CHANGED, as it would on a laptop changing networks, and
// the page is simply asked for again.
async function goto(page, url) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await page.goto(url);
    } catch (error) {
      if (attempt >= 5 || !String(error).includes("net::ERR_NETWORK_CHANGED")) {
        throw error;
      }
    }
  }
}

// Types the values into the fields of the form by their names, then submits.
async function fillAndSubmit(page, formSelector, values) {
  for (const [name, value] of Object.entries(values)) {
    const field = await page.$(`${formSelector} [name="${name}"]`);
    if (!field) {
      throw new Error(`no field named ${name} in ${formSelector}`);
    }
    await field.click({ clickCount: 3 });
    await page.evaluate((element) => (element.value = ""), field);
    await field.type(String(value));
  }
  await page.click(`${formSelector} button[type="submit"]`);
}

// The page's result message once it says something: {state, text}.
async function resultOf(page, selector, timeout = pageTimeout) {
  await page.waitForSelector(`${selector}[data-state]`, { timeout });
  const result = await page.$eval(selector, (element) => ({ state: element.dataset.state, text: element.textContent }));
  await page.$eval(selector, (element) => delete element.dataset.state);
  return result;
}

// Clicks the element and answers the confirmation it asks for (accept or
// call off); the question's text comes back.
async function answerConfirmation(page, selector, accept) {
  const asked = new Promise((resolve) => page.once("dialog", async (dialog) => {
    const text = dialog.message();
    await (accept ? dialog.accept() : dialog.dismiss());
    resolve(text);
  }));
  await page.click(selector);
  return asked;
}

async function run(steps, reachable = []) {
  const browser = await launch(reachable);
  try {
    await steps(browser);
    report("done");
  } catch (error) {
    report("failed", { error: String(error && error.stack ? error.stack : error) });
    process.exitCode = 1;
  } finally {
    await browser.close();
    input.close();
  }
}

module.exports = { answerConfirmation, fillAndSubmit, goto, newPage, nextLine, report, resultOf, run };

// Headless Chromium as a user runs it, trusting the gateway's certificate
// only through the CA in the NSS database under $HOME, with the switches a
// user gives it: load the web client, sign in, start the recommended preset
// and read the picture back from a screenshot of the canvas, or what the
// recovery screen says when the stream does not start. Prints one JSON
// object of what it saw.
//   node trusted_stream_session.cjs BASE_URL USERNAME PASSWORD [SWITCH...]
"use strict";

const { launchChromium, meanColour, report, signIn, watchPage } = require("./chromium_page.cjs");

const [base, username, password, ...switches] = process.argv.slice(2);
const timeout = 120000;
const seen = { console: [], steps: {} };

async function main() {
  const browser = await launchChromium({ extra: switches, timeout, defaultViewport: { width: 1600, height: 1100 } });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(timeout);
    watchPage(page, seen, { logFailedRequests: true });
    const loaded = await page.goto(base);
    seen.steps.loaded = { status: loaded.status(), security: loaded.securityDetails() && loaded.securityDetails().issuer() };
    await page.waitForFunction(() => document.getElementById("status").textContent === "Browser ready");
    await signIn(page, username, password);
    await page.click("#start-button");
    try {
      await page.waitForFunction(() => document.getElementById("status").textContent === "Streaming · WebTransport" ||
                                       document.body.dataset.view === "recovery");
    } finally {
      seen.steps.started = await page.evaluate(() => ({
        status: document.getElementById("status").textContent,
        view: document.body.dataset.view,
        recovery: document.getElementById("recovery-details").textContent,
        explanation: document.getElementById("recovery-explanation").textContent,
        context: document.getElementById("recovery-context").textContent,
      }));
    }
    if (seen.steps.started.status !== "Streaming · WebTransport") {
      return;
    }
    // Until the first decoded picture is drawn the canvas stays dark.
    const canvas = await page.$("#stream-canvas");
    const deadline = Date.now() + 60000;
    do {
      seen.steps.picture = await meanColour(browser, await canvas.screenshot({ encoding: "base64" }));
    } while (Math.max(...seen.steps.picture.colour) < 40 && Date.now() < deadline);
  } finally {
    await browser.close();
  }
}

report(main, seen);

// Headless Chromium on the gateway's web client: a wrong password, a
// sign-in, remembered settings across a reload, then a stream with the
// remembered settings from a host that offers no clipboard. Prints one JSON
// object of what it saw; the Python test judges it.
//   node sign_in_session.cjs BASE_URL PORT SPKI USERNAME PASSWORD
"use strict";

const { chord, keepWorkerReports, launchChromium, report, signIn, signInOnce, watchPage } = require("./chromium_page.cjs");

const [base, port, spki, username, password] = process.argv.slice(2);
const timeout = 120000;
const seen = { console: [], violations: [], tokens: [], steps: {} };

async function settled(page) {
  await page.waitForFunction(() => document.getElementById("status").textContent !== "Checking this browser…");
}

async function main() {
  const browser = await launchChromium({ spki, port, timeout });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(timeout);
    watchPage(page, seen, { logApiStatus: true, logFailedRequests: true });
    // A test-side probe: every Content-Security-Policy violation of the page.
    await page.evaluateOnNewDocument(() => {
      document.addEventListener("securitypolicyviolation", (event) =>
        console.log(`csp-violation ${event.violatedDirective} ${event.blockedURI}`));
    });
    await page.evaluateOnNewDocument(keepWorkerReports);
    await page.goto(base);
    await settled(page);
    seen.steps.loaded = await page.evaluate(() => ({ status: document.getElementById("status").textContent,
                                                     title: document.title,
                                                     preferences: document.getElementById("preferences-status").textContent }));
    seen.steps.wrong = await signInOnce(page, username, password + "-wrong");
    // The host spaces sign-ins per account; a refusal for that is retried.
    let signedIn = null;
    for (let attempt = 0; attempt < 20; ++attempt) {
      signedIn = await signInOnce(page, username, password);
      if (signedIn.view === "setup") {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    seen.steps.signedIn = Object.assign(signedIn, await page.evaluate(() => ({
      title: document.title,
      apps: Array.from(document.getElementById("app").options, (option) => option.textContent),
      message: document.getElementById("setup-message").textContent,
      startDisabled: document.getElementById("start-button").disabled,
      transfersShown: !document.getElementById("file-transfers").hidden,
      protocols: Array.from(new Set(performance.getEntriesByType("navigation").concat(
        performance.getEntriesByType("resource")).map((entry) => entry.nextHopProtocol))),
      requests: performance.getEntriesByType("resource").length + 1,
    })));
    await page.click("#remember-settings");
    await page.click("#preset-custom");
    await page.select("#resolution", "1280x720");
    await page.select("#fps", "30");
    await page.select("#decoder", "prefer-software");
    await page.select("#video-codec", "0");
    await page.click("#adaptive-bitrate");
    seen.steps.saved = await page.evaluate(() => ({
      message: document.getElementById("preferences-status").textContent,
      stored: localStorage.getItem("quillmere.browser.stream-preferences.v1"),
      keys: Object.keys(localStorage),
    }));
    await page.reload();
    await settled(page);
    seen.steps.reloaded = await page.evaluate(() => ({
      view: document.body.dataset.view,
      message: document.getElementById("preferences-status").textContent,
      values: ["resolution", "fps", "decoder", "video-codec"].map((id) => document.getElementById(id).value),
      adaptive: document.getElementById("adaptive-bitrate").checked,
      remember: document.getElementById("remember-settings").checked,
      custom: document.getElementById("preset-custom").checked,
      storage: Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)]),
      sessionStorage: Object.keys(sessionStorage).length,
    }));

    // Streaming without a clipboard session: the paste controls stay off
    // once the worker has said so, while the rest of the player works.
    await signIn(page, username, password);
    await page.click("#start-button");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Streaming · WebTransport" ||
                                     document.body.dataset.view === "recovery");
    await page.waitForFunction(() => window.workerReports.some((report) => report.type === "clipboard-ready") ||
                                     document.body.dataset.view === "recovery");
    // Nor does the paste shortcut start anything (it would show its
    // status before the key's handler returns).
    await page.focus("#stream-canvas");
    await chord(page, "KeyV");
    seen.steps.streamed = await page.evaluate(() => ({
      clipboardStatus: document.getElementById("clipboard-status").textContent,
      status: document.getElementById("status").textContent,
      reports: window.workerReports,
      storage: JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]),
      disabled: Object.fromEntries(["paste", "fullscreen-paste", "clipboard-send", "capture"].map(
        (id) => [id, document.getElementById(id).disabled])),
    }));
  } finally {
    await browser.close();
  }
}

report(main, seen);

// What every Chromium run of the web client shares: the browser, and the
// page's console, errors and sign-in tokens collected into `seen`.
"use strict";

const puppeteer = require("puppeteer-core");

// With `spki`, the gateway's certificate accepted by its key and the origin
// forced onto HTTP/3. Without it, the browser as a user runs it, with the
// switches in `extra`: it trusts only the CAs of the NSS database under
// $HOME and finds the gateway's HTTP/3 listener by itself.
function launchChromium({ spki, port, timeout, defaultViewport, extra = [] }) {
  const args = [
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost",
    "--disable-background-networking", "--disable-component-update", "--no-first-run", ...extra,
  ];
  if (spki) {
    args.push(`--ignore-certificate-errors-spki-list=${spki}`,
              // Every request over the gateway's HTTP/3 listener, as a browser
              // that learned of it would send them.
              `--origin-to-force-quic-on=127.0.0.1:${port}`);
  }
  if (process.getuid && process.getuid() === 0) {
    args.push("--no-sandbox");
  }
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args, timeout, defaultViewport });
}

// Console lines and page errors into seen.console; with seen.tokens, every
// token a "/api" reply carries (the tests check none shows anywhere else).
function watchPage(page, seen, { logApiStatus = false, logFailedRequests = false } = {}) {
  page.on("console", (message) => seen.console.push(message.text()));
  page.on("pageerror", (error) => seen.console.push("pageerror: " + error.message));
  if (logFailedRequests) {
    page.on("requestfailed", (request) => seen.console.push(`request failed ${request.url()} ${request.failure().errorText}`));
  }
  if (!seen.tokens) {
    return;
  }
  page.on("response", async (response) => {
    if (response.url().endsWith("/api")) {
      if (logApiStatus) {
        seen.console.push(`api ${response.status()}`);
      }
      try {
        const reply = await response.json();
        if (reply && typeof reply.token === "string") {
          seen.tokens.push(reply.token);
        }
      } catch {
        // not JSON
      }
    }
  });
}

// A probe for evaluateOnNewDocument: what the stream worker tells the page
// of the stream's clipboard, in window.workerReports.
function keepWorkerReports() {
  window.workerReports = [];
  const PageWorker = window.Worker;
  window.Worker = class extends PageWorker {
    constructor(...rest) {
      super(...rest);
      this.addEventListener("message", (event) => {
        const message = event.data || {};
        if (message.type === "ready") {
          window.workerReports.push({ type: "ready", clipboardProtocol: message.clipboardProtocol,
                                      clipboardSession: typeof message.clipboardSession,
                                      clipboardKey: "clipboardKey" in message });
        } else if (message.type === "clipboard-ready") {
          window.workerReports.push({ type: "clipboard-ready", supported: message.supported });
        }
      });
    }
  };
}

// Ctrl+Alt+Shift with a key: the page's shortcuts.
async function chord(page, code) {
  for (const key of ["ControlLeft", "AltLeft", "ShiftLeft"]) {
    await page.keyboard.down(key);
  }
  await page.keyboard.press(code);
  for (const key of ["ShiftLeft", "AltLeft", "ControlLeft"]) {
    await page.keyboard.up(key);
  }
}

// One sign-in through the page's form: where the page went, and its texts.
async function signInOnce(page, username, password) {
  await page.$eval("#password", (field) => { field.value = ""; });
  await page.$eval("#username", (field) => { field.value = ""; });
  await page.$eval("#login-error", (field) => { field.textContent = ""; });
  await page.type("#username", username);
  await page.type("#password", password);
  await page.click("#login-button");
  await page.waitForFunction(() => document.body.dataset.view === "setup" ||
                                   document.getElementById("login-error").textContent !== "");
  return page.evaluate(() => ({ view: document.body.dataset.view, error: document.getElementById("login-error").textContent,
                                status: document.getElementById("status").textContent }));
}

// Signed in to "setup": the host spaces sign-ins per account, so a refusal
// for that is retried.
async function signIn(page, username, password) {
  for (let attempt = 0; attempt < 20; ++attempt) {
    if ((await signInOnce(page, username, password)).view === "setup") {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  throw new Error("could not sign in");
}

// The mean colour of the canvas's lower half, below the player's toolbar,
// decoded by the browser itself on a blank page (the client's policy admits
// no data: images).
async function meanColour(browser, png) {
  const blank = await browser.newPage();
  try {
    return await blank.evaluate(async (data) => {
      const image = new Image();
      image.src = "data:image/png;base64," + data;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(Math.floor(image.width * 0.1), Math.floor(image.height * 0.55),
                                          Math.floor(image.width * 0.8), Math.floor(image.height * 0.4)).data;
      const sums = [0, 0, 0];
      for (let index = 0; index < pixels.length; index += 4) {
        sums[0] += pixels[index];
        sums[1] += pixels[index + 1];
        sums[2] += pixels[index + 2];
      }
      const count = pixels.length / 4;
      return { size: [image.width, image.height], colour: sums.map((sum) => Math.round(sum / count)) };
    }, png);
  } finally {
    await blank.close();
  }
}

// Runs a session's main and prints what it saw as one JSON line, with the
// failure when it threw.
function report(main, seen) {
  main().then(() => process.stdout.write(JSON.stringify(seen) + "\n"), (error) => {
    seen.failure = String(error && error.stack || error);
    process.stdout.write(JSON.stringify(seen) + "\n");
    process.exitCode = 1;
  });
}

module.exports = { chord, keepWorkerReports, launchChromium, meanColour, report, signIn, signInOnce, watchPage };

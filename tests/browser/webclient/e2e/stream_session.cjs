// Headless Chromium streaming the host's desktop through the web client:
// sign in, start the recommended preset, read the picture back from a
// screenshot of the canvas and the host's tone from the samples handed to
// the audio worklet, click on the canvas and press a key, resize the
// player, go fullscreen and leave it, paste text into the host by hand
// and from the clipboard, let the window lose focus with a gamepad button
// held, then leave with the disconnect shortcut. At each checkpoint it
// prints {"checkpoint": NAME} and waits for a line on its standard input
// while the Python test reads the host's recorded devices and clipboard;
// at the end it prints one JSON object of what it saw.
//   node stream_session.cjs BASE_URL PORT SPKI USERNAME PASSWORD PASTE_TEXT MANUAL_TEXT
"use strict";

const readline = require("node:readline");
const { chord, keepWorkerReports, launchChromium, meanColour, report, signIn, watchPage } = require("./chromium_page.cjs");

const [base, port, spki, username, password, pasteText, manualText] = process.argv.slice(2);
const timeout = 120000;
const seen = { console: [], tokens: [], steps: {} };

// The Python side looks at the host, then answers with a line.
const answers = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function checkpoint(name) {
  process.stdout.write(JSON.stringify({ checkpoint: name }) + "\n");
  await answers.next();
}

const status = (page) => page.evaluate(() => ({
  status: document.getElementById("status").textContent,
  view: document.body.dataset.view,
  progress: document.getElementById("progress-text").textContent,
  recovery: document.getElementById("recovery-details").textContent,
}));

async function main() {
  const browser = await launchChromium({ spki, port, timeout, defaultViewport: { width: 1600, height: 1100 } });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(timeout);
    watchPage(page, seen);
    await page.evaluateOnNewDocument(() => {
      document.addEventListener("securitypolicyviolation", (event) =>
        console.log(`csp-violation ${event.violatedDirective} ${event.blockedURI}`));
      // A test-side probe: the newest second of left-channel samples the
      // page hands to its audio worklet.
      const kept = [];
      window.workletSamples = kept;
      const send = MessagePort.prototype.postMessage;
      MessagePort.prototype.postMessage = function (message, ...rest) {
        if (message && message.left instanceof Float32Array) {
          kept.push(...message.left);
          kept.splice(0, Math.max(0, kept.length - 48000));
        }
        return send.call(this, message, ...rest);
      };
      // How often the page asked for pointer lock and fullscreen.
      window.modeRequests = { pointerLock: 0, fullscreen: 0 };
      for (const [method, kind] of [["requestPointerLock", "pointerLock"], ["requestFullscreen", "fullscreen"]]) {
        const ask = Element.prototype[method];
        Element.prototype[method] = function (...rest) {
          ++window.modeRequests[kind];
          return ask.apply(this, rest);
        };
      }
      // A standard gamepad, there while window.testPad holds its pressed
      // button indexes (headless Chromium has none of its own).
      window.testPad = null;
      navigator.getGamepads = () => {
        if (!window.testPad) {
          return [];
        }
        const buttons = Array.from({ length: 17 }, (_, index) => {
          const pressed = window.testPad.includes(index);
          return { pressed, touched: pressed, value: pressed ? 1 : 0 };
        });
        return [{ index: 0, id: "Test pad (STANDARD GAMEPAD)", mapping: "standard", connected: true,
                  timestamp: performance.now(), buttons, axes: [0, 0, 0, 0], vibrationActuator: null }];
      };
    });
    await page.evaluateOnNewDocument(keepWorkerReports);
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Browser ready");
    await signIn(page, username, password);

    seen.steps.preset = await page.evaluate(() => document.getElementById("preset-recommended").checked);
    await page.click("#start-button");
    try {
      await page.waitForFunction(() => document.getElementById("status").textContent === "Streaming · WebTransport" ||
                                       document.body.dataset.view === "recovery");
    } finally {
      seen.steps.started = await status(page);
    }
    if (seen.steps.started.status !== "Streaming · WebTransport") {
      return;
    }

    // The statistics are written only while their panel is open.
    await page.click("#stats-details > summary");
    await page.waitForFunction(() => document.getElementById("stat-codec").textContent !== "—");
    seen.steps.stats = await page.evaluate(() => ({
      codec: document.getElementById("stat-codec").textContent,
      format: document.getElementById("stat-format").textContent,
      decoder: document.getElementById("decoder-codec").textContent,
      mode: document.getElementById("stat-mode").textContent,
    }));

    // The host's tone: its level and, from the median spacing of rising zero
    // crossings (a filled gap only adds one odd spacing), its pitch.
    const tone = () => page.evaluate(() => {
      const samples = window.workletSamples.slice(-24000);
      let energy = 0;
      const rising = [];
      for (let index = 0; index < samples.length; ++index) {
        energy += samples[index] * samples[index];
        if (index > 0 && samples[index - 1] < 0 && samples[index] >= 0) {
          rising.push(index);
        }
      }
      const spacings = rising.slice(1).map((at, index) => at - rising[index]).sort((a, b) => a - b);
      const median = spacings.length ? spacings[Math.floor(spacings.length / 2)] : 0;
      return { samples: samples.length, rms: Math.sqrt(energy / Math.max(1, samples.length)),
               frequency: median ? 48000 / median : 0 };
    });
    const deadline = Date.now() + 60000;
    do {
      seen.steps.tone = await tone();
      if (seen.steps.tone.samples >= 24000 && seen.steps.tone.rms > 0.1) {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    } while (Date.now() < deadline);

    const canvas = await page.$("#stream-canvas");
    seen.steps.picture = await meanColour(browser, await canvas.screenshot({ encoding: "base64" }));

    // A click a quarter in and three quarters down the picture, which also
    // gives the canvas the keyboard again, then a key.
    const box = await canvas.boundingBox();
    seen.steps.box = box;
    seen.steps.clickAt = [0.25, 0.75];
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
    seen.steps.focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    await page.keyboard.press("KeyA");
    seen.steps.afterInput = await status(page);

    // A lower window refits the default width and a taller one gives it
    // back, while no width has been chosen.
    const stageWidth = () => page.evaluate(() => document.getElementById("player-stage").getBoundingClientRect().width);
    const refit = [await stageWidth()];
    for (const height of [700, 1100]) {
      await page.setViewport({ width: 1600, height });
      try {
        await page.waitForFunction((before) => document.getElementById("player-stage").getBoundingClientRect().width !== before,
                                   { timeout: 15000 }, refit[refit.length - 1]);
      } catch {
        // not refitted: the widths below say so
      }
      refit.push(await stageWidth());
    }
    seen.steps.refit = refit;

    // Smaller and Larger from the toolbar, which shows while the pointer is
    // on the player; the second Larger meets the container's width.
    // Each width with the container's, which a scroll bar may narrow.
    const width = () => page.evaluate(() => [document.getElementById("player-stage").getBoundingClientRect().width,
                                             document.getElementById("player-container").clientWidth]);
    const widths = [await width()];
    for (const button of ["#player-smaller", "#player-larger", "#player-larger"]) {
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForSelector("#player-toolbar", { visible: true });
      await page.click(button);
      widths.push(await width());
    }
    seen.steps.sizes = widths;

    // Fullscreen from the toolbar takes the pointer lock in the same click;
    // the page's own shortcut leaves both, and nothing asks for them again
    // for the rest of the run.
    const modes = () => page.evaluate(() => ({
      fullscreen: document.fullscreenElement && document.fullscreenElement.id,
      locked: document.pointerLockElement && document.pointerLockElement.id,
      capture: document.getElementById("capture").textContent,
      hint: document.getElementById("fullscreen-hint").textContent,
      requests: Object.assign({}, window.modeRequests),
    }));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForSelector("#player-toolbar", { visible: true });
    seen.steps.windowed = await modes();
    await page.click("#fullscreen");
    await page.waitForFunction(() => document.fullscreenElement && document.pointerLockElement &&
      document.getElementById("fullscreen-hint").textContent.startsWith("Mouse captured"));
    seen.steps.fullscreen = await modes();
    await chord(page, "KeyF");
    await page.waitForFunction(() => !document.fullscreenElement && !document.pointerLockElement);
    seen.steps.leftFullscreen = await modes();

    // The manual path: the browser refuses the clipboard, "Paste text" opens
    // the text field instead, and "Use this text" sends what was typed there.
    const origin = new URL(base).origin;
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setPermission", { origin, permission: { name: "clipboard-read" }, setting: "denied" });
    const pasteEnded = () => page.waitForFunction(() => !["", "Reading clipboard…", "Pasting text into Host…"].includes(
      document.getElementById("clipboard-status").textContent));
    const clipboardStatus = () => page.evaluate(() => ({
      text: document.getElementById("clipboard-status").textContent,
      tone: document.getElementById("clipboard-status").dataset.tone,
      fallbackOpen: document.getElementById("clipboard-fallback").open,
      focused: document.activeElement && document.activeElement.id,
    }));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForSelector("#player-toolbar", { visible: true });
    await page.waitForFunction(() => !document.getElementById("paste").disabled);
    await page.click("#paste");
    await pasteEnded();
    seen.steps.refused = await clipboardStatus();
    await page.keyboard.sendCharacter(manualText);
    await page.click("#clipboard-send");
    await pasteEnded();
    seen.steps.manual = await clipboardStatus();
    await checkpoint("manual-paste");

    // "Paste text" with the browser's clipboard holding non-ASCII text.
    await browser.defaultBrowserContext().overridePermissions(origin, ["clipboard-read", "clipboard-sanitized-write"]);
    await page.evaluate((text) => navigator.clipboard.writeText(text), pasteText);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForSelector("#player-toolbar", { visible: true });
    await page.waitForFunction(() => !document.getElementById("paste").disabled);
    await page.click("#paste");
    await pasteEnded();
    seen.steps.pasted = await page.$eval("#clipboard-status", (element) => element.textContent);
    await checkpoint("paste");

    // A gamepad button held while the window loses its focus. The document
    // keeps the focus, so the page goes on reporting the button held: only
    // the "reset" the blur sends can release it on the host.
    await page.evaluate(() => { window.testPad = [0]; });
    await checkpoint("pad-held");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await checkpoint("blurred");
    await page.evaluate(() => { window.testPad = null; });

    seen.steps.reports = await page.evaluate(() => window.workerReports);
    seen.steps.finalModes = await modes();

    await chord(page, "KeyQ");
    await page.waitForFunction(() => document.body.dataset.view === "setup");
    seen.steps.disconnected = await status(page);
    // The reservation was given back: the account may start again at once.
    const token = seen.tokens[seen.tokens.length - 1];
    seen.steps.restart = await page.evaluate(async (secret) => {
      const app = Number(document.getElementById("app").value);
      for (let attempt = 0; attempt < 50; ++attempt) {
        const reply = await (await fetch("/api", { method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op: "start", token: secret, app, width: 1280, height: 720, fps: 30, bitrate: 6000 }) })).json();
        if (reply.ok) {
          await fetch("/api", { method: "POST", headers: { "Content-Type": "application/json" },
                                body: JSON.stringify({ op: "cancel", token: secret, ticket: reply.ticket }) });
          return { ok: true, attempts: attempt + 1 };
        }
        if (reply.code !== 409) {
          return reply;
        }
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      return { ok: false, code: 409 };
    }, token);
  } finally {
    await browser.close();
  }
}

report(main, seen);

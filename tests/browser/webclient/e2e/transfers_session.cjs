// Headless Chromium moving files through the web client's transfer panel:
// a 5 MiB upload paused and resumed, and an in-memory download (the save
// picker is removed before load, so the page keeps the bytes itself).
// Prints one JSON object of what it saw.
//   node transfers_session.cjs BASE_URL PORT SPKI USERNAME PASSWORD UPLOAD_FILE DOWNLOAD_NAME SAVE_DIRECTORY
"use strict";

const { launchChromium, report, signIn, watchPage } = require("./chromium_page.cjs");

const [base, port, spki, username, password, uploadFile, downloadName, saveDirectory] = process.argv.slice(2);
const timeout = 180000;
const seen = { console: [], chunks: [], steps: {} };

const job = (page) => page.evaluate(() => {
  const item = document.querySelector("#file-jobs li");
  if (!item) {
    return null;
  }
  const progress = item.querySelector("progress");
  return { state: item.dataset.state, message: item.querySelector(".file-job-message").textContent,
           value: progress.value, max: progress.max };
});

async function waitForJob(page, states) {
  try {
    await page.waitForFunction((wanted) => {
      const item = document.querySelector("#file-jobs li");
      return item && wanted.includes(item.dataset.state);
    }, {}, states);
  } catch (error) {
    seen.steps.stuck = await job(page);
    throw error;
  }
  return job(page);
}

async function clickJobAction(page, label) {
  await page.evaluate((text) => {
    const button = Array.from(document.querySelectorAll("#file-jobs li button")).find((b) => b.textContent === text);
    button.click();
  }, label);
}

async function main() {
  const browser = await launchChromium({ spki, port, timeout });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(timeout);
    watchPage(page, seen);
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/files" && url.searchParams.get("action") === "chunk") {
        seen.chunks.push(Number(url.searchParams.get("offset") || 0));
      }
    });
    // A test-side probe: without a save picker the page downloads into memory.
    await page.evaluateOnNewDocument(() => { delete window.showSaveFilePicker; });
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Browser ready");
    await signIn(page, username, password);
    await page.click("#file-panel > summary");
    await page.waitForFunction(() => !document.getElementById("upload-files").disabled);
    seen.steps.capabilities = await page.$eval("#file-capabilities", (element) => element.textContent);

    const input = await page.$("#upload-files");
    await input.uploadFile(uploadFile);
    await page.click("#upload-selected");
    // Pause once the host holds part of the file, then resume.
    await page.waitForFunction(() => {
      const item = document.querySelector("#file-jobs li");
      return item && (item.dataset.state === "complete" || Number(item.querySelector("progress").value) > 0);
    });
    await clickJobAction(page, "Pause");
    seen.steps.paused = await waitForJob(page, ["paused", "complete"]);
    seen.steps.chunksBeforeResume = seen.chunks.length;
    if (seen.steps.paused.state === "paused") {
      await clickJobAction(page, "Resume");
    }
    seen.steps.uploaded = await waitForJob(page, ["complete"]);
    await page.click("#file-clear");

    await page.click("#browse-host");
    await page.waitForFunction(() => document.querySelectorAll("#host-files li").length > 0);
    seen.steps.listing = await page.$$eval("#host-files li", (rows) => rows.map((row) => row.textContent));
    await page.evaluate((name) => {
      const row = Array.from(document.querySelectorAll("#host-files li")).find((r) => r.firstChild.textContent === name);
      row.querySelector("button").click();
    }, downloadName);
    seen.steps.downloaded = await waitForJob(page, ["ready", "paused"]);
    // "Save file" hands the kept bytes to the browser's own download.
    const cdp = await browser.target().createCDPSession();
    // The browser writes the file after the page is done with it: closing
    // before then would leave nothing behind.
    const written = new Promise((resolve) => cdp.on("Browser.downloadProgress", (event) => {
      if (event.state !== "inProgress") {
        resolve(event.state);
      }
    }));
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: saveDirectory, eventsEnabled: true });
    seen.steps.link = await page.$eval("#file-jobs li a", (link) => ({ name: link.download, text: link.textContent }));
    await page.click("#file-jobs li a");
    seen.steps.saved = await waitForJob(page, ["complete"]);
    seen.steps.written = await written;
  } finally {
    await browser.close();
  }
}

report(main, seen);

// Headless Chromium loads the web client from the gateway in a window of
// each given size and, for each of its views, reports how wide the page is
// and every element that reaches past the window's right edge.
//   node layout_probe.cjs JOB_JSON   (port, spki, userData, sizes [[w, h]], screenshots)
"use strict";

const path = require("path");
const { launchForGateway, pageTimeout } = require("./gateway_chromium.cjs");

const job = JSON.parse(process.argv[2]);

(async () => {
  const browser = await launchForGateway(job);
  const results = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(pageTimeout);
    for (const [width, height] of job.sizes) {
      await page.setViewport({ width, height });
      await page.goto(`https://127.0.0.1:${job.port}/`, { timeout: pageTimeout });
      await page.waitForFunction(() => document.getElementById("status").textContent !== "");
      // Each view of the page as the page shows it: its section alone.
      for (const view of ["login", "setup", "player", "recovery"]) {
        const measured = await page.evaluate((view) => {
          document.body.dataset.view = view;
          for (const section of document.querySelectorAll("section.view")) {
            section.hidden = section.dataset.viewName !== view;
          }
          const limit = document.documentElement.clientWidth;
          const past = [];
          for (const element of document.querySelectorAll("body *")) {
            const box = element.getBoundingClientRect();
            if (box.width > 0 && box.right > limit + 0.5) {
              past.push(`${element.tagName.toLowerCase()}${element.id ? "#" + element.id : ""} right=${Math.round(box.right)}`);
            }
          }
          return { scrollWidth: document.documentElement.scrollWidth, clientWidth: limit, past: past.slice(0, 20) };
        }, view);
        if (job.screenshots) {
          await page.screenshot({ path: path.join(job.screenshots, `web-client-${view}-${width}x${height}.png`) });
        }
        results.push(Object.assign({ size: [width, height], view }, measured));
      }
    }
  } catch (error) {
    results.push({ error: String(error && error.stack ? error.stack : error) });
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(results) + "\n");
})();

// Headless Chromium for the probes of the gateway's own origin: its
// certificate trusted by key, the origin forced onto HTTP/3.
"use strict";

const puppeteer = require("puppeteer-core");

const pageTimeout = 120000;

// job: port, spki, userData, and optionally netLog.
function launchForGateway(job) {
  const args = [
    "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost",
    `--origin-to-force-quic-on=127.0.0.1:${job.port}`, `--ignore-certificate-errors-spki-list=${job.spki}`,
    `--user-data-dir=${job.userData}`,
  ];
  if (job.netLog) args.push(`--log-net-log=${job.netLog}`);
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args, timeout: pageTimeout });
}

module.exports = { launchForGateway, pageTimeout };

// Headless Chromium as the browser of a stream session: a page of the
// gateway's own origin opens "/wt" over WebTransport, reads the control and
// recovery streams and the datagrams, sends what its scenario says, and the
// results go back to the Python test as one JSON line on stdout.
//   node stream_probe.cjs JOB_JSON
"use strict";

const { launchForGateway, pageTimeout } = require("./gateway_chromium.cjs");

const job = JSON.parse(process.argv[2]);

// Runs inside the page.
async function runSession(session) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const now = () => performance.now();
  const result = { control: [], video: [], datagrams: [], events: [] };
  const event = (name) => result.events.push({ name, at: now() });
  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (predicate, ms) => {
    const end = now() + ms;
    while (now() < end) {
      if (predicate()) return true;
      await delay(10);
    }
    return predicate();
  };
  // The promise's value, or undefined once the time is up.
  const within = (promise, ms) => Promise.race([promise, delay(ms).then(() => undefined)]);
  const hex = (buffer) => Array.from(new Uint8Array(buffer)).map((b) => b.toString(16).padStart(2, "0")).join("");
  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const frame = (text) => {
    const body = encoder.encode(text);
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  function recordReader(readable) {
    const reader = readable.getReader();
    let chunks = [];
    let have = 0;
    const take = (n) => {
      const out = new Uint8Array(n);
      let at = 0;
      while (at < n) {
        const first = chunks[0];
        const used = Math.min(first.length, n - at);
        out.set(first.subarray(0, used), at);
        at += used;
        if (used === first.length) chunks.shift();
        else chunks[0] = first.subarray(used);
      }
      have -= n;
      return out;
    };
    const need = async (n) => {
      while (have < n) {
        const { value, done } = await reader.read();
        if (done) return false;
        chunks.push(value);
        have += value.length;
      }
      return true;
    };
    return async () => {
      if (!(await need(4))) return null;
      const length = new DataView(take(4).buffer).getUint32(0);
      if (!(await need(length))) return null;
      return take(length);
    };
  }

  // What the web client's decoder would count: frames decoded in an
  // unbroken id chain from a key frame on. A gap that ends at a key frame
  // only skips ahead; one that ends at a delta frame costs a resync.
  const decode = { decoded: 0, resyncs: 0, lastId: null, synced: false };
  const countDecoded = (entry) => {
    const key = (entry.flags & 1) !== 0;
    if (decode.lastId !== null && entry.id !== decode.lastId + 1 && !key) {
      ++decode.resyncs;
      decode.synced = false;
    }
    decode.lastId = entry.id;
    if (key) decode.synced = true;
    if (decode.synced) ++decode.decoded;
  };

  // Streams beyond the control stream, each opened, given its bytes and
  // aborted both ways. The first few also note how the gateway refused them.
  async function streamCycles({ count, bytes }) {
    const chunk = bytes ? new Uint8Array(bytes).fill(0x61) : null;
    const cycles = (result.cycles = { done: 0, codes: [] });
    const started = now();
    for (let i = 0; i < count && !closed; ++i) {
      // Chromium refuses a stream at once while all the streams the gateway
      // allows are still closing; their places come back a moment later.
      let stream = null;
      let refusal = "none in time";
      for (const end = now() + 10000; !stream && !closed && now() < end;) {
        stream = await within(wt.createBidirectionalStream().catch((e) => { refusal = String(e); return null; }), 10000);
        if (!stream) await delay(5);
      }
      if (!stream) {
        cycles.failure = "no stream: " + refusal;
        break;
      }
      if (cycles.codes.length < 3) {
        const reader = stream.readable.getReader();
        const code = await within(reader.read().then(() => "data", (e) => e.streamErrorCode ?? String(e)), 5000);
        cycles.codes.push(code ?? "none");
        reader.releaseLock();
      }
      const writer = stream.writable.getWriter();
      if (chunk && !(await within(writer.write(chunk).then(() => true, () => true), 10000))) {
        cycles.failure = "write blocked";
        break;
      }
      writer.abort().catch(() => {});
      stream.readable.cancel().catch(() => {});
      ++cycles.done;
    }
    cycles.ms = now() - started;
  }

  let closed = false;
  const wt = new WebTransport(session.url);
  wt.closed.then(() => { closed = true; event("closed"); }, () => { closed = true; event("closed"); });
  try {
    await wt.ready;
  } catch (failure) {
    result.error = "not ready: " + failure;
    return result;
  }
  event("ready");
  result.maxDatagramSize = wt.datagrams.maxDatagramSize;
  const control = await wt.createBidirectionalStream();
  const writer = control.writable.getWriter();
  const send = (text) => writer.write(frame(text)).catch(() => {});
  const datagrams = wt.datagrams.writable.getWriter();
  const sendDatagram = (bytes) => datagrams.write(bytes).catch(() => {});

  (async () => {
    const next = recordReader(control.readable);
    try {
      for (let record = await next(); record; record = await next()) {
        result.control.push({ at: now(), text: decoder.decode(record) });
      }
    } catch (failure) {}
  })();
  if (session.readVideo !== false) {
    (async () => {
      try {
        const streams = wt.incomingBidirectionalStreams.getReader();
        const { value: stream } = await streams.read();
        const next = recordReader(stream.readable);
        for (let record = await next(); record; record = await next()) {
          const view = new DataView(record.buffer, record.byteOffset);
          const arrived = performance.timeOrigin + performance.now();
          const entry = { id: view.getUint32(8), flags: record[4], length: record.length, arrived,
                          time: Number(view.getBigUint64(12)) };
          countDecoded(entry);
          if (session.hashVideo !== false) entry.sha256 = hex(await crypto.subtle.digest("SHA-256", record));
          result.video.push(entry);
          const reply = (session.controlAfterVideo || {})[entry.id];
          if (reply) send(reply);
        }
      } catch (failure) {}
    })();
  }
  (async () => {
    try {
      const reader = wt.datagrams.readable.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        result.datagrams.push(base64(value));
      }
    } catch (failure) {}
  })();

  const typed = (type) => result.control.filter((c) => { try { return JSON.parse(c.text).type === type; } catch (e) { return false; } });
  await send('{"op":"ping","sent":1}');
  if (!(await until(() => typed("ready").length > 0 || closed, 30000))) {
    result.error = "no ready";
  }
  if (session.feedbackEvery) {
    (async () => {
      while (!closed) {
        await delay(session.feedbackEvery);
        await send(JSON.stringify({ op: "feedback", decoded: decode.decoded, resyncs: decode.resyncs,
                                    packets: result.datagrams.length, recovered: 0, dropped: 0 }));
      }
    })();
  }
  for (const text of session.controlAfterReady || []) await send(text);
  for (const text of session.datagramsAfterReady || []) await sendDatagram(encoder.encode(text));
  if (session.bigDatagram) await sendDatagram(new Uint8Array(session.bigDatagram).fill(0x20));
  event("sent");
  if (session.streamCycles) await streamCycles(session.streamCycles);
  if (session.pingAfter) {
    // The control stream still carries both ways, and the recovery stream still brings video.
    const pinged = session.pingAfter;
    const videoBefore = result.video.length;
    await send(JSON.stringify({ op: "ping", sent: pinged }));
    const answered = () => typed("pong").some((c) => JSON.parse(c.text).sent === pinged);
    await until(() => answered() || closed, 30000);
    result.pongAfter = answered();
    await until(() => result.video.length >= videoBefore + 5 || closed, 30000);
    result.videoAfter = result.video.length - videoBefore;
  }
  for (const text of session.controlAtEnd || []) await send(text);
  if (session.waitFor === "error") {
    await until(() => typed("error").length > 0 || closed, 60000);
    event("error");
  }
  if (session.waitFor === "closed") {
    await until(() => closed, session.closeWithin || 15000);
  }
  if (session.waitFor === "resets") {
    await until(() => typed("transport").some((c) => JSON.parse(c.text).videoResets > 0) || closed, 60000);
    event("resets");
  }
  await until(() => closed, session.closeWithin || 15000);
  result.closed = closed;
  if (!closed) wt.close();
  await delay(100);
  return result;
}

(async () => {
  const browser = await launchForGateway(job);
  const results = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(pageTimeout);
    await page.setBypassCSP(true);
    await page.goto(`https://127.0.0.1:${job.port}/`, { timeout: pageTimeout });
    for (const session of job.sessions) {
      results.push(await page.evaluate(runSession, session));
    }
  } catch (failure) {
    results.push({ error: String(failure) });
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(results) + "\n");
})();

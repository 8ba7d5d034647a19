import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { FileTransfers, decodeChunk, portableName, request } from "../../../browser/web/file-transfers.js";
import { FileHash } from "../../../browser/web/file-hash.js";

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const ID = "0123456789abcdef0123456789abcdef";

function bytesOf(size) {
  const bytes = new Uint8Array(size);
  for (let index = 0; index < size; ++index) {
    bytes[index] = (index * 31 + 7) & 0xff;
  }
  return bytes;
}

// A host speaking the transfer protocol behind "/files", recording the calls.
function fakeHost({ file = bytesOf(600000), chunkBytes = 65536, shortRead = false } = {}) {
  const host = { calls: [], uploads: new Map(), received: null };
  const reply = (status, body) => ({ ok: status === 200, status, text: async () => JSON.stringify(body) });
  host.fetch = async (url, init) => {
    const query = new URL(url, "https://host.test").searchParams;
    const action = query.get("action");
    const offset = Number(query.get("offset") || 0);
    host.calls.push([action, offset]);
    const payload = init.headers["Content-Type"] === "application/json" ? JSON.parse(init.body) : null;
    if (action === "capabilities") {
      return reply(200, { status: true, protocol: 2, enabled: true, downloads: true, max_bytes: 1 << 30,
                          chunk_bytes: chunkBytes, checksum: "sha256" });
    }
    if (action === "create") {
      let upload = host.uploads.get(payload.request_id);
      if (!upload) {
        upload = Object.assign({ id: ID, offset: 0, state: "uploading", data: [] }, payload);
        host.uploads.set(payload.request_id, upload);
      }
      return reply(200, host.uploadAnswer(upload));
    }
    const upload = [...host.uploads.values()][0];
    if (action === "chunk") {
      upload.data.push(new Uint8Array(init.body));
      upload.offset += init.body.length;
      return reply(200, host.uploadAnswer(upload));
    }
    if (action === "complete") {
      upload.state = "complete";
      host.received = Buffer.concat(upload.data);
      return reply(200, host.uploadAnswer(upload));
    }
    const snapshot = { status: true, protocol: 2, id: ID, name: "big.bin", path: "big.bin", version: "v1",
                       bytes: file.length, sha256: sha(file), state: "ready" };
    if (action === "download") {
      return reply(200, snapshot);
    }
    if (action === "read") {
      const end = Math.min(file.length, offset + 262144) - (shortRead ? 1 : 0);
      const chunk = file.subarray(offset, end);
      return reply(200, Object.assign({}, snapshot, { offset, data: Buffer.from(chunk).toString("base64"),
                                                     chunk_sha256: sha(chunk) }));
    }
    if (action === "release") {
      return reply(200, { status: true });
    }
    return reply(400, { status: false, error: "unexpected " + action });
  };
  host.uploadAnswer = (upload) => ({ status: true, protocol: 2, id: upload.id, name: upload.name, bytes: upload.bytes,
                                      sha256: upload.sha256, offset: upload.offset, state: upload.state,
                                      saved_as: upload.state === "complete" ? upload.name : undefined });
  return host;
}

function hasher(counter) {
  return () => {
    let running = new FileHash();
    return {
      async file(file) {
        counter.files += 1;
        const hash = new FileHash();
        hash.update(new Uint8Array(await file.arrayBuffer()));
        return hash.digest();
      },
      async chunk(bytes) {
        running.update(bytes);
        const one = new FileHash();
        one.update(bytes);
        return one.digest();
      },
      async finish() { const value = running.digest(); running = new FileHash(); return value; },
      stop() {},
    };
  };
}

function manager(host, counter = { files: 0 }) {
  let uuid = 0;
  const urls = new Map();
  const transfers = new FileTransfers({
    getToken: () => "a".repeat(64), fetch: host.fetch, createHasher: hasher(counter),
    randomId: () => `id-${++uuid}`,
    createObjectURL: (blob) => { const url = `blob:${uuid}`; urls.set(url, blob); return url; },
    revokeObjectURL: (url) => urls.delete(url),
  });
  transfers.urls = urls;
  return transfers;
}

async function settle(transfers) {
  for (let round = 0; round < 200 && transfers.active; ++round) {
    await transfers.active.task;
  }
}

test("an empty file uploads with one create and one complete", async () => {
  const host = fakeHost();
  const transfers = manager(host);
  await transfers.capabilities();
  const job = transfers.addUpload(new File([], "empty.txt"));
  await settle(transfers);
  assert.equal(job.state, "complete", job.message);
  assert.deepEqual(host.calls.map(([action]) => action), ["capabilities", "create", "complete"]);
  assert.equal(host.received.length, 0);
});

test("a paused upload resumes from the host's offset without hashing again", async () => {
  const host = fakeHost();
  const counter = { files: 0 };
  const original = host.fetch;
  let chunks = 0;
  let transfers = null;
  host.fetch = async (url, init) => {
    const answer = await original(url, init);
    if (url.includes("action=chunk") && ++chunks === 2) {
      transfers.pause(transfers.active);
    }
    return answer;
  };
  transfers = manager(host, counter);
  await transfers.capabilities();
  const data = bytesOf(300000);
  const job = transfers.addUpload(new File([data], "data.bin"));
  await settle(transfers);
  assert.equal(job.state, "paused");
  assert.match(job.message, /^Paused\. Resume checks Host status/);
  transfers.resume(job);
  await settle(transfers);
  assert.equal(job.state, "complete", job.message);
  assert.equal(job.message, "Uploaded as data.bin — checksum verified.");
  assert.equal(counter.files, 1);
  assert.deepEqual(new Uint8Array(host.received), data);
  const offsets = host.calls.filter(([action]) => action === "chunk").map(([, offset]) => offset);
  assert.deepEqual(offsets, [0, 65536, 131072, 196608, 262144]);
});

test("a 600,000-byte download reads three chunks and is kept in memory", async () => {
  const host = fakeHost();
  const transfers = manager(host);
  await transfers.capabilities();
  const entry = { name: "big.bin", path: "big.bin", version: "v1", bytes: 600000, kind: "file" };
  const job = transfers.addDownload(entry, null);
  await settle(transfers);
  assert.equal(job.state, "ready", job.message);
  assert.deepEqual(host.calls.filter(([action]) => action === "read").map(([, offset]) => offset), [0, 262144, 524288]);
  assert.deepEqual(new Uint8Array(await transfers.urls.get(job.url).arrayBuffer()), bytesOf(600000));
  // One in-memory download at a time, none above 64 MiB.
  assert.throws(() => transfers.addDownload(entry, null), /Without a save-file picker/);
  transfers.saved(job);
  assert.throws(() => transfers.addDownload(Object.assign({}, entry, { bytes: 67108865 }), null), /Without a save-file picker/);
});

test("a short chunk pauses the download", async () => {
  const host = fakeHost({ shortRead: true });
  const transfers = manager(host);
  await transfers.capabilities();
  const job = transfers.addDownload({ name: "big.bin", path: "big.bin", version: "v1", bytes: 600000, kind: "file" }, null);
  await settle(transfers);
  assert.equal(job.state, "paused");
  assert.match(job.message, /^Host returned an incomplete or oversized download chunk\./);
  const snapshot = { status: true, protocol: 2, id: ID, name: "a", path: "a", version: "v", bytes: 1, sha256: sha(""),
                     state: "ready", offset: 0, chunk_sha256: sha("") };
  const job1 = { name: "a", path: "a", version: "v", bytes: 1 };
  assert.throws(() => decodeChunk(Object.assign({}, snapshot, { data: "AB==" }), job1, 0), /Invalid Host download chunk/);
  assert.deepEqual([...decodeChunk(Object.assign({}, snapshot, { data: "AA==" }), job1, 0)], [0]);
});

test("a 401 signs out only the token that made the request", async () => {
  let expired = 0;
  let current = "a".repeat(64);
  const fetch = async () => { current = "b".repeat(64); return { ok: false, status: 401, text: async () => "Sign in again\n" }; };
  await assert.rejects(request("capabilities", { token: "a".repeat(64), currentToken: () => current, fetch,
                                                 onExpired: () => ++expired }), /Your Host login expired/);
  assert.equal(expired, 0);
  const sameToken = async () => ({ ok: false, status: 401, text: async () => "" });
  await assert.rejects(request("capabilities", { token: current, currentToken: () => current, fetch: sameToken,
                                                 onExpired: () => ++expired }));
  assert.equal(expired, 1);
  // Plain-text refusals of the gateway are shown as text.
  const busy = async () => ({ ok: false, status: 429, text: async () => "Browser transfers are busy; retry later\n" });
  await assert.rejects(request("status", { token: current, fetch: busy }),
                       (error) => error.message === "Browser transfers are busy; retry later" && error.code === 429);
  await assert.rejects(request("status", { token: "" }), (error) => error.code === 401);
});

test("portable names", () => {
  const cases = [["report.txt", true], ["com0.txt", false], ["LPT9", false], ["console.txt", true], ["a:b", false],
                 ["trail.", false], ["trail ", false], ["..", false], ["ä".repeat(120), true], ["ä".repeat(121), false],
                 ["tab\there", false], ["nul", false], ["nullish", true]];
  for (const [name, portable] of cases) {
    assert.equal(portableName(name), portable, name);
  }
});

// Checked file transfers through the gateway's "/files" relay: one request
// at a time, every answer compared with what was asked, and every retry made
// with the same request id so the Host finds the same session or snapshot.

export const MEMORY_DOWNLOAD_LIMIT = 64 * 1024 * 1024;
export const MAX_JOBS = 32;
export const REQUEST_TIMEOUT_MS = 126000;
export const MAX_ANSWER_TEXT = 1048576;
export const READ_CHUNK = 262144;
const MAX_CHUNK_BASE64 = 349528;
const MAX_SAFE = Number.MAX_SAFE_INTEGER;

const DIGEST = /^[0-9a-f]{64}$/;
const ID = /^[0-9a-f]{32}$/;
const isDigest = (value) => typeof value === "string" && DIGEST.test(value);
const isId = (value) => typeof value === "string" && ID.test(value);
const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

export class TransferError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

function pausedError() {
  const error = new Error("Transfer paused");
  error.name = "AbortError";
  return error;
}

const RESERVED = /^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$)/i;

export function portableName(name) {
  if (typeof name !== "string" || name.length === 0) {
    return false;
  }
  const bytes = new TextEncoder().encode(name).length;
  if (bytes < 1 || bytes > 240 || name === "." || name === ".." || /[\u0000-\u001f\u007f<>:"/\\|?*]/.test(name) ||
      name.endsWith(".") || name.endsWith(" ") || RESERVED.test(name)) {
    return false;
  }
  return true;
}

// One request to "/files"; resolves to the checked answer object.
export async function request(action, options = {}) {
  const token = options.token;
  if (!token) {
    throw new TransferError("Sign in again.", 401);
  }
  const query = new URLSearchParams({ action });
  if (options.id) {
    query.set("id", options.id);
  }
  if (options.offset) {
    query.set("offset", String(options.offset));
  }
  const controller = new AbortController();
  const abort = () => controller.abort();
  if (options.signal) {
    if (options.signal.aborted) {
      throw pausedError();
    }
    options.signal.addEventListener("abort", abort, { once: true });
  }
  const timer = setTimeout(abort, REQUEST_TIMEOUT_MS);
  const withData = options.data !== undefined;
  let response;
  let text;
  try {
    response = await (options.fetch || globalThis.fetch)("/files?" + query.toString(), {
      method: "POST",
      headers: { "Content-Type": withData ? "application/octet-stream" : "application/json",
                 "X-Quillmere-Session": token },
      body: withData ? options.data : JSON.stringify(options.payload || {}),
      cache: "no-store",
      redirect: "error",
      signal: controller.signal,
    });
    text = await response.text();
  } catch (error) {
    if (options.signal && options.signal.aborted) {
      throw pausedError();
    }
    if (controller.signal.aborted) {
      throw new TransferError("Host transfer request timed out.", 504);
    }
    throw error;
  } finally {
    clearTimeout(timer);
    if (options.signal) {
      options.signal.removeEventListener("abort", abort);
    }
  }
  if (text.length > MAX_ANSWER_TEXT) {
    throw new TransferError("Host transfer reply is too large.", response.status);
  }
  if (response.status === 401) {
    if (options.currentToken && options.currentToken() === token && options.onExpired) {
      options.onExpired();
    }
    throw new TransferError("Your Host login expired. Sign in again.", 401);
  }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    if (!response.ok) {
      throw new TransferError(text.trim().slice(0, 300) || "Host rejected this transfer.", response.status);
    }
    throw new TransferError("Host returned an invalid transfer reply.", response.status);
  }
  if (!response.ok || !answer || answer.status !== true) {
    const message = answer && typeof answer.error === "string" && answer.error ? answer.error : "Host rejected this transfer.";
    throw new TransferError(message, response.status);
  }
  return answer;
}

export function verifyUpload(answer, job) {
  if (!answer || answer.status !== true || answer.protocol !== 2 || !isId(answer.id) || answer.name !== job.name ||
      answer.bytes !== job.bytes || answer.sha256 !== job.sha256 || !isCount(answer.offset) || answer.offset > job.bytes ||
      (job.session && answer.id !== job.session)) {
    throw new Error("Host upload identity or checksum did not match.");
  }
  if (!["uploading", "complete", "canceled", "failed"].includes(answer.state)) {
    throw new Error("Unexpected Host upload state.");
  }
  if (answer.state === "complete" && (answer.offset !== job.bytes || !portableName(answer.saved_as))) {
    throw new Error("Host completion receipt did not match.");
  }
  return answer;
}

export function verifySnapshot(answer, job) {
  if (!answer || answer.status !== true || answer.protocol !== 2 || !isId(answer.id) || answer.name !== job.name ||
      answer.path !== job.path || answer.version !== job.version || answer.bytes !== job.bytes ||
      !isDigest(answer.sha256) || (job.session && answer.id !== job.session) ||
      (job.sha256 && answer.sha256 !== job.sha256) || answer.state !== "ready") {
    throw new Error("Host download snapshot identity or checksum did not match.");
  }
  return answer;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; ++index) {
    bytes[index] = binary.charCodeAt(index);
  }
  return bytes;
}

function bytesBase64(bytes) {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

export function decodeChunk(answer, job, offset) {
  verifySnapshot(answer, job);
  if (answer.offset !== offset || typeof answer.data !== "string" || answer.data.length > MAX_CHUNK_BASE64 ||
      !BASE64.test(answer.data) || !isDigest(answer.chunk_sha256)) {
    throw new Error("Invalid Host download chunk.");
  }
  const bytes = base64Bytes(answer.data);
  if (bytesBase64(bytes) !== answer.data) {
    throw new Error("Invalid Host download chunk.");
  }
  if (bytes.length !== Math.min(READ_CHUNK, job.bytes - offset)) {
    throw new Error("Host returned an incomplete or oversized download chunk.");
  }
  return bytes;
}

const RUNNING = ["preparing", "transferring", "verifying"];
const FINISHED = ["complete", "canceled", "ready"];

export class FileTransfers {
  // options: getToken, onChange, onExpired, fetch, createHasher (a factory of
  // {file(file, progress), chunk(bytes), finish(), stop()}), randomId.
  constructor(options) {
    this.getToken = options.getToken;
    this.onChange = options.onChange || (() => {});
    this.onExpired = options.onExpired || (() => {});
    this.fetch = options.fetch;
    this.createHasher = options.createHasher;
    this.randomId = options.randomId || (() => globalThis.crypto.randomUUID());
    this.createObjectURL = options.createObjectURL || ((blob) => URL.createObjectURL(blob));
    this.revokeObjectURL = options.revokeObjectURL || ((url) => URL.revokeObjectURL(url));
    this.jobs = [];
    this.epoch = 0;
    this.caps = null;
    this.active = null;
  }

  changed() {
    this.onChange();
  }

  call(action, options = {}) {
    return request(action, Object.assign({ token: this.getToken(), currentToken: this.getToken, onExpired: this.onExpired,
                                           fetch: this.fetch }, options));
  }

  async capabilities() {
    const epoch = this.epoch;
    const answer = await this.call("capabilities", { payload: {} });
    if (epoch !== this.epoch) {
      return null;
    }
    if (answer.protocol !== 2 || !isCount(answer.max_bytes) || !Number.isSafeInteger(answer.chunk_bytes) ||
        answer.chunk_bytes < 1 || answer.chunk_bytes > 1048576 || answer.checksum !== "sha256") {
      throw new Error("This Host does not support checked browser transfers.");
    }
    this.caps = answer;
    this.changed();
    return answer;
  }

  async browse(path, cursor, signal) {
    const epoch = this.epoch;
    const answer = await this.call("browse", { payload: { path }, offset: cursor, signal });
    if (epoch !== this.epoch) {
      return null;
    }
    if (answer.path !== path || !Array.isArray(answer.entries) || answer.entries.length > 256 ||
        !(answer.next === null || (isCount(answer.next) && answer.next > cursor))) {
      throw new Error("Host returned an invalid directory listing.");
    }
    for (const entry of answer.entries) {
      const expected = path ? `${path}/${entry && entry.name}` : entry && entry.name;
      if (!entry || !portableName(entry.name) || typeof entry.path !== "string" || typeof entry.version !== "string" ||
          !isCount(entry.bytes) || (entry.kind !== "file" && entry.kind !== "directory") || entry.path !== expected) {
        throw new Error("Host returned an invalid file entry.");
      }
    }
    return answer;
  }

  newJob(fields) {
    const job = Object.assign({ key: this.randomId(), requestId: this.randomId(), offset: 0, session: null, sha256: null,
                                prepared: false, abort: null, task: null, url: null, canceling: false }, fields);
    this.jobs.push(job);
    this.changed();
    this.pump();
    return job;
  }

  addUpload(file) {
    if (this.jobs.length >= MAX_JOBS) {
      throw new Error("Clear finished transfers before adding more (32 per tab).");
    }
    if (!this.caps || this.caps.enabled === false) {
      throw new Error("Uploads are disabled in Host File transfer settings.");
    }
    if (!portableName(file.name) || file.size > this.caps.max_bytes) {
      throw new Error("Filename or file size exceeds the Host limits.");
    }
    return this.newJob({ direction: "upload", name: file.name, bytes: file.size, file, state: "queued",
                         message: "Queued — existing Host files are kept." });
  }

  addDownload(entry, handle) {
    if (this.jobs.length >= MAX_JOBS) {
      throw new Error("Clear finished transfers before adding more (32 per tab).");
    }
    if (!this.caps || this.caps.downloads !== true) {
      throw new Error("Downloads are disabled in Host File transfer settings.");
    }
    if (!entry || entry.kind !== "file" || !portableName(entry.name) || !isCount(entry.bytes) ||
        entry.bytes > this.caps.max_bytes) {
      throw new Error("The selected file exceeds Host limits.");
    }
    if (!handle && (entry.bytes > MEMORY_DOWNLOAD_LIMIT || this.jobs.some((job) => job.url) ||
                    this.jobs.some((job) => job.direction === "download" && !job.handle &&
                                            job.state !== "complete" && job.state !== "canceled"))) {
      throw new Error("Without a save-file picker, files are limited to 64 MiB. Clear the previous retained download record before another download. Use the native Client for larger files.");
    }
    return this.newJob({ direction: "download", name: entry.name, bytes: entry.bytes, path: entry.path,
                         version: entry.version, handle: handle || null, state: "queued", message: "Queued" });
  }

  pump() {
    if (this.active) {
      return;
    }
    const next = this.jobs.find((job) => job.state === "queued");
    if (next) {
      this.run(next);
    }
  }

  run(job) {
    if (this.active || (job.state !== "queued" && job.state !== "paused")) {
      return null;
    }
    const epoch = this.epoch;
    this.active = job;
    job.abort = new AbortController();
    job.state = "preparing";
    job.message = "Preparing checked transfer…";
    this.changed();
    job.task = this.attempt(job, epoch);
    return job.task;
  }

  async attempt(job, epoch) {
    const signal = job.abort.signal;
    const check = () => {
      if (epoch !== this.epoch || signal.aborted) {
        throw pausedError();
      }
    };
    const hasher = this.createHasher();
    const stopHasher = () => hasher.stop();
    signal.addEventListener("abort", stopHasher, { once: true });
    let writable = null;
    let kept = null;
    try {
      if (job.direction === "upload") {
        await this.upload(job, hasher, check, signal);
      } else {
        kept = job.handle ? null : [];
        if (job.handle) {
          check();
          writable = await job.handle.createWritable();
        }
        await this.download(job, hasher, check, signal, writable, kept);
        writable = null;
      }
    } catch (error) {
      if (writable) {
        try {
          await writable.abort();
        } catch {
          // the temporary write goes away either way
        }
      }
      kept = null;
      if (epoch === this.epoch && !job.canceling) {
        job.state = "paused";
        job.message = error && error.name === "AbortError"
          ? "Paused. Resume checks Host status; local downloads restart safely."
          : `${(error && error.message) || String(error)} Resume rechecks the same Host request; nothing is automatically restarted.`;
      }
    } finally {
      signal.removeEventListener("abort", stopHasher);
      hasher.stop();
      if (epoch === this.epoch) {
        job.abort = null;
        job.task = null;
        this.active = null;
        this.changed();
        this.pump();
      }
    }
  }

  async upload(job, hasher, check, signal) {
    if (!job.sha256) {
      const digest = await hasher.file(job.file, (done) => {
        job.message = `Checking source: ${done.toLocaleString()} bytes`;
        this.changed();
      });
      check();
      if (!isDigest(digest)) {
        throw new Error("Invalid source checksum.");
      }
      job.sha256 = digest;
    }
    job.prepared = true;
    let answer = verifyUpload(await this.call("create", { payload: this.uploadMetadata(job), signal }), job);
    check();
    if (answer.state === "canceled" || answer.state === "failed") {
      throw new Error("This Host upload is no longer writable.");
    }
    job.session = answer.id;
    job.offset = answer.offset;
    while (answer.state !== "complete" && job.offset < job.bytes) {
      job.state = "transferring";
      job.message = "Uploading to Host…";
      this.changed();
      const end = Math.min(job.bytes, job.offset + this.caps.chunk_bytes);
      const data = new Uint8Array(await job.file.slice(job.offset, end).arrayBuffer());
      check();
      answer = verifyUpload(await this.call("chunk", { id: job.session, offset: job.offset, data, signal }), job);
      check();
      if (answer.offset !== end) {
        throw new Error("Host acknowledged a different upload offset.");
      }
      job.offset = answer.offset;
    }
    if (answer.state !== "complete") {
      job.state = "verifying";
      job.message = "Host is checking and publishing the file…";
      this.changed();
      answer = verifyUpload(await this.call("complete", { id: job.session, payload: {}, signal }), job);
      if (answer.state !== "complete") {
        throw new Error("Host did not confirm publication.");
      }
    }
    check();
    job.offset = job.bytes;
    job.state = "complete";
    job.message = `Uploaded as ${answer.saved_as} — checksum verified.`;
    job.file = null;
  }

  uploadMetadata(job) {
    return { request_id: job.requestId, name: job.name, bytes: job.bytes, sha256: job.sha256 };
  }

  downloadMetadata(job) {
    const payload = { request_id: job.requestId, path: job.path, version: job.version };
    if (job.session) {
      payload.session_id = job.session;
    }
    return payload;
  }

  async download(job, hasher, check, signal, writable, kept) {
    job.prepared = true;
    const snapshot = verifySnapshot(await this.call("download", { payload: this.downloadMetadata(job), signal }), job);
    check();
    job.session = snapshot.id;
    job.sha256 = snapshot.sha256;
    job.offset = 0;
    while (job.offset < job.bytes) {
      job.state = "transferring";
      job.message = "Downloading verified snapshot…";
      this.changed();
      const answer = await this.call("read", { id: job.session, offset: job.offset, payload: {}, signal });
      check();
      const bytes = decodeChunk(answer, job, job.offset);
      const digest = await hasher.chunk(bytes);
      check();
      if (digest !== answer.chunk_sha256) {
        throw new Error("Download chunk checksum did not match.");
      }
      if (writable) {
        await writable.write(bytes);
      } else {
        kept.push(bytes);
      }
      check();
      job.offset += bytes.length;
    }
    job.state = "verifying";
    job.message = "Checking complete download…";
    this.changed();
    const whole = await hasher.finish();
    check();
    if (whole !== job.sha256) {
      throw new Error("Complete download checksum did not match.");
    }
    if (writable) {
      await writable.close();
      job.state = "complete";
      job.message = "Saved to your selected file — checksum verified.";
    } else {
      job.url = this.createObjectURL(new Blob(kept, { type: "application/octet-stream" }));
      job.state = "ready";
      job.message = "Checksum verified. Choose Save file to hand it to your browser.";
    }
    this.call("release", { id: job.session, payload: {} }).catch(() => {});
  }

  pause(job) {
    if (job.state === "queued") {
      job.state = "paused";
      job.message = "Paused before transfer.";
      this.changed();
    } else if (RUNNING.includes(job.state) && job.abort) {
      job.abort.abort();
    }
  }

  resume(job) {
    if (job.state === "paused" && !job.canceling) {
      job.state = "queued";
      this.changed();
      this.pump();
    }
  }

  async cancel(job) {
    if (job.state === "complete" || job.state === "canceled" || job.canceling) {
      return;
    }
    const epoch = this.epoch;
    job.canceling = true;
    if (job.abort) {
      job.abort.abort();
    }
    job.state = "canceling";
    job.message = "Checking cancellation with Host…";
    this.changed();
    try {
      if (job.task) {
        await job.task;
      }
      this.dropUrl(job);
      if (job.prepared) {
        if (job.direction === "upload") {
          const found = verifyUpload(await this.call("create", { payload: this.uploadMetadata(job) }), job);
          job.session = found.id;
          const answer = found.state === "complete" ? found
            : verifyUpload(await this.call("cancel", { id: job.session, payload: {} }), job);
          if (answer.state === "complete") {
            job.state = "complete";
            job.message = `Already published as ${answer.saved_as} — not deleted.`;
            return;
          }
          if (answer.state !== "canceled") {
            throw new Error("Host did not confirm cancellation.");
          }
        } else {
          const answer = await this.call("download", { payload: this.downloadMetadata(job) });
          if (answer.state !== "released") {
            verifySnapshot(answer, job);
            await this.call("release", { id: answer.id, payload: {} });
          }
        }
      }
      if (epoch === this.epoch) {
        job.state = "canceled";
        job.message = "Canceled. Files already saved or published are never deleted.";
        job.file = null;
      }
    } catch (error) {
      if (epoch === this.epoch) {
        job.state = "paused";
        job.message = `Cancellation unconfirmed: ${(error && error.message) || String(error)} Retry Cancel to check the same request.`;
      }
    } finally {
      job.canceling = false;
      if (epoch === this.epoch) {
        this.changed();
        this.pump();
      }
    }
  }

  // A "Save file" hand-over of an in-memory download.
  saved(job) {
    this.dropUrl(job);
    job.state = "complete";
    job.message = "Handed to your browser — check Downloads to confirm the local save.";
    this.changed();
  }

  dropUrl(job) {
    if (job.url) {
      this.revokeObjectURL(job.url);
      job.url = null;
    }
  }

  clearFinished() {
    this.jobs = this.jobs.filter((job) => {
      if (FINISHED.includes(job.state)) {
        this.dropUrl(job);
        return false;
      }
      return true;
    });
    this.changed();
  }

  forget(job) {
    if (job.state !== "paused" || job.canceling || job === this.active) {
      return;
    }
    this.dropUrl(job);
    this.jobs = this.jobs.filter((entry) => entry !== job);
    this.changed();
  }

  reset() {
    ++this.epoch;
    for (const job of this.jobs) {
      if (job.abort) {
        job.abort.abort();
      }
      this.dropUrl(job);
      job.file = null;
      job.handle = null;
    }
    this.jobs = [];
    this.active = null;
    this.caps = null;
    this.changed();
  }
}

// The transfer panel: Host settings, the download-folder browser, the upload
// form and the list of this tab's transfers, bound to one FileTransfers.
import { FileTransfers, MAX_JOBS, portableName } from "./file-transfers.js";

export function fileSize(bytes) {
  if (bytes < 1024) {
    return `${bytes} B`;
  }
  if (bytes < 1048576) {
    return `${(bytes / 1024).toFixed(1)} KiB`;
  }
  if (bytes < 1073741824) {
    return `${(bytes / 1048576).toFixed(1)} MiB`;
  }
  return `${(bytes / 1073741824).toFixed(1)} GiB`;
}

// Runs the file checksums in a worker of their own, one per attempt.
function createHasher() {
  const worker = new Worker("file-hash-worker.js", { type: "module" });
  const pending = new Map();
  let next = 0;
  let stopped = false;
  const rejectAll = (error) => {
    for (const { reject } of pending.values()) {
      reject(error);
    }
    pending.clear();
  };
  worker.onmessage = (event) => {
    const { id, progress, value, error } = event.data || {};
    const call = pending.get(id);
    if (!call) {
      return;
    }
    if (progress !== undefined) {
      call.progress(progress);
    } else if (error) {
      pending.delete(id);
      call.reject(new Error(error));
    } else {
      pending.delete(id);
      call.resolve(value);
    }
  };
  worker.onerror = () => {
    stopped = true;
    worker.terminate();
    rejectAll(new Error("File checksum worker stopped."));
  };
  const ask = (message, progress = () => {}, transfer = []) => new Promise((resolve, reject) => {
    if (stopped) {
      reject(new Error("File checksum worker stopped."));
      return;
    }
    const id = ++next;
    pending.set(id, { resolve, reject, progress });
    worker.postMessage(Object.assign({ id }, message), transfer);
  });
  return {
    file: (file, progress) => ask({ type: "file", file }, progress),
    chunk: (bytes) => {
      const copy = bytes.slice();
      return ask({ type: "chunk", bytes: copy }, undefined, [copy.buffer]);
    },
    finish: () => ask({ type: "finish" }),
    stop: () => {
      if (!stopped) {
        stopped = true;
        worker.terminate();
        const paused = new Error("Transfer paused");
        paused.name = "AbortError";
        rejectAll(paused);
      }
    },
  };
}

const ACTIONS = {
  pause: ["queued", "preparing", "transferring", "verifying"],
  resume: ["paused"],
  cancel: ["queued", "preparing", "transferring", "verifying", "paused", "ready"],
  forget: ["paused"],
};

export function bindFileTransfers(document, getToken, onExpired) {
  const $ = (id) => document.getElementById(id);
  const section = $("file-transfers");
  const panel = $("file-panel");
  const notice = $("file-status");
  const input = $("upload-files");
  const saveSupported = typeof globalThis.showSaveFilePicker === "function";
  let listing = { path: "", cursor: 0, next: null, serial: 0, parents: [] };

  const manager = new FileTransfers({ getToken, onExpired, onChange: () => render(), createHasher,
                                      fetch: (url, init) => globalThis.fetch(url, init) });

  function say(text, tone = "neutral") {
    notice.textContent = text;
    notice.dataset.tone = tone;
  }

  function render() {
    const caps = manager.caps;
    const uploads = !!caps && caps.enabled !== false;
    const downloads = !!caps && caps.downloads === true;
    input.disabled = !uploads;
    $("upload-selected").disabled = !uploads;
    $("browse-host").disabled = !downloads;
    $("file-capabilities").textContent = caps
      ? `Uploads: ${uploads ? "on" : "off"} · Downloads: ${downloads ? "on" : "off"} · Host limit ${fileSize(caps.max_bytes)} per file · ` +
        `Destination: ${caps.directory || "Host configured folder"}. Existing files are kept with a new name.`
      : "Open Transfers to check Host access. Each direction must be enabled in Host → File transfer settings.";
    $("file-save-help").textContent = saveSupported
      ? "Downloads use a save-file picker and checked, temporary writes. Pause discards the temporary local write; Resume restarts the local save from the same Host snapshot."
      : "This browser has no save-file picker: downloads up to 64 MiB are checked in memory, one at a time, then handed over with Save file.";
    $("file-jobs-empty").hidden = manager.jobs.length > 0;
    $("file-clear").disabled = !manager.jobs.some((job) => ["complete", "canceled", "ready"].includes(job.state));
    renderJobs();
  }

  function actionButton(label, onClick) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = label;
    button.addEventListener("click", onClick);
    return button;
  }

  function renderJobs() {
    const list = $("file-jobs");
    list.replaceChildren(...manager.jobs.map((job) => {
      const item = document.createElement("li");
      item.dataset.state = job.state;
      item.dataset.key = job.key;
      const title = document.createElement("div");
      title.className = "file-job-title";
      title.textContent = `${job.name} · ${job.direction === "upload" ? "To Host" : "From Host"} · ${fileSize(job.bytes)}`;
      const progress = document.createElement("progress");
      progress.max = Math.max(1, job.bytes);
      progress.value = job.bytes === 0 && job.state === "complete" ? 1 : job.offset;
      const message = document.createElement("div");
      message.className = "file-job-message";
      message.textContent = job.message;
      const actions = document.createElement("div");
      actions.className = "file-job-actions";
      if (ACTIONS.pause.includes(job.state)) {
        actions.append(actionButton("Pause", () => manager.pause(job)));
      }
      if (ACTIONS.resume.includes(job.state) && !job.canceling) {
        actions.append(actionButton("Resume", () => manager.resume(job)));
      }
      if (ACTIONS.cancel.includes(job.state)) {
        actions.append(actionButton("Cancel", () => manager.cancel(job)));
      }
      if (ACTIONS.forget.includes(job.state) && !job.canceling && manager.active !== job) {
        actions.append(actionButton("Forget record", () => {
          if (globalThis.confirm("Forget this transfer record? Unfinished Host data expires after seven idle days.")) {
            manager.forget(job);
          }
        }));
      }
      if (job.url) {
        const link = document.createElement("a");
        link.href = job.url;
        link.download = job.name;
        link.textContent = "Save file";
        link.addEventListener("click", () => setTimeout(() => manager.saved(job), 0));
        actions.append(link);
      }
      item.append(title, progress, message, actions);
      return item;
    }));
  }

  async function check() {
    if (!getToken()) {
      return;
    }
    say("Checking Host transfer settings…");
    try {
      await manager.capabilities();
      say("Host settings loaded. Choose files to upload, or open the Host download folder.", "ready");
    } catch (error) {
      say(error.message, "error");
    }
  }

  async function list(path, cursor) {
    const serial = ++listing.serial;
    try {
      const answer = await manager.browse(path, cursor);
      if (!answer || serial !== listing.serial) {
        return;
      }
      listing = Object.assign(listing, { path, cursor, next: answer.next });
      $("file-path").textContent = path || "Host download folder";
      $("file-up").disabled = !path;
      $("file-next").disabled = answer.next === null;
      $("host-files").replaceChildren(...answer.entries.map((entry) => {
        const row = document.createElement("li");
        const name = document.createElement("span");
        name.textContent = entry.name;
        const size = document.createElement("span");
        size.textContent = entry.kind === "directory" ? "Folder" : fileSize(entry.bytes);
        const button = entry.kind === "directory"
          ? actionButton("Open folder", () => list(entry.path, 0))
          : actionButton("Download", () => download(entry));
        row.append(name, size, button);
        return row;
      }));
      let text = `${answer.entries.length} entries shown`;
      if (answer.next !== null) {
        text += "; more are available";
      }
      if (answer.omitted) {
        text += `; ${answer.omitted} private or unsupported entries omitted`;
      }
      say(text + ".", "ready");
    } catch (error) {
      if (serial === listing.serial) {
        say(error.message, "error");
      }
    }
  }

  async function download(entry) {
    let handle = null;
    if (saveSupported) {
      try {
        // In the click itself: the picker needs the user's gesture.
        handle = await globalThis.showSaveFilePicker({ suggestedName: entry.name });
      } catch {
        say("Download not started; file selection canceled.", "error");
        return;
      }
    }
    try {
      manager.addDownload(entry, handle);
      say(`Download queued: ${entry.name}`, "ready");
    } catch (error) {
      say(error.message, "error");
    }
  }

  panel.addEventListener("toggle", () => {
    if (panel.open && getToken() && !manager.caps) {
      check();
    }
  });
  $("file-refresh").addEventListener("click", check);
  $("browse-host").addEventListener("click", () => list("", 0));
  $("file-up").addEventListener("click", () => {
    const at = listing.path.lastIndexOf("/");
    list(at < 0 ? "" : listing.path.slice(0, at), 0);
  });
  $("file-next").addEventListener("click", () => {
    if (listing.next !== null) {
      list(listing.path, listing.next);
    }
  });
  $("file-clear").addEventListener("click", () => manager.clearFinished());
  $("upload-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const files = Array.from(input.files || []);
    if (files.length === 0) {
      say("Choose at least one file first.", "error");
      return;
    }
    if (manager.jobs.length + files.length > MAX_JOBS) {
      say("At most 32 transfers can be retained in this tab. Clear finished records first.", "error");
      return;
    }
    const refused = files.find((file) => !portableName(file.name) || !manager.caps || file.size > manager.caps.max_bytes);
    if (refused) {
      say(`${refused.name} exceeds the Host filename or size limits.`, "error");
      return;
    }
    try {
      files.forEach((file) => manager.addUpload(file));
      input.value = "";
      say(`${files.length} upload${files.length === 1 ? "" : "s"} queued.`, "ready");
    } catch (error) {
      say(error.message, "error");
    }
  });

  render();
  return {
    manager,
    open() {
      section.hidden = false;
      panel.open = true;
      panel.querySelector("summary").focus();
      panel.scrollIntoView({ block: "nearest" });
    },
    reset() {
      listing = { path: "", cursor: 0, next: null, serial: listing.serial + 1, parents: [] };
      $("host-files").replaceChildren();
      $("file-path").textContent = "Host download folder";
      $("file-next").disabled = true;
      $("file-up").disabled = true;
      input.value = "";
      panel.open = false;
      say("");
      manager.reset();
    },
  };
}

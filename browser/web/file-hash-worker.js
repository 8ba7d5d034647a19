// Checksums off the page's thread: whole files in 1 MiB slices, and the
// chunks of a download both one by one and as a running digest.
import { FileHash } from "./file-hash.js";

const SLICE = 1048576;
const FAILURE = "Could not read or checksum the selected file.";
let download = new FileHash();

function digestOf(bytes) {
  const hash = new FileHash();
  hash.update(bytes);
  return hash.digest();
}

self.onmessage = async (event) => {
  const { id, type } = event.data || {};
  try {
    if (type === "file") {
      const file = event.data.file;
      const hash = new FileHash();
      for (let at = 0; at < file.size; at += SLICE) {
        hash.update(new Uint8Array(await file.slice(at, at + SLICE).arrayBuffer()));
        self.postMessage({ id, progress: Math.min(file.size, at + SLICE) });
      }
      self.postMessage({ id, value: hash.digest() });
    } else if (type === "chunk") {
      const bytes = event.data.bytes;
      download.update(bytes);
      self.postMessage({ id, value: digestOf(bytes) });
    } else if (type === "finish") {
      const value = download.digest();
      download = new FileHash();
      self.postMessage({ id, value });
    } else {
      self.postMessage({ id, error: FAILURE });
    }
  } catch {
    self.postMessage({ id, error: FAILURE });
  }
};

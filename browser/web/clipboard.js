// Clipboard envelopes as the Host opens and seals them: "QCB1" requests and
// "QCA1" receipts, AES-256-GCM under keys derived per session and direction.
// The session key stays in the stream worker.

export const CLIPBOARD_MAX_TEXT = 1048576;
export const CLIPBOARD_HEADER = 48;
export const CLIPBOARD_MAX_REQUEST = CLIPBOARD_HEADER + 8 + CLIPBOARD_MAX_TEXT;
export const CLIPBOARD_STATUS = Object.freeze({ ready: 0, unavailable: 1, unsupported: 2, busy: 3, stale: 4, invalid: 5 });

// The Host derives its keys from the same two labels.
const REQUEST_LABEL = "Veltrane clipboard request key v1";
const RECEIPT_LABEL = "Veltrane clipboard receipt key v1";
const MAX_PLAINTEXT = 8 + CLIPBOARD_MAX_TEXT;

export function hexToBytes(text) {
  if (typeof text !== "string" || text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) {
    throw new Error("Invalid hexadecimal value");
  }
  const bytes = new Uint8Array(text.length / 2);
  for (let index = 0; index < bytes.length; ++index) {
    bytes[index] = parseInt(text.substr(index * 2, 2), 16);
  }
  return bytes;
}

export function bytesToHex(bytes) {
  return Array.from(bytes, (value) => value.toString(16).padStart(2, "0")).join("");
}

export function sessionFromReady(ready) {
  if (!ready || ready.clipboardProtocol !== 1) {
    return null;
  }
  let id;
  let key;
  try {
    id = hexToBytes(ready.clipboardSession);
    key = hexToBytes(ready.clipboardKey);
  } catch {
    throw new Error("Invalid clipboard session metadata");
  }
  if (id.length !== 16 || key.length !== 16) {
    throw new Error("Invalid clipboard session metadata");
  }
  return { id, key };
}

export function validClipboardText(text) {
  if (typeof text !== "string") {
    return false;
  }
  for (let index = 0; index < text.length; ++index) {
    const unit = text.charCodeAt(index);
    if (unit === 0) {
      return false;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(index + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) {
        return false;
      }
      ++index;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return false;
    }
  }
  return new TextEncoder().encode(text).length <= CLIPBOARD_MAX_TEXT;
}

async function directionKey(session, label) {
  const subtle = globalThis.crypto.subtle;
  const labelBytes = new TextEncoder().encode(label);
  const message = new Uint8Array(labelBytes.length + session.id.length);
  message.set(labelBytes);
  message.set(session.id, labelBytes.length);
  const hmac = await subtle.importKey("raw", session.key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const derived = new Uint8Array(await subtle.sign("HMAC", hmac, message));
  return subtle.importKey("raw", derived, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

function writeSequence(target, sequence) {
  const view = new DataView(target.buffer, target.byteOffset, 8);
  view.setUint32(0, Math.floor(sequence / 0x100000000));
  view.setUint32(4, sequence % 0x100000000);
}

function readSequence(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, 8);
  return view.getUint32(0) * 0x100000000 + view.getUint32(4);
}

async function seal(session, label, magic, plaintext) {
  if (plaintext.length > MAX_PLAINTEXT) {
    throw new Error("Clipboard payload is too large");
  }
  const out = new Uint8Array(CLIPBOARD_HEADER + plaintext.length);
  out.set(new TextEncoder().encode(magic), 0);
  out.set(session.id, 4);
  globalThis.crypto.getRandomValues(out.subarray(20, 32));
  const key = await directionKey(session, label);
  const sealed = new Uint8Array(await globalThis.crypto.subtle.encrypt(
    { name: "AES-GCM", iv: out.slice(20, 32), additionalData: out.slice(0, 20), tagLength: 128 }, key, plaintext));
  out.set(sealed.subarray(sealed.length - 16), 32);
  out.set(sealed.subarray(0, sealed.length - 16), 48);
  if (out.length > CLIPBOARD_MAX_REQUEST) {
    throw new Error("Clipboard request is too large");
  }
  return out;
}

export async function sealClipboard(session, sequence, text) {
  if (!validClipboardText(text)) {
    throw new Error("Clipboard text is malformed or larger than 1 MiB");
  }
  const encoded = new TextEncoder().encode(text);
  const plaintext = new Uint8Array(8 + encoded.length);
  writeSequence(plaintext, sequence);
  plaintext.set(encoded, 8);
  return seal(session, REQUEST_LABEL, "QCB1", plaintext);
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((value, index) => value === b[index]);
}

export async function openClipboardReceipt(session, envelope, sequence) {
  let magic = "";
  try {
    magic = new TextDecoder("utf-8", { fatal: true }).decode(envelope.subarray(0, 4));
  } catch {
    magic = "";
  }
  if (magic !== "QCA1" || envelope.length < 56 || envelope.length > CLIPBOARD_MAX_REQUEST ||
      !sameBytes(envelope.subarray(4, 20), session.id)) {
    throw new Error("Invalid clipboard envelope");
  }
  const sealed = new Uint8Array(envelope.length - 32);
  sealed.set(envelope.subarray(48), 0);
  sealed.set(envelope.subarray(32, 48), envelope.length - 48);
  const key = await directionKey(session, RECEIPT_LABEL);
  const plaintext = new Uint8Array(await globalThis.crypto.subtle.decrypt(
    { name: "AES-GCM", iv: envelope.slice(20, 32), additionalData: envelope.slice(0, 20), tagLength: 128 }, key, sealed));
  if (plaintext.length !== 10 || readSequence(plaintext) !== sequence) {
    throw new Error("Clipboard receipt sequence does not match");
  }
  const status = plaintext[8];
  const gesture = plaintext[9];
  if (status > 5 || gesture < 1 || gesture > 3) {
    throw new Error("Invalid clipboard receipt values");
  }
  return { status, gesture };
}

const GESTURES = {
  1: { modifiers: ["ControlLeft"], key: "KeyV" },
  2: { modifiers: ["ControlLeft", "ShiftLeft"], key: "KeyV" },
  3: { modifiers: ["ShiftLeft"], key: "Insert" },
};

export function clipboardGestureStates(gesture) {
  const found = GESTURES[gesture];
  if (!found) {
    throw new Error("Invalid clipboard gesture");
  }
  return [new Set(found.modifiers), new Set([...found.modifiers, found.key]), new Set(found.modifiers), new Set()];
}

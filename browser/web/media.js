// Media as it arrives from the gateway: audio (and video) fragments rebuilt
// into records with their GF(2^8) parity, video frames put in id order behind
// a key frame, framed control records, the recovery stream, and the codec
// found in a key frame. Imports without a DOM.
import { hevcCanonical, hevcDescription, nalUnits } from "./hevc.js";
import { av1Description } from "./av1.js";
import { UnsupportedProfileError } from "./profiles.js";

export const FRAGMENT_HEADER = 32;
export const FRAGMENT_PAYLOAD = 960;
export const FRAGMENT_GROUP = 8;
export const PARITY_FRAGMENTS = 3;
export const MAX_MEDIA_PAYLOAD = 4 * 1024 * 1024;
export const MAX_RECOVERY_RECORD = MAX_MEDIA_PAYLOAD + 24;
export const MAX_CONTROL_RECORD = 8192;
const MAX_RECORDS_IN_PROGRESS = 16;
const MAX_REASSEMBLY_BYTES = 3 * MAX_MEDIA_PAYLOAD;
const MAX_COMPLETED_KEYS = 256;
const MAX_ORDER_BYTES = 16 * 1024 * 1024;
const MAX_ORDER_AGE_MS = 9000;

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1; 2 generates the whole field.
const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
(() => {
  let value = 1;
  for (let power = 0; power < 255; ++power) {
    EXP[power] = value;
    LOG[value] = power;
    value <<= 1;
    if (value & 0x100) {
      value ^= 0x11d;
    }
  }
  for (let power = 255; power < 512; ++power) {
    EXP[power] = EXP[power - 255];
  }
})();

export function gfMul(a, b) {
  return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
}

export function gfPow(a, power) {
  let result = 1;
  let base = a & 0xff;
  for (let left = power; left > 0; left = Math.floor(left / 2)) {
    if (left % 2 === 1) {
      result = gfMul(result, base);
    }
    base = gfMul(base, base);
  }
  return result;
}

// The parity coefficient of ordinal p for column c of a group; the sum is an
// integer sum, so every matrix of up to 3 rows is invertible.
export function parityCoefficient(ordinal, column) {
  return ordinal === 0 ? 1 : gfPow(column + ordinal + 8, 254);
}

// Gauss-Jordan inversion of a small square matrix; null when singular.
export function gfInvert(matrix) {
  const n = matrix.length;
  const rows = matrix.map((row, index) => {
    const extended = row.slice();
    for (let column = 0; column < n; ++column) {
      extended.push(column === index ? 1 : 0);
    }
    return extended;
  });
  for (let column = 0; column < n; ++column) {
    let pivot = column;
    while (pivot < n && rows[pivot][column] === 0) {
      ++pivot;
    }
    if (pivot === n) {
      return null;
    }
    [rows[column], rows[pivot]] = [rows[pivot], rows[column]];
    const inverse = gfPow(rows[column][column], 254);
    rows[column] = rows[column].map((value) => gfMul(value, inverse));
    for (let other = 0; other < n; ++other) {
      const factor = rows[other][column];
      if (other !== column && factor !== 0) {
        rows[other] = rows[other].map((value, index) => value ^ gfMul(factor, rows[column][index]));
      }
    }
  }
  return rows.map((row) => row.slice(n));
}

function readU32(bytes, at) {
  return ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
}

function readU16(bytes, at) {
  return (bytes[at] << 8) | bytes[at + 1];
}

// A 64-bit big-endian time; Infinity when it is not below 2^53.
function readTime(bytes, at) {
  const high = readU32(bytes, at);
  return high >= 0x200000 ? Infinity : high * 0x100000000 + readU32(bytes, at + 4);
}

function fragmentLength(size, index) {
  return Math.min(FRAGMENT_PAYLOAD, size - index * FRAGMENT_PAYLOAD);
}

// The receiver's acceptance rule; the fields of a usable fragment, or null.
export function parseFragment(datagram) {
  if (!(datagram instanceof Uint8Array) || datagram.length < 33 || datagram.length > 1200) {
    return null;
  }
  const kind = datagram[3];
  if (datagram[0] !== 0x51 || datagram[1] !== 0x4c || datagram[2] !== 1 || (kind !== 1 && kind !== 2)) {
    return null;
  }
  const flags = datagram[4];
  const parity = (flags & 2) !== 0;
  if (flags > 15 || (!parity && flags > 1) || (parity && flags >> 2 >= PARITY_FRAGMENTS)) {
    return null;
  }
  if (datagram[5] !== FRAGMENT_GROUP) {
    return null;
  }
  const time = readTime(datagram, 12);
  const size = readU32(datagram, 20);
  const count = readU16(datagram, 24);
  const index = readU16(datagram, 6);
  if (!Number.isFinite(time) || size < 1 || size > MAX_MEDIA_PAYLOAD || readU16(datagram, 26) !== FRAGMENT_PAYLOAD ||
      count !== Math.ceil(size / FRAGMENT_PAYLOAD) || index >= count) {
    return null;
  }
  const body = datagram.subarray(FRAGMENT_HEADER);
  const expected = fragmentLength(size, index);
  if (parity ? index % FRAGMENT_GROUP !== 0 || (body.length !== FRAGMENT_PAYLOAD && body.length !== expected)
             : body.length !== expected) {
    return null;
  }
  return { kind, id: readU32(datagram, 8), time, size, count, index, key: (flags & 1) === 1, parity,
           ordinal: flags >> 2, body };
}

function deadlineOf(record) {
  if (record.kind === 2) {
    return 40;
  }
  return record.key ? 1750 : 80;
}

// Rebuilds records from fragments within tight deadlines and bounded memory.
export class Reassembler {
  constructor() {
    this.frames = new Map();
    this.completed = new Set();
    this.bytes = 0;
    this.recovered = 0;
    this.dropped = 0;
  }

  add(datagram, now) {
    this.expire(now);
    const fragment = parseFragment(datagram);
    if (!fragment) {
      return null;
    }
    const key = `${fragment.kind}/${fragment.id}`;
    if (this.completed.has(key)) {
      return null;
    }
    let record = this.frames.get(key);
    if (!record) {
      while (this.frames.size >= MAX_RECORDS_IN_PROGRESS ||
             (this.frames.size > 0 && this.bytes + fragment.size > MAX_REASSEMBLY_BYTES)) {
        const [oldest] = this.frames.keys();
        this.retire(oldest);
        ++this.dropped;
      }
      record = { kind: fragment.kind, id: fragment.id, time: fragment.time, size: fragment.size,
                 count: fragment.count, fragmentSize: FRAGMENT_PAYLOAD, key: fragment.key, created: now,
                 data: new Uint8Array(fragment.size), received: new Uint8Array(fragment.count), have: 0,
                 parity: new Map() };
      this.frames.set(key, record);
      this.bytes += record.size;
    }
    if (fragment.time !== record.time || fragment.size !== record.size || fragment.key !== record.key) {
      return null;
    }
    if (fragment.parity) {
      let stored = record.parity.get(fragment.index);
      if (!stored) {
        stored = [];
        record.parity.set(fragment.index, stored);
      }
      if (!stored.some((entry) => entry.ordinal === fragment.ordinal)) {
        stored.push({ ordinal: fragment.ordinal, body: fragment.body.slice() });
      }
    } else if (!record.received[fragment.index]) {
      record.data.set(fragment.body, fragment.index * FRAGMENT_PAYLOAD);
      record.received[fragment.index] = 1;
      ++record.have;
    }
    this.recoverGroup(record, Math.floor(fragment.index / FRAGMENT_GROUP) * FRAGMENT_GROUP);
    if (record.have === record.count) {
      this.retire(key);
      return { kind: record.kind, id: record.id, time: record.time, key: record.key, size: record.size,
               created: record.created, data: record.data };
    }
    return null;
  }

  expire(now) {
    for (const [key, record] of this.frames) {
      if (now - record.created > deadlineOf(record)) {
        this.retire(key);
        ++this.dropped;
      }
    }
  }

  retire(key) {
    const record = this.frames.get(key);
    if (record) {
      this.frames.delete(key);
      this.bytes -= record.size;
    }
    this.completed.add(key);
    while (this.completed.size > MAX_COMPLETED_KEYS) {
      const [oldest] = this.completed;
      this.completed.delete(oldest);
    }
  }

  recoverGroup(record, start) {
    const end = Math.min(start + FRAGMENT_GROUP, record.count);
    const missing = [];
    for (let index = start; index < end; ++index) {
      if (!record.received[index]) {
        missing.push(index);
      }
    }
    if (missing.length === 0) {
      record.parity.delete(start);
      return;
    }
    const stored = record.parity.get(start) || [];
    if (missing.length > PARITY_FRAGMENTS || stored.length < missing.length) {
      return;
    }
    const used = stored.slice(0, missing.length);
    const inverse = gfInvert(used.map(({ ordinal }) => missing.map((index) => parityCoefficient(ordinal, index - start))));
    if (!inverse) {
      return;
    }
    const length = used[0].body.length;
    const values = new Uint8Array(used.length);
    for (let k = 0; k < length; ++k) {
      used.forEach(({ ordinal, body }, row) => {
        let value = k < body.length ? body[k] : 0;
        for (let index = start; index < end; ++index) {
          if (record.received[index] && k < fragmentLength(record.size, index)) {
            value ^= gfMul(parityCoefficient(ordinal, index - start), record.data[index * FRAGMENT_PAYLOAD + k]);
          }
        }
        values[row] = value;
      });
      missing.forEach((index, column) => {
        if (k < fragmentLength(record.size, index)) {
          let value = 0;
          for (let row = 0; row < used.length; ++row) {
            value ^= gfMul(inverse[column][row], values[row]);
          }
          record.data[index * FRAGMENT_PAYLOAD + k] = value;
        }
      });
    }
    for (const index of missing) {
      record.received[index] = 1;
      ++record.have;
      ++this.recovered;
    }
    record.parity.delete(start);
  }
}

// Video frames in id order, delivered only from a key frame on.
export class VideoOrder {
  constructor() {
    this.pending = new Map();
    this.pendingBytes = 0;
    this.next = null;
    this.waitingKey = true;
    this.last = -1;
  }

  push(frame) {
    if (frame.id <= this.last) {
      return [];
    }
    if (this.waitingKey || (frame.key && frame.id > this.next)) {
      if (!frame.key) {
        return [];
      }
      this.pending.clear();
      this.pendingBytes = 0;
      this.next = frame.id;
      this.waitingKey = false;
    }
    if (this.pending.has(frame.id)) {
      return [];
    }
    this.pending.set(frame.id, frame);
    this.pendingBytes += frame.size;
    const ready = [];
    while (this.pending.has(this.next)) {
      const delivered = this.pending.get(this.next);
      this.pending.delete(this.next);
      this.pendingBytes -= delivered.size;
      ready.push(delivered);
      this.last = this.next;
      ++this.next;
    }
    return ready;
  }

  reset() {
    this.pending.clear();
    this.pendingBytes = 0;
    this.next = null;
    this.waitingKey = true;
  }

  expired(now) {
    if (this.pendingBytes > MAX_ORDER_BYTES) {
      return true;
    }
    for (const frame of this.pending.values()) {
      if (now - frame.created > MAX_ORDER_AGE_MS) {
        return true;
      }
    }
    return false;
  }
}

function concat(first, second) {
  if (first.length === 0) {
    return second;
  }
  const joined = new Uint8Array(first.length + second.length);
  joined.set(first);
  joined.set(second, first.length);
  return joined;
}

export function framedJSON(value) {
  const text = new TextEncoder().encode(JSON.stringify(value));
  if (text.length > MAX_CONTROL_RECORD) {
    throw new Error("Control message too large");
  }
  const framed = new Uint8Array(4 + text.length);
  new DataView(framed.buffer).setUint32(0, text.length);
  framed.set(text, 4);
  return framed;
}

// Reads length-framed JSON records off a stream and hands them over one at a
// time, in order.
export async function readJSON(readable, handler) {
  const reader = readable.getReader();
  const decoder = new TextDecoder("utf-8", { fatal: true });
  let buffered = new Uint8Array(0);
  for (;;) {
    while (buffered.length >= 4) {
      const length = readU32(buffered, 0);
      if (length === 0 || length > MAX_CONTROL_RECORD) {
        throw new Error("Invalid control record");
      }
      if (buffered.length < 4 + length) {
        break;
      }
      const record = JSON.parse(decoder.decode(buffered.subarray(4, 4 + length)));
      buffered = buffered.slice(4 + length);
      await handler(record);
    }
    const { value, done } = await reader.read();
    if (done) {
      return;
    }
    buffered = concat(buffered, value);
  }
}

// Whole video records behind a 4-byte length on the recovery stream.
export class RecoveryReader {
  constructor(reader) {
    this.reader = reader;
    this.buffered = new Uint8Array(0);
  }

  async read(now) {
    for (;;) {
      if (this.buffered.length >= 4) {
        const length = readU32(this.buffered, 0);
        if (length < 24 || length > MAX_RECOVERY_RECORD) {
          throw new Error("Invalid recovery record size");
        }
        if (this.buffered.length >= 4 + length) {
          const record = this.buffered.subarray(4, 4 + length);
          this.buffered = this.buffered.slice(4 + length);
          return parseRecoveryRecord(record, typeof now === "function" ? now() : now);
        }
      }
      const { value, done } = await this.reader.read();
      if (done) {
        return null;
      }
      this.buffered = concat(this.buffered, value);
    }
  }
}

function parseRecoveryRecord(record, now) {
  const time = readTime(record, 12);
  if (record[0] !== 0x51 || record[1] !== 0x4c || record[2] !== 1 || record[3] !== 1 || record[4] > 1 ||
      readU32(record, 20) !== record.length - 24 || !Number.isFinite(time)) {
    throw new Error("Invalid recovery frame");
  }
  return { type: 1, key: record[4] === 1, id: readU32(record, 8), timestamp: time, size: record.length - 24,
           created: now, data: record.slice(24) };
}

function hex2(value) {
  return value.toString(16).padStart(2, "0");
}

// The codec of a key frame, its decoder description and the bytes to decode.
export function detectVideoCodec(bytes, family) {
  if (family === "av1") {
    const { codec, info } = av1Description(bytes);
    return { codec, description: undefined, info, data: bytes };
  }
  const units = nalUnits(bytes);
  if (units.some((unit) => ((unit[0] >> 1) & 0x3f) === 33)) {
    const { codec, description, info } = hevcDescription(bytes);
    return { codec, description, info, data: hevcCanonical(bytes) };
  }
  for (const unit of units) {
    if ((unit[0] & 0x1f) === 7 && unit.length >= 4) {
      return { codec: `avc1.${hex2(unit[1])}${hex2(unit[2])}${hex2(unit[3])}`, description: undefined, info: null,
               data: bytes };
    }
  }
  throw new Error("Host keyframe has no supported sequence header");
}

const PROFILE_CHECKS = {
  "h264-high": (detected) => /^avc1\.64/i.test(detected.codec),
  "av1-main": ({ info }) => !!info && info.profile === 0 && info.bitDepth === 8 && info.subsamplingX === 1 &&
                            info.subsamplingY === 1,
  "hevc-main": ({ info }) => !!info && info.profileIdc === 1 && info.bitDepthLuma === 8 && info.chromaFormat === 1,
  "hevc-main10": ({ info }) => !!info && info.profileIdc === 2 && info.bitDepthLuma === 10 && info.chromaFormat === 1,
};

export function validateStreamProfile(detected, settings) {
  const profile = settings && settings.videoProfile;
  if (!profile) {
    return;
  }
  const check = PROFILE_CHECKS[profile];
  if (!check || !check(detected)) {
    throw new UnsupportedProfileError(detected.codec, "Host encoded a different profile than negotiated");
  }
  const info = detected.info;
  if (info && (info.displayWidth !== settings.width || info.displayHeight !== settings.height)) {
    throw new UnsupportedProfileError(detected.codec, "Host dimensions do not match the selected resolution");
  }
  if ((settings.presentation || "sdr") === "sdr" && info && (info.transfer === 16 || info.transfer === 18)) {
    throw new UnsupportedProfileError(detected.codec, "HDR transfer function requires an SDR stream for this canvas");
  }
}

const AUDIO_WAIT_MS = 15;
const AUDIO_JUMP = 20;
const AUDIO_WAITING = 16;
const AUDIO_STEPS = 16;
const AUDIO_RECORD_US = 5000;

// Audio records in id order: a missing one becomes 5 ms of silence once its
// successor has waited 15 ms, and a jump of more than 20 restarts playback.
// sink: decode(record, timestamp), silence(), reset(), busy() -> true when
// the decoder holds too much to take another record.
export class AudioOrder {
  constructor(sink) {
    this.sink = sink;
    this.last = 0;
    this.waiting = new Map();
  }

  push(record, now) {
    if (record.id <= this.last) {
      return;
    }
    if (this.waiting.size >= AUDIO_WAITING) {
      this.waiting.clear();
    }
    this.waiting.set(record.id, record);
    this.drain(now);
  }

  drain(now) {
    for (let step = 0; step < AUDIO_STEPS; ++step) {
      const next = this.last + 1;
      const record = this.waiting.get(next);
      if (record) {
        this.waiting.delete(next);
        this.last = next;
        if (this.sink.busy()) {
          this.sink.silence();
        } else {
          this.sink.decode(record, next * AUDIO_RECORD_US);
        }
        continue;
      }
      let lowest = null;
      for (const waiting of this.waiting.values()) {
        if (!lowest || waiting.id < lowest.id) {
          lowest = waiting;
        }
      }
      if (!lowest || now - lowest.created < AUDIO_WAIT_MS) {
        return;
      }
      if (lowest.id - next > AUDIO_JUMP) {
        this.last = lowest.id - 1;
        this.sink.reset();
      } else {
        this.last = next;
        this.sink.silence();
      }
    }
  }

  clear() {
    this.waiting.clear();
  }
}

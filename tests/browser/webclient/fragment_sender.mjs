// The gateway's sender side of audio fragments, written here from the wire
// rules so the web client's reassembly can be checked against an independent
// encoder: data fragments of a group, then its three parity fragments.
const PAYLOAD = 960;

function gfMul(a, b) {
  let result = 0;
  for (; b > 0; b >>= 1) {
    if (b & 1) {
      result ^= a;
    }
    a = (a & 0x80) ? ((a << 1) ^ 0x11d) & 0xff : a << 1;
  }
  return result;
}

function gfPow(a, power) {
  let result = 1;
  for (; power > 0; power >>= 1) {
    if (power & 1) {
      result = gfMul(result, a);
    }
    a = gfMul(a, a);
  }
  return result;
}

const coefficient = (ordinal, column) => (ordinal === 0 ? 1 : gfPow(column + ordinal + 8, 254));

export function mediaRecord(kind, flags, id, time, payload) {
  const record = new Uint8Array(24 + payload.length);
  const view = new DataView(record.buffer);
  record.set([0x51, 0x4c, 1, kind, flags]);
  view.setUint32(8, id);
  view.setUint32(12, Math.floor(time / 0x100000000));
  view.setUint32(16, time % 0x100000000);
  view.setUint32(20, payload.length);
  record.set(payload, 24);
  return record;
}

// Every datagram of one record, in sending order, each tagged with what it is.
export function fragments(record) {
  const size = record.length - 24;
  const count = Math.ceil(size / PAYLOAD);
  const header = (index, flags) => {
    const out = new Uint8Array(32);
    out.set(record.subarray(0, 24));
    out[4] = flags;
    out[5] = 8;
    out[6] = index >> 8;
    out[7] = index & 0xff;
    out[24] = count >> 8;
    out[25] = count & 0xff;
    out[26] = PAYLOAD >> 8;
    out[27] = PAYLOAD & 0xff;
    return out;
  };
  const slice = (index) => record.subarray(24 + index * PAYLOAD, 24 + Math.min(size, (index + 1) * PAYLOAD));
  const join = (head, body) => {
    const out = new Uint8Array(head.length + body.length);
    out.set(head);
    out.set(body, head.length);
    return out;
  };
  const sent = [];
  for (let start = 0; start < count; start += 8) {
    for (let index = start; index < Math.min(count, start + 8); ++index) {
      sent.push({ group: start, parity: false, index, bytes: join(header(index, record[4]), slice(index)) });
    }
    const length = Math.min(PAYLOAD, size - start * PAYLOAD);
    for (let ordinal = 0; ordinal < 3; ++ordinal) {
      const parity = new Uint8Array(length);
      for (let column = 0; column < 8 && start + column < count; ++column) {
        const data = slice(start + column);
        const factor = coefficient(ordinal, column);
        for (let k = 0; k < data.length; ++k) {
          parity[k] ^= gfMul(factor, data[k]);
        }
      }
      sent.push({ group: start, parity: true, ordinal, index: start,
                  bytes: join(header(start, record[4] | 2 | (ordinal << 2)), parity) });
    }
  }
  return sent;
}

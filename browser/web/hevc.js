// HEVC key frames: NAL units behind start codes, the sequence parameter set,
// the codec string and the decoder configuration record, and the
// length-prefixed form the decoder takes when it has a description.

const VPS = 32;
const SPS = 33;
const PPS = 34;

// Every NAL unit after a 3- or 4-byte start code, trailing zero bytes removed.
export function nalUnits(bytes) {
  const starts = [];
  for (let at = 0; at + 2 < bytes.length; ++at) {
    if (bytes[at] === 0 && bytes[at + 1] === 0 && bytes[at + 2] === 1) {
      starts.push(at + 3);
      at += 2;
    }
  }
  const units = [];
  starts.forEach((start, index) => {
    let end = index + 1 < starts.length ? starts[index + 1] - 3 : bytes.length;
    while (end > start && bytes[end - 1] === 0) {
      --end;
    }
    if (end > start) {
      units.push(bytes.subarray(start, end));
    }
  });
  return units;
}

function unitType(unit) {
  return (unit[0] >> 1) & 0x3f;
}

// The payload without its 2-byte header and emulation-prevention bytes.
export function rbsp(unit) {
  const out = [];
  let zeros = 0;
  for (let at = 2; at < unit.length; ++at) {
    const value = unit[at];
    if (zeros >= 2 && value === 3 && (at + 1 >= unit.length || unit[at + 1] <= 3)) {
      zeros = 0;
      continue;
    }
    out.push(value);
    zeros = value === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

// Reads bits most significant first; `name` goes into the truncation error.
export class BitReader {
  constructor(bytes, name) {
    this.bytes = bytes;
    this.position = 0;
    this.name = name;
  }

  bit() {
    if (this.position >= this.bytes.length * 8) {
      throw new Error(`Truncated ${this.name} sequence`);
    }
    const value = (this.bytes[this.position >> 3] >> (7 - (this.position & 7))) & 1;
    ++this.position;
    return value;
  }

  bits(count) {
    let value = 0;
    for (let index = 0; index < count; ++index) {
      value = value * 2 + this.bit();
    }
    return value;
  }

  skip(count) {
    for (let index = 0; index < count; ++index) {
      this.bit();
    }
  }

  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      if (++zeros > 31) {
        throw new Error(`Invalid ${this.name} Exp-Golomb code`);
      }
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }
}

export function parseHevcSps(unit) {
  if (!unit || unit.length < 2 || unitType(unit) !== SPS) {
    throw new Error("Not a HEVC SPS NAL");
  }
  const reader = new BitReader(rbsp(unit), "HEVC");
  reader.skip(4);
  const maxSubLayersMinus1 = reader.bits(3);
  const temporalIdNesting = reader.bit();
  const profileSpace = reader.bits(2);
  const tier = reader.bit();
  const profileIdc = reader.bits(5);
  const compatibility = reader.bits(32);
  const constraints = [];
  for (let index = 0; index < 6; ++index) {
    constraints.push(reader.bits(8));
  }
  const levelIdc = reader.bits(8);
  const subLayers = [];
  for (let index = 0; index < maxSubLayersMinus1; ++index) {
    subLayers.push({ profile: reader.bit(), level: reader.bit() });
  }
  if (maxSubLayersMinus1 > 0) {
    reader.skip(2 * (8 - maxSubLayersMinus1));
  }
  for (const layer of subLayers) {
    reader.skip((layer.profile ? 88 : 0) + (layer.level ? 8 : 0));
  }
  reader.ue();
  const chromaFormat = reader.ue();
  let separateColourPlanes = 0;
  if (chromaFormat === 3) {
    separateColourPlanes = reader.bit();
  }
  const width = reader.ue();
  const height = reader.ue();
  const window = { left: 0, right: 0, top: 0, bottom: 0 };
  if (reader.bit()) {
    window.left = reader.ue();
    window.right = reader.ue();
    window.top = reader.ue();
    window.bottom = reader.ue();
  }
  const bitDepthLuma = reader.ue() + 8;
  const bitDepthChroma = reader.ue() + 8;
  if (width === 0 || height === 0 || chromaFormat > 3 || bitDepthLuma > 16 || bitDepthChroma > 16) {
    throw new Error("Invalid HEVC SPS metadata");
  }
  const arrayType = separateColourPlanes ? 0 : chromaFormat;
  const subWidth = arrayType === 1 || arrayType === 2 ? 2 : 1;
  const subHeight = arrayType === 1 ? 2 : 1;
  const displayWidth = width - (window.left + window.right) * subWidth;
  const displayHeight = height - (window.top + window.bottom) * subHeight;
  if (displayWidth <= 0 || displayHeight <= 0) {
    throw new Error("Invalid HEVC cropping");
  }
  return { maxSubLayers: maxSubLayersMinus1 + 1, temporalIdNesting, profileSpace, tier, profileIdc, compatibility,
           constraints, levelIdc, chromaFormat, bitDepthLuma, bitDepthChroma, width, height, displayWidth,
           displayHeight };
}

function reverseBits32(value) {
  let result = 0;
  for (let index = 0; index < 32; ++index) {
    result = result * 2 + (Math.floor(value / 2 ** index) & 1);
  }
  return result;
}

export function hevcCodecString(info) {
  const space = ["", "A", "B", "C"][info.profileSpace];
  const constraints = info.constraints.slice();
  while (constraints.length > 0 && constraints[constraints.length - 1] === 0) {
    constraints.pop();
  }
  const flags = constraints.length === 0 ? "00"
    : constraints.map((value) => value.toString(16).toUpperCase().padStart(2, "0")).join(".");
  return `hvc1.${space}${info.profileIdc}.${reverseBits32(info.compatibility).toString(16).toUpperCase()}.` +
         `${info.tier ? "H" : "L"}${info.levelIdc}.${flags}`;
}

// The HEVC decoder configuration record from the key frame's VPS, SPS and PPS.
export function hevcDescription(bytes) {
  const units = nalUnits(bytes);
  const arrays = [VPS, SPS, PPS].map((type) => ({ type, units: units.filter((unit) => unitType(unit) === type) }));
  for (const [index, name] of ["VPS", "SPS", "PPS"].entries()) {
    if (arrays[index].units.length === 0) {
      throw new Error(`H.265 keyframe has no ${name}`);
    }
  }
  for (const array of arrays) {
    if (array.units.length > 0xffff || array.units.some((unit) => unit.length > 0xffff)) {
      throw new Error("HEVC metadata is too large");
    }
  }
  const info = parseHevcSps(arrays[1].units[0]);
  const expected = 23 + arrays.reduce((sum, array) => sum + 3 + array.units.reduce((total, unit) => total + 2 + unit.length, 0), 0);
  const out = new Uint8Array(expected);
  const view = new DataView(out.buffer);
  let at = 0;
  const u8 = (value) => { out[at++] = value; };
  const u16 = (value) => { view.setUint16(at, value); at += 2; };
  u8(1);
  u8((info.profileSpace << 6) | (info.tier << 5) | info.profileIdc);
  view.setUint32(at, info.compatibility);
  at += 4;
  info.constraints.forEach(u8);
  u8(info.levelIdc);
  u16(0xf000);
  u8(0xfc);
  u8(0xfc | info.chromaFormat);
  u8(0xf8 | (info.bitDepthLuma - 8));
  u8(0xf8 | (info.bitDepthChroma - 8));
  u16(0);
  u8(((info.maxSubLayers & 7) << 3) | (info.temporalIdNesting << 2) | 3);
  u8(arrays.length);
  for (const array of arrays) {
    u8(0x80 | array.type);
    u16(array.units.length);
    for (const unit of array.units) {
      u16(unit.length);
      out.set(unit, at);
      at += unit.length;
    }
  }
  if (at !== expected) {
    throw new Error("HEVC description length mismatch");
  }
  return { description: out, info, codec: hevcCodecString(info) };
}

// Every NAL unit of the access unit behind a 4-byte big-endian length.
export function hevcCanonical(bytes) {
  const units = nalUnits(bytes);
  if (units.length === 0) {
    throw new Error("HEVC access unit has no NAL units");
  }
  const out = new Uint8Array(units.reduce((sum, unit) => sum + 4 + unit.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const unit of units) {
    view.setUint32(at, unit.length);
    out.set(unit, at + 4);
    at += 4 + unit.length;
  }
  return out;
}

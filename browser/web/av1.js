// AV1 key frames: the OBUs of a temporal unit and the sequence header up to
// its colour configuration, for the codec string and the profile check.
import { BitReader } from "./hevc.js";

const SEQUENCE_HEADER = 1;

function leb128(bytes, at) {
  let value = 0;
  for (let index = 0; index < 8; ++index) {
    if (at + index >= bytes.length) {
      throw new Error("Truncated AV1 OBU size");
    }
    const byte = bytes[at + index];
    value += (byte & 0x7f) * 2 ** (7 * index);
    if ((byte & 0x80) === 0) {
      return { value, length: index + 1 };
    }
  }
  throw new Error("Invalid AV1 OBU size");
}

// Each OBU's type and payload.
export function av1Obus(bytes) {
  const obus = [];
  let at = 0;
  while (at < bytes.length) {
    const header = bytes[at];
    const extension = (header >> 2) & 1;
    if ((header & 0x80) !== 0 || (header & 1) !== 0 || (header & 2) === 0) {
      throw new Error("Invalid AV1 OBU header");
    }
    let position = at + 1;
    if (extension) {
      if (position >= bytes.length) {
        throw new Error("Truncated AV1 OBU");
      }
      if ((bytes[position] & 7) !== 0) {
        throw new Error("Invalid AV1 OBU extension");
      }
      ++position;
    }
    const size = leb128(bytes, position);
    position += size.length;
    if (position + size.value > bytes.length) {
      throw new Error("Truncated AV1 OBU");
    }
    obus.push({ type: (header >> 3) & 0x0f, payload: bytes.subarray(position, position + size.value) });
    at = position + size.value;
  }
  return obus;
}

function uvlc(reader) {
  let zeros = 0;
  while (reader.bit() === 0) {
    ++zeros;
    if (zeros >= 32) {
      return 2 ** 32 - 1;
    }
  }
  return reader.bits(zeros) + 2 ** zeros - 1;
}

export function parseAv1SequenceHeader(payload) {
  const reader = new BitReader(payload, "AV1");
  const profile = reader.bits(3);
  const stillPicture = reader.bit();
  const reduced = reader.bit();
  if (profile > 2 || (reduced && !stillPicture)) {
    throw new Error("Invalid AV1 sequence profile");
  }
  let level = 0;
  let tier = 0;
  if (reduced) {
    level = reader.bits(5);
  } else {
    let decoderModel = 0;
    let bufferDelayLength = 0;
    if (reader.bit()) {
      reader.skip(64);
      if (reader.bit()) {
        uvlc(reader);
      }
      decoderModel = reader.bit();
      if (decoderModel) {
        bufferDelayLength = reader.bits(5) + 1;
        reader.skip(32 + 5 + 5);
      }
    }
    const initialDisplayDelay = reader.bit();
    const points = reader.bits(5) + 1;
    for (let index = 0; index < points; ++index) {
      reader.skip(12);
      const pointLevel = reader.bits(5);
      const pointTier = pointLevel > 7 ? reader.bit() : 0;
      if (index === 0) {
        level = pointLevel;
        tier = pointTier;
      }
      if (decoderModel && reader.bit()) {
        reader.skip(2 * bufferDelayLength + 1);
      }
      if (initialDisplayDelay && reader.bit()) {
        reader.skip(4);
      }
    }
  }
  const widthBits = reader.bits(4) + 1;
  const heightBits = reader.bits(4) + 1;
  const width = reader.bits(widthBits) + 1;
  const height = reader.bits(heightBits) + 1;
  if (!reduced && reader.bit()) {
    reader.skip(4 + 3);
  }
  reader.skip(3);
  if (!reduced) {
    reader.skip(4);
    const orderHint = reader.bit();
    if (orderHint) {
      reader.skip(2);
    }
    const forceScreenContent = reader.bit() ? 2 : reader.bit();
    if (forceScreenContent > 0 && !reader.bit()) {
      reader.skip(1);
    }
    if (orderHint) {
      reader.skip(3);
    }
  }
  reader.skip(3);
  const highBitDepth = reader.bit();
  let bitDepth = highBitDepth ? 10 : 8;
  if (profile === 2 && highBitDepth) {
    bitDepth = reader.bit() ? 12 : 10;
  }
  const monochrome = profile === 1 ? 0 : reader.bit();
  let primaries = 2;
  let transfer = 2;
  let matrix = 2;
  if (reader.bit()) {
    primaries = reader.bits(8);
    transfer = reader.bits(8);
    matrix = reader.bits(8);
  }
  let fullRange = 0;
  let subsamplingX = 1;
  let subsamplingY = 1;
  let samplePosition = 0;
  if (monochrome) {
    fullRange = reader.bit();
  } else if (primaries === 1 && transfer === 13 && matrix === 0) {
    fullRange = 1;
    subsamplingX = 0;
    subsamplingY = 0;
  } else {
    fullRange = reader.bit();
    if (profile === 1) {
      subsamplingX = 0;
      subsamplingY = 0;
    } else if (profile === 2) {
      if (bitDepth === 12) {
        subsamplingX = reader.bit();
        subsamplingY = subsamplingX ? reader.bit() : 0;
      } else {
        subsamplingY = 0;
      }
    }
    if (subsamplingX && subsamplingY) {
      samplePosition = reader.bits(2);
    }
  }
  return { profile, level, tier, width, height, displayWidth: width, displayHeight: height, bitDepth, monochrome,
           subsamplingX, subsamplingY, samplePosition, primaries, transfer, matrix, fullRange };
}

const two = (value) => String(value).padStart(2, "0");

export function av1Description(bytes) {
  const header = av1Obus(bytes).find((obu) => obu.type === SEQUENCE_HEADER);
  if (!header) {
    throw new Error("AV1 keyframe has no sequence header");
  }
  const info = parseAv1SequenceHeader(header.payload);
  const codec = `av01.${info.profile}.${two(info.level)}${info.tier ? "H" : "M"}.${two(info.bitDepth)}.` +
                `${info.monochrome}.${info.subsamplingX}${info.subsamplingY}${info.samplePosition}.` +
                `${two(info.primaries)}.${two(info.transfer)}.${two(info.matrix)}.${info.fullRange}`;
  return { codec, info };
}

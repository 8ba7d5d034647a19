import { test } from "node:test";
import assert from "node:assert/strict";
import { DECODER_PREFERENCES, negotiateSession, probeProfiles, profileCandidates, profileOrder, codecVariants,
         decoderModeLabel } from "../../../browser/web/profiles.js";
import { hevcCanonical, hevcDescription, parseHevcSps } from "../../../browser/web/hevc.js";
import { av1Description } from "../../../browser/web/av1.js";
import { detectVideoCodec, validateStreamProfile } from "../../../browser/web/media.js";

test("candidate codec strings follow the level tables", () => {
  const cases = [
    [1920, 1080, 60, 15e6, "hvc1.2.4.L123.B0", "av01.0.09M.08", "avc1.64002a"],
    [3840, 2160, 120, 80e6, "hvc1.2.4.L183.B0", "av01.0.17M.08", "avc1.64003c"],
    [3840, 2160, 60, 60e6, "hvc1.2.4.L156.B0", "av01.0.14M.08", "avc1.640034"],
  ];
  for (const [width, height, fps, bitrate, hevc, av1, h264] of cases) {
    const candidates = profileCandidates(width, height, fps, bitrate);
    assert.deepEqual(candidates["hevc-main10"], [hevc, "hev1" + hevc.slice(4)]);
    assert.equal(candidates["hevc-main"].length, 4);
    assert.deepEqual(candidates["av1-main"], [av1]);
    assert.deepEqual(candidates["h264-high"], [h264]);
  }
  assert.deepEqual(profileCandidates(7680, 4320, 240, 300e6)["av1-main"], []);
  assert.throws(() => profileCandidates(0, 1080, 60, 1), /Invalid video probe dimensions or rate/);
  assert.deepEqual(codecVariants("hev1.1.6.L93.B0"), ["hev1.1.6.L93.B0", "hvc1.1.6.L93.B0"]);
});

test("preferences give the profile order", () => {
  assert.deepEqual(profileOrder("2", false), ["av1-main", "h264-high"]);
  assert.deepEqual(profileOrder("hevc-main", true), ["h264-high"]);
  assert.equal(profileOrder("auto", false).length, 4);
  assert.throws(() => profileOrder("vp9", false), /Unknown video profile preference/);
  assert.equal(decoderModeLabel("prefer-software"), "software requested");
  assert.equal(decoderModeLabel("weird"), "unknown decoder mode");
  // Every choice the page offers, and the mode a decoder configuration reports.
  for (const mode of [...DECODER_PREFERENCES, "prefer-hardware"]) {
    assert.notEqual(decoderModeLabel(mode), "unknown decoder mode", mode);
  }
});

test("probing tries the acceleration modes in order and counts a hang as unsupported", async () => {
  const asked = [];
  const decoder = {
    isConfigSupported(config) {
      asked.push([config.codec, config.hardwareAcceleration]);
      if (config.codec.startsWith("av01")) {
        return new Promise(() => {});
      }
      return Promise.resolve({ supported: config.codec.startsWith("avc1") && config.hardwareAcceleration !== "prefer-hardware",
                               config });
    },
  };
  const reports = await probeProfiles({ width: 1920, height: 1080, fps: 60, bitrate: 15e6, decoderPreference: "auto",
                                        preference: "2", decoder });
  assert.deepEqual(reports.map((report) => [report.id, report.supported]), [["av1-main", false], ["h264-high", true]]);
  assert.deepEqual(asked.filter(([codec]) => codec.startsWith("avc1")).map(([, mode]) => mode),
                   ["prefer-hardware", "no-preference"]);
});

function profileError(message, videoProfile) {
  const error = new Error(message);
  error.code = "profile-unsupported";
  error.videoProfile = videoProfile;
  return error;
}

test("negotiation falls back on profile errors, releases every reservation it does not play", async () => {
  const offered = [];
  const released = [];
  const fallbacks = [];
  const host = ["hevc-main", "h264-high"];
  const start = async (request) => {
    offered.push(request.supportedProfiles);
    assert.equal(request.presentation, "sdr");
    return { ticket: "t" + offered.length, videoProfile: host.shift() };
  };
  const connect = async (reply) => {
    if (reply.videoProfile === "hevc-main") {
      throw profileError("Decoder rejected the Host stream", "hevc-main");
    }
    return { playing: reply.videoProfile };
  };
  const session = await negotiateSession({ app: 1 }, ["hevc-main", "av1-main", "h264-high"], start, connect,
                                         async (reply) => released.push(reply.ticket),
                                         (error, rest) => fallbacks.push(rest));
  assert.deepEqual(session, { playing: "h264-high" });
  assert.deepEqual(offered, [["hevc-main", "av1-main", "h264-high"], ["av1-main", "h264-high"]]);
  assert.deepEqual(released, ["t1"]);
  assert.deepEqual(fallbacks, [["av1-main", "h264-high"]]);

  // A profile the browser did not offer ends it, and is released.
  const notOffered = [];
  await assert.rejects(negotiateSession({}, ["h264-high"], async () => ({ ticket: "x", videoProfile: "hevc-main" }),
                                        async () => assert.fail("must not connect"), async (reply) => notOffered.push(reply.ticket),
                                        () => {}),
                       /Host selected a profile the browser did not offer/);
  assert.deepEqual(notOffered, ["x"]);

  // Another failure stops at once; running out gives the last profile error.
  await assert.rejects(negotiateSession({}, ["av1-main", "h264-high"], async (r) => ({ videoProfile: r.supportedProfiles[0] }),
                                        async () => { throw new Error("Stream disconnected"); }, async () => {}, () => {}),
                       /Stream disconnected/);
  await assert.rejects(negotiateSession({}, ["h264-high"], async (r) => ({ videoProfile: r.supportedProfiles[0] }),
                                        async () => { throw profileError("last one"); }, async () => {}, () => {}),
                       /last one/);
  await assert.rejects(negotiateSession({}, [], async () => assert.fail(), null, null, null),
                       /No supported browser video profile/);
});

// Writes bits most significant first, with Exp-Golomb codes.
class BitWriter {
  constructor() { this.bits = []; }
  put(value, count) { for (let i = count - 1; i >= 0; --i) this.bits.push(Math.floor(value / 2 ** i) & 1); return this; }
  ue(value) { const code = value + 1; const length = Math.floor(Math.log2(code)); this.put(0, length); return this.put(code, length + 1); }
  bytes() {
    const out = new Uint8Array(Math.ceil((this.bits.length + 1) / 8));
    [...this.bits, 1].forEach((bit, index) => { out[index >> 3] |= bit << (7 - (index & 7)); });
    return out;
  }
}

// Inserts emulation-prevention bytes the way an encoder does.
function escape(payload) {
  const out = [];
  let zeros = 0;
  for (const byte of payload) {
    if (zeros >= 2 && byte <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(byte);
    zeros = byte === 0 ? zeros + 1 : 0;
  }
  return out;
}

function hevcSps({ profileIdc = 1, width = 1920, height = 1088, crop = 4, bitDepth = 8 } = {}) {
  const w = new BitWriter();
  w.put(0, 4).put(0, 3).put(1, 1);
  w.put(0, 2).put(0, 1).put(profileIdc, 5).put(profileIdc === 2 ? 0x20000000 : 0x60000000, 32);
  w.put(0xb0, 8).put(0, 8).put(0, 8).put(0, 8).put(0, 8).put(0, 8).put(123, 8);
  w.ue(0).ue(1).ue(width).ue(height);
  w.put(1, 1).ue(0).ue(0).ue(0).ue(crop);
  w.ue(bitDepth - 8).ue(bitDepth - 8);
  return [0x42, 0x01, ...escape(w.bytes())];
}

const startCode = [0, 0, 0, 1];
const hevcKeyFrame = (options) => Uint8Array.from([...startCode, 0x40, 0x01, 0x0c, 0x01, 0xff, ...startCode,
  ...hevcSps(options), ...startCode, 0x44, 0x01, 0xc1, 0x72, ...startCode, 0x26, 0x01, 0xaf, 0x00, 0x00]);

test("HEVC key frames: SPS, cropping, codec string, description and canonical form", () => {
  const frame = hevcKeyFrame();
  const detected = detectVideoCodec(frame, "hevc");
  assert.equal(detected.codec, "hvc1.1.6.L123.B0");
  assert.deepEqual([detected.info.width, detected.info.height, detected.info.displayWidth, detected.info.displayHeight],
                   [1920, 1088, 1920, 1080]);
  validateStreamProfile(detected, { videoProfile: "hevc-main", width: 1920, height: 1080 });
  assert.throws(() => validateStreamProfile(detected, { videoProfile: "hevc-main10", width: 1920, height: 1080 }),
                (error) => error.code === "profile-unsupported" && /different profile/.test(error.message));
  assert.throws(() => validateStreamProfile(detected, { videoProfile: "hevc-main", width: 1280, height: 720 }),
                /Host dimensions do not match/);

  const description = detected.description;
  assert.equal(description[0], 1);
  assert.equal(description[1], 1);
  assert.equal(description[12], 123);
  assert.equal(description[22], 3, "three arrays");
  assert.deepEqual([description[23] & 0x3f, description[23] & 0x80], [32, 0x80]);

  // Every unit behind its length, trailing zeros gone.
  const canonical = hevcCanonical(frame);
  const view = new DataView(canonical.buffer);
  assert.equal(view.getUint32(0), 5);
  assert.deepEqual([...canonical.subarray(canonical.length - 7)], [0, 0, 0, 3, 0x26, 0x01, 0xaf]);

  const main10 = detectVideoCodec(hevcKeyFrame({ profileIdc: 2, bitDepth: 10, crop: 0, height: 1080 }), "hevc");
  assert.equal(main10.codec, "hvc1.2.4.L123.B0");
  validateStreamProfile(main10, { videoProfile: "hevc-main10", width: 1920, height: 1080 });

  const noPps = Uint8Array.from([...startCode, 0x40, 0x01, 0x0c, ...startCode, ...hevcSps()]);
  assert.throws(() => hevcDescription(noPps), /H.265 keyframe has no PPS/);
  assert.throws(() => parseHevcSps(Uint8Array.from([0x40, 0x01, 0])), /Not a HEVC SPS NAL/);
  assert.throws(() => parseHevcSps(Uint8Array.from(hevcSps({ crop: 600 }))), /Invalid HEVC cropping/);
  assert.throws(() => parseHevcSps(Uint8Array.from(hevcSps()).subarray(0, 12)), /Truncated HEVC sequence/);
});

test("H.264 key frames give avc1 from the SPS; nothing known fails", () => {
  const frame = Uint8Array.from([0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x2a, 0xac, 0, 0, 1, 0x65, 0x88]);
  const detected = detectVideoCodec(frame, "h264");
  assert.equal(detected.codec, "avc1.64002a");
  assert.equal(detected.description, undefined);
  validateStreamProfile(detected, { videoProfile: "h264-high", width: 1920, height: 1080 });
  assert.throws(() => validateStreamProfile(detectVideoCodec(Uint8Array.from([0, 0, 1, 0x67, 0x42, 0xc0, 0x1f]), "h264"),
                                            { videoProfile: "h264-high" }), /different profile/);
  assert.throws(() => detectVideoCodec(Uint8Array.from([0, 0, 1, 0x65, 0x88]), "h264"),
                /Host keyframe has no supported sequence header/);
});

function av1SequenceHeader({ transfer = 1, width = 1920, height = 1080 } = {}) {
  const w = new BitWriter();
  w.put(0, 3).put(0, 1).put(0, 1);          // profile 0, not still, full header
  w.put(0, 1).put(0, 1).put(0, 5);          // no timing info, no display delay, one operating point
  w.put(0, 12).put(9, 5).put(0, 1);         // idc, level 9 (above 7: tier bit)
  w.put(10, 4).put(10, 4).put(width - 1, 11).put(height - 1, 11);
  w.put(0, 1);                               // no frame ids
  w.put(0, 3).put(0, 4).put(1, 1).put(0, 2); // tools, order hint with its two flags
  w.put(1, 1);                               // choose screen content tools: SELECT
  w.put(1, 1);                               // choose integer mv
  w.put(6, 3);                               // order hint bits
  w.put(0, 3);                               // superres, cdef, restoration
  w.put(0, 1).put(0, 1).put(1, 1).put(1, 8).put(transfer, 8).put(1, 8).put(0, 1).put(0, 2).put(0, 1);
  const payload = w.bytes();
  return Uint8Array.from([0x12, 0x00, 0x0a, payload.length, ...payload]);
}

test("AV1 key frames: sequence header, codec string and the SDR check", () => {
  const detected = detectVideoCodec(av1SequenceHeader(), "av1");
  assert.equal(detected.codec, "av01.0.09M.08.0.110.01.01.01.0");
  validateStreamProfile(detected, { videoProfile: "av1-main", width: 1920, height: 1080, presentation: "sdr" });
  const pq = detectVideoCodec(av1SequenceHeader({ transfer: 16 }), "av1");
  assert.throws(() => validateStreamProfile(pq, { videoProfile: "av1-main", width: 1920, height: 1080 }),
                (error) => error.code === "profile-unsupported" && /HDR transfer function/.test(error.message));
  assert.throws(() => av1Description(Uint8Array.from([0x12])), /Truncated AV1 OBU size/);
  assert.throws(() => av1Description(Uint8Array.from([0x10, 0x00])), /Invalid AV1 OBU header/);
  assert.throws(() => av1Description(Uint8Array.from([0x12, 0x05, 1])), /Truncated AV1 OBU/);
  assert.throws(() => av1Description(Uint8Array.from([0x32, 0x00])), /AV1 keyframe has no sequence header/);
  assert.throws(() => av1Description(Uint8Array.from([0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01])),
                /Invalid AV1 OBU size/);
});

// Key frames from FFmpeg's software encoders, as the host makes them.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function encodedKeyFrames() {
  const directory = mkdtempSync(join(tmpdir(), "web-client-key-frames-"));
  const made = spawnSync("/usr/bin/python3", [new URL("./encode_key_frames.py", import.meta.url).pathname, directory],
                         { encoding: "utf8" });
  return { directory, ok: made.status === 0, error: made.stderr };
}

test("key frames of the software encoders are detected and match their profiles", (t) => {
  const frames = encodedKeyFrames();
  t.after(() => rmSync(frames.directory, { recursive: true, force: true }));
  assert.ok(frames.ok, frames.error);
  const read = (name) => new Uint8Array(readFileSync(join(frames.directory, `${name}.bin`)));
  const cases = [
    ["h264-high-1080", "h264", "avc1.64002a", "h264-high", 1920, 1080],
    ["hevc-main-1080", "hevc", "hvc1.1.6.L123.90", "hevc-main", 1920, 1080],
    ["hevc-main10-720", "hevc", "hvc1.2.4.L120.90", "hevc-main10", 1280, 720],
    ["av1-main-720", "av1", "av01.0.08M.08.0.110.02.02.02.0", "av1-main", 1280, 720],
  ];
  for (const [name, family, codec, videoProfile, width, height] of cases) {
    const detected = detectVideoCodec(read(name), family);
    assert.equal(detected.codec, codec, name);
    validateStreamProfile(detected, { videoProfile, width, height, presentation: "sdr" });
    if (family !== "h264") {
      assert.throws(() => validateStreamProfile(detected, { videoProfile, width: width / 2, height, presentation: "sdr" }),
                    /Host dimensions do not match/, name);
    }
  }
  const hevc = detectVideoCodec(read("hevc-main-1080"), "hevc");
  assert.deepEqual([hevc.description[0], hevc.description[22]], [1, 3]);
  assert.equal(new DataView(hevc.data.buffer).getUint32(0) + 4 <= hevc.data.length, true);
});

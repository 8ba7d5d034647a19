// Video profiles: which of the four this browser decodes at the chosen size,
// rate and bitrate, the order they are offered to the Host in, the decoder
// configuration, and the negotiation that falls back to the next profile.

export const PROFILES = [
  { id: "hevc-main10", label: "HEVC Main 10 (10-bit)" },
  { id: "hevc-main", label: "HEVC Main (8-bit)" },
  { id: "av1-main", label: "AV1 Main (8-bit)" },
  { id: "h264-high", label: "H.264 High (8-bit)" },
];

export const PREFERENCES = [
  { value: "auto", label: "Automatic compatibility", order: ["hevc-main10", "hevc-main", "av1-main", "h264-high"] },
  { value: "1", label: "Prefer HEVC Main 10", order: ["hevc-main10", "hevc-main", "av1-main", "h264-high"] },
  { value: "hevc-main", label: "Prefer HEVC Main (8-bit)", order: ["hevc-main", "av1-main", "h264-high"] },
  { value: "2", label: "Prefer AV1 Main (8-bit)", order: ["av1-main", "h264-high"] },
  { value: "0", label: "H.264 High (8-bit)", order: ["h264-high"] },
];

// The page's decoder choices: the text of each option, and the mode the
// statistics name while a stream plays with it.
export const DECODER_CHOICES = [
  { value: "auto", label: "Automatic (hardware first)", mode: "automatic (hardware first)" },
  { value: "no-preference", label: "Browser default", mode: "browser default" },
  { value: "prefer-software", label: "Prefer software", mode: "software requested" },
];
export const DECODER_PREFERENCES = DECODER_CHOICES.map((choice) => choice.value);
// Beside the choices, the mode a decoder configuration found under "auto" reports.
const DECODER_MODES = new Map([["prefer-hardware", "hardware preferred"],
                               ...DECODER_CHOICES.map((choice) => [choice.value, choice.mode])]);
const PROBE_TIMEOUT_MS = 2000;

export function profileLabel(id) {
  const profile = PROFILES.find((entry) => entry.id === id);
  return profile ? profile.label : String(id);
}

export function preferenceLabel(value) {
  const preference = PREFERENCES.find((entry) => entry.value === value);
  return preference ? preference.label : String(value);
}

export class UnsupportedProfileError extends Error {
  constructor(codec, reason = "This browser cannot decode the Host profile") {
    super(codec ? `${reason} (${codec})` : reason);
    this.name = "UnsupportedProfileError";
    this.code = "profile-unsupported";
    this.codec = codec;
  }
}

export function profileOrder(preference, compatibleOnly) {
  const found = PREFERENCES.find((entry) => entry.value === preference);
  if (!found) {
    throw new Error("Unknown video profile preference");
  }
  return compatibleOnly ? ["h264-high"] : found.order.slice();
}

// [level, size limit, rate limit, Mbit/s limit]
const HEVC_LEVELS = [
  [90, 552960, 16588800, 6], [93, 983040, 33177600, 10], [120, 2228224, 66846720, 12],
  [123, 2228224, 133693440, 20], [150, 8912896, 267386880, 25], [153, 8912896, 534773760, 40],
  [156, 8912896, 1069547520, 60], [180, 35651584, 1069547520, 60], [183, 35651584, 2139095040, 120],
  [186, 35651584, 4278190080, 240],
];
const AV1_LEVELS = [
  [0, 147456, 4423680, 1.5], [1, 278784, 8363520, 3], [4, 665856, 19975680, 6], [5, 1065024, 31950720, 10],
  [8, 2359296, 70778880, 12], [9, 2359296, 141557760, 20], [12, 8912896, 267386880, 30],
  [13, 8912896, 534773760, 40], [14, 8912896, 1069547520, 60], [16, 35651584, 1069547520, 60],
  [17, 35651584, 2139095040, 100],
];
const H264_LEVELS = [
  [30, 1620, 40500, 12.5], [31, 3600, 108000, 17.5], [32, 5120, 216000, 25], [40, 8192, 245760, 25],
  [41, 8192, 245760, 62.5], [42, 8704, 522240, 62.5], [50, 22080, 589824, 168.75], [51, 36864, 983040, 300],
  [52, 36864, 2073600, 300], [60, 139264, 4177920, 300],
];

function fittingLevel(table, size, fps, mbps) {
  const row = table.find(([, sizeLimit, rateLimit, rateMbps]) =>
    size <= sizeLimit && size * fps <= rateLimit && mbps <= rateMbps);
  return row ? row[0] : null;
}

export function profileCandidates(width, height, fps, bitrate) {
  if (![width, height, fps, bitrate].every((value) => Number.isFinite(value) && value > 0)) {
    throw new Error("Invalid video probe dimensions or rate");
  }
  const mbps = bitrate / 1e6;
  const hevc = fittingLevel(HEVC_LEVELS, width * height, fps, mbps);
  const av1 = fittingLevel(AV1_LEVELS, width * height, fps, mbps);
  const h264 = fittingLevel(H264_LEVELS, Math.ceil(width / 16) * Math.ceil(height / 16), fps, mbps);
  const withVariants = (codecs) => codecs.flatMap(codecVariants);
  return {
    "hevc-main10": hevc === null ? [] : withVariants([`hvc1.2.4.L${hevc}.B0`]),
    "hevc-main": hevc === null ? [] : withVariants([`hvc1.1.6.L${hevc}.B0`, `hvc1.1.2.L${hevc}.B0`]),
    "av1-main": av1 === null ? [] : [`av01.0.${String(av1).padStart(2, "0")}M.08`],
    "h264-high": h264 === null ? [] : [`avc1.6400${h264.toString(16).padStart(2, "0")}`],
  };
}

export function codecVariants(codec) {
  if (codec.startsWith("hvc1.")) {
    return [codec, "hev1." + codec.slice(5)];
  }
  if (codec.startsWith("hev1.")) {
    return [codec, "hvc1." + codec.slice(5)];
  }
  return [codec];
}

export function accelerationModes(preference) {
  if (preference === "auto") {
    return ["prefer-hardware", "no-preference", "prefer-software"];
  }
  if (preference === "no-preference" || preference === "prefer-software") {
    return [preference];
  }
  throw new Error("Unknown decoder preference");
}

// Resolves to the value, or to `fallback` after the bound or on an exception.
async function bounded(promiseMaker, fallback, timeout = PROBE_TIMEOUT_MS) {
  let timer;
  try {
    return await Promise.race([
      Promise.resolve().then(promiseMaker),
      new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), timeout); }),
    ]);
  } catch {
    return fallback;
  } finally {
    clearTimeout(timer);
  }
}

// options: width, height, fps, bitrate (bit/s), decoderPreference, description,
// and, for tests, `decoder` (an object with isConfigSupported) and `capabilities`.
export async function probeCodec(codec, options) {
  const decoder = options.decoder || globalThis.VideoDecoder;
  const capabilities = options.capabilities || (globalThis.navigator && globalThis.navigator.mediaCapabilities);
  const modes = accelerationModes(options.decoderPreference || "auto");
  const media = capabilities && capabilities.decodingInfo
    ? bounded(() => capabilities.decodingInfo({
      type: "file",
      video: { contentType: `video/mp4; codecs="${codec}"`, width: options.width, height: options.height,
               bitrate: options.bitrate, framerate: options.fps },
    }), null)
    : Promise.resolve(null);
  let config = null;
  for (const mode of modes) {
    const candidate = { codec, codedWidth: options.width, codedHeight: options.height, optimizeForLatency: true,
                        hardwareAcceleration: mode };
    if (options.description) {
      candidate.description = options.description;
    }
    const answer = decoder ? await bounded(() => decoder.isConfigSupported(candidate), null) : null;
    if (answer && answer.supported) {
      config = answer.config || candidate;
      break;
    }
  }
  const mediaAnswer = await media;
  return { codec, supported: config !== null, config,
           mediaCapabilities: mediaAnswer ? { supported: !!mediaAnswer.supported, smooth: !!mediaAnswer.smooth,
                                              powerEfficient: !!mediaAnswer.powerEfficient } : null };
}

// options: width, height, fps, bitrate, decoderPreference, preference, compatibleOnly.
export async function probeProfiles(options) {
  const order = profileOrder(options.preference || "auto", options.compatibleOnly);
  const candidates = profileCandidates(options.width, options.height, options.fps, options.bitrate);
  const probes = order.map((id) => Promise.all(candidates[id].map((codec) => probeCodec(codec, options))));
  const answers = await Promise.all(probes);
  return order.map((id, index) => ({ id, label: profileLabel(id), supported: answers[index].some((entry) => entry.supported),
                                     probes: answers[index] }));
}

export async function chooseDecoder(codec, options) {
  for (const variant of codecVariants(codec)) {
    const report = await probeCodec(variant, options);
    if (report.supported) {
      return report.config;
    }
  }
  throw new UnsupportedProfileError(codec);
}

export function selectVideoConfig(codec, check, preference, description, details = {}) {
  return chooseDecoder(codec, {
    width: details.width || 1280, height: details.height || 720, fps: details.fps || 60,
    bitrate: details.bitrate || 15000000, decoderPreference: preference || "auto", description,
    decoder: check,
  });
}

// Offers the remaining profiles until one plays; a profile error moves on to
// the next one, any other error ends the negotiation. Every reservation that
// does not end up playing is released.
export async function negotiateSession(request, profiles, start, connect, cancel, fallback, signal) {
  let remaining = profiles.slice();
  let lastProfileError = null;
  const release = async (reply) => {
    try {
      await cancel(reply);
    } catch {
      // the caller keeps the release error for its own report
    }
  };
  while (remaining.length > 0) {
    if (signal && signal.aborted) {
      throw abortError();
    }
    let reply;
    try {
      reply = await start(Object.assign({}, request, { supportedProfiles: remaining.slice(), presentation: "sdr" }));
    } catch (error) {
      if (error && error.code === "profile-unsupported") {
        lastProfileError = error;
        const refused = remaining.includes(error.videoProfile) ? error.videoProfile : remaining[0];
        remaining = remaining.filter((id) => id !== refused);
        fallback(error, remaining.slice());
        continue;
      }
      throw error;
    }
    if (!remaining.includes(reply.videoProfile)) {
      await release(reply);
      throw new Error("Host selected a profile the browser did not offer");
    }
    remaining = remaining.filter((id) => id !== reply.videoProfile);
    try {
      return await connect(reply);
    } catch (error) {
      await release(reply);
      if (error && error.code === "profile-unsupported" && !(signal && signal.aborted)) {
        lastProfileError = error;
        fallback(error, remaining.slice());
        continue;
      }
      throw error;
    }
  }
  throw lastProfileError ||
    new UnsupportedProfileError(undefined, "No supported browser video profile at the selected resolution and frame rate");
}

function abortError() {
  const error = new Error("Connection cancelled");
  error.name = "AbortError";
  return error;
}

export function decoderModeLabel(preference) {
  return DECODER_MODES.get(preference) || "unknown decoder mode";
}

// One stream attempt: the WebTransport session, its control stream, the
// recovery stream and datagrams, video ordering and decoding, audio decoding
// with gap filling, clipboard envelopes, and input on its way to the Host.
import { FrameMailbox } from "./presentation.js";
import { TimingWindow } from "./latency.js";
import { AudioOrder, Reassembler, RecoveryReader, VideoOrder, detectVideoCodec, framedJSON, readJSON,
         validateStreamProfile } from "./media.js";
import { UnsupportedProfileError, selectVideoConfig } from "./profiles.js";
import { hevcCanonical } from "./hevc.js";
import { CLIPBOARD_STATUS, openClipboardReceipt, sealClipboard, sessionFromReady } from "./clipboard.js";

const MAX_DECODE_JOBS = 256;
const MAX_CONTROL_QUEUE = 32;
const MAX_MOTION_BYTES = 1200;
const KEYFRAME_SPACING_MS = 250;
const SILENCE_SAMPLES = 240;
const TRANSPORT_UNAVAILABLE = "WebTransport could not connect. Check UDP access and the HTTPS certificate.";

const state = {
  stopped: false,
  transport: null,
  controlWriter: null,
  datagramWriter: null,
  decoder: null,
  audioDecoder: null,
  renderPort: null,
  mailbox: null,
  ready: null,
  reassembler: new Reassembler(),
  order: new VideoOrder(),
  jobs: [],
  presented: 0,
  presentedSinceReport: 0,
  decoded: 0,
  resyncs: 0,
  datagrams: 0,
  lastKeyframeRequest: -1000,
  pendingPing: null,
  readyTime: null,
  lastPresented: null,
  gatewayTransport: null,
  windows: { input: new TimingWindow(), decode: new TimingWindow(), render: new TimingWindow(), rtt: new TimingWindow() },
  codec: null,
  description: null,
  decoderPreference: "auto",
  renderOptions: null,
  datagramOptions: {},
  url: null,
  controlChain: Promise.resolve(),
  controlWaiting: 0,
  motion: null,
  motionWriting: false,
  audioOrder: null,
  clipboardSession: null,
  clipboardBusy: false,
  clipboardSequence: 0,
  clipboardActiveId: 0,
  clipboardAbort: null,
  timers: [],
  lastReport: 0,
};

const now = () => performance.now();

function post(message, transfer) {
  if (!state.stopped) {
    self.postMessage(message, transfer || []);
  }
}

// `failure` is the error's message, or the error itself.
function withTimeout(promise, ms, failure) {
  let timer;
  const error = () => (failure instanceof Error ? failure : new Error(failure));
  return Promise.race([
    promise,
    new Promise((resolve, reject) => { timer = setTimeout(() => reject(error()), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function profileError(message, codec) {
  const error = new UnsupportedProfileError(codec, message);
  error.message = message;
  return error;
}

// The session to "/wt" did not open: the browser tells the page no more than
// that its handshake failed, whether over a refused certificate or blocked UDP.
function transportUnavailable(cause) {
  const reason = cause && cause.message ? ` The browser said: ${cause.message}` : "";
  const error = new Error(TRANSPORT_UNAVAILABLE + reason);
  error.code = "transport-unavailable";
  return error;
}

function fail(error) {
  if (state.stopped) {
    return;
  }
  const message = (error && error.message) || String(error);
  const report = { error: message, codec: (error && error.codec) || state.codec, videoProfile:
                   (error && error.videoProfile) || (state.ready && state.ready.videoProfile) };
  // The page explains a failure by its code (a browser's exceptions carry numbers there).
  if (error && typeof error.code === "string") {
    report.code = error.code;
  }
  post(Object.assign({ type: error && error.code === "profile-unsupported" ? "profile-unsupported" : "error" }, report));
  stop();
}

function stop() {
  if (state.stopped) {
    return;
  }
  state.stopped = true;
  state.timers.forEach(clearInterval);
  try {
    if (state.transport) {
      state.transport.close();
    }
  } catch {
    // already closed
  }
  for (const decoder of [state.decoder, state.audioDecoder]) {
    try {
      if (decoder && decoder.state !== "closed") {
        decoder.close();
      }
    } catch {
      // already closed
    }
  }
  if (state.mailbox) {
    state.mailbox.close();
  }
  if (state.renderPort) {
    state.renderPort.postMessage({ type: "stop" });
    state.renderPort.close();
  }
  if (state.clipboardAbort) {
    state.clipboardAbort.abort();
  }
  state.clipboardSession = null;
  state.motion = null;
  state.reassembler = new Reassembler();
  if (state.audioOrder) {
    state.audioOrder.clear();
  }
  state.jobs = [];
}

// Control messages go out in order, each within 750 ms.
function sendControl(value) {
  if (state.stopped || !state.controlWriter) {
    return;
  }
  if (state.controlWaiting >= MAX_CONTROL_QUEUE) {
    fail(new Error("Input connection is stalled"));
    return;
  }
  if (value.op === "ping") {
    value = Object.assign({}, value, { sent: now() });
    if (state.presented > 0) {
      state.pendingPing = value.sent;
    }
  }
  if (value.op === "reset") {
    state.motion = null;
  }
  let bytes;
  try {
    bytes = framedJSON(value);
  } catch (error) {
    fail(error);
    return;
  }
  ++state.controlWaiting;
  state.controlChain = state.controlChain.then(async () => {
    if (state.stopped) {
      return;
    }
    await withTimeout(state.controlWriter.write(bytes), 750, "Input delivery timed out");
  }).then(() => { --state.controlWaiting; }, (error) => { --state.controlWaiting; fail(error); });
}

function requestKeyframe() {
  const at = now();
  if (at - state.lastKeyframeRequest < KEYFRAME_SPACING_MS) {
    return;
  }
  state.lastKeyframeRequest = at;
  sendControl({ op: "keyframe" });
}

function resync() {
  ++state.resyncs;
  state.order.reset();
  state.jobs = [];
  if (state.decoder && state.decoder.state === "configured") {
    state.decoder.reset();
  }
  state.codec = null;
  state.description = null;
  requestKeyframe();
}

function sameBytes(a, b) {
  if (!a || !b) {
    return a === b;
  }
  return a.length === b.length && a.every((value, index) => value === b[index]);
}

async function configureVideo(detected) {
  const ready = state.ready;
  const details = { width: (detected.info && detected.info.width) || ready.width,
                    height: (detected.info && detected.info.height) || ready.height,
                    fps: ready.fps, bitrate: ready.bitrate * 1000 };
  const config = await selectVideoConfig(detected.codec, globalThis.VideoDecoder, state.decoderPreference,
                                         detected.description, details);
  if (state.stopped) {
    return false;
  }
  if (state.decoder && state.decoder.state !== "closed") {
    state.decoder.close();
  }
  state.jobs = [];
  state.decoder = new VideoDecoder({ output: onDecoded, error: (error) =>
    fail(profileError(`Decoder rejected the Host stream: ${error.message}`, state.codec)) });
  try {
    state.decoder.configure(config);
  } catch (error) {
    throw profileError(`Decoder configuration failed: ${error.message}`, detected.codec);
  }
  state.codec = detected.codec;
  state.description = detected.description || null;
  post({ type: "codec-config", config: Object.assign({}, config, { description: undefined }),
         videoProfile: ready.videoProfile, presentation: ready.presentation || "sdr", bitDepth: ready.bitDepth || 8 });
  return true;
}

let decodeChain = Promise.resolve();

function decodeInOrder(frames) {
  for (const frame of frames) {
    decodeChain = decodeChain.then(() => decodeFrame(frame)).catch(fail);
  }
}

async function decodeFrame(frame) {
  if (state.stopped) {
    return;
  }
  let data = frame.data;
  if (frame.key) {
    const detected = detectVideoCodec(frame.data, state.ready.codec === "av1" ? "av1" : state.ready.codec);
    validateStreamProfile(detected, state.ready);
    data = detected.data;
    if (detected.codec !== state.codec || !sameBytes(detected.description, state.description) || !state.decoder ||
        state.decoder.state !== "configured") {
      if (!(await configureVideo(detected))) {
        return;
      }
    }
  }
  if (!state.decoder || state.decoder.state !== "configured") {
    requestKeyframe();
    return;
  }
  if (state.decoder.decodeQueueSize > 2) {
    resync();
    return;
  }
  if (!frame.key && state.description) {
    data = hevcCanonical(frame.data);
  }
  state.jobs.push({ timestamp: frame.timestamp, submitted: now() });
  if (state.jobs.length > MAX_DECODE_JOBS) {
    state.jobs.shift();
  }
  try {
    state.decoder.decode(new EncodedVideoChunk({ type: frame.key ? "key" : "delta", timestamp: frame.timestamp, data }));
  } catch (error) {
    throw profileError(`Decoder rejected the access unit: ${error.message}`, state.codec);
  }
}

function onDecoded(videoFrame) {
  const index = state.jobs.findIndex((job) => job.timestamp === videoFrame.timestamp);
  if (index >= 0) {
    state.windows.decode.add(now() - state.jobs[index].submitted);
    state.jobs.splice(index, 1);
  }
  if (state.stopped) {
    videoFrame.close();
    return;
  }
  if (videoFrame.displayWidth !== state.ready.width || videoFrame.displayHeight !== state.ready.height) {
    videoFrame.close();
    fail(profileError("Decoded dimensions do not match the selected resolution", state.codec));
    return;
  }
  const transfer = videoFrame.colorSpace && videoFrame.colorSpace.transfer;
  if (transfer === "smpte2084" || transfer === "arib-std-b67") {
    videoFrame.close();
    fail(profileError("HDR output requires an 8-bit SDR stream for this canvas", state.codec));
    return;
  }
  ++state.decoded;
  state.mailbox.submit(videoFrame);
}

function opusHeader() {
  const header = new Uint8Array(19);
  header.set(new TextEncoder().encode("OpusHead"));
  const view = new DataView(header.buffer);
  header[8] = 1;
  header[9] = 2;
  view.setUint16(10, 0, true);
  view.setUint32(12, 48000, true);
  view.setInt16(16, 0, true);
  header[18] = 0;
  return header;
}

async function configureAudio() {
  if (!state.ready.audio) {
    return;
  }
  const config = { codec: "opus", sampleRate: 48000, numberOfChannels: 2, description: opusHeader() };
  const support = await AudioDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
  if (!support.supported) {
    throw new Error("Opus audio decoding is unavailable");
  }
  state.audioDecoder = new AudioDecoder({
    output: (data) => {
      const left = new Float32Array(data.numberOfFrames);
      const right = new Float32Array(data.numberOfFrames);
      data.copyTo(left, { planeIndex: 0, format: "f32-planar" });
      data.copyTo(right, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: "f32-planar" });
      data.close();
      post({ type: "audio", left, right }, [left.buffer, right.buffer]);
    },
    error: (error) => fail(new Error(`Audio decoder failed: ${error.message}`)),
  });
  state.audioDecoder.configure(config);
  state.audioOrder = new AudioOrder({
    decode: (record, timestamp) => state.audioDecoder.decode(new EncodedAudioChunk({ type: "key", timestamp,
                                                                                       data: record.data })),
    silence: postSilence,
    reset: () => post({ type: "audio-reset" }),
    busy: () => state.audioDecoder.decodeQueueSize >= 12,
  });
}

function postSilence() {
  const left = new Float32Array(SILENCE_SAMPLES);
  const right = new Float32Array(SILENCE_SAMPLES);
  post({ type: "audio", left, right }, [left.buffer, right.buffer]);
}

function onAudioRecord(record) {
  if (state.audioDecoder) {
    state.audioOrder.push(record, now());
  }
}

function onRenderMessage(event) {
  const message = event.data || {};
  if (message.type === "presented") {
    if (state.mailbox.accepted(message.credit)) {
      state.windows.render.add(message.drawMs);
      state.lastPresented = now();
      ++state.presented;
      ++state.presentedSinceReport;
      if (state.presented === 1) {
        post({ type: "playing" });
      }
    }
  } else if (message.type === "error") {
    fail(new Error(message.error || "Browser renderer failed"));
  }
}

function onControl(record) {
  if (state.stopped) {
    return;
  }
  switch (record.type) {
  case "ready": {
    state.ready = record;
    state.clipboardSession = sessionFromReady(record);
    state.readyTime = now();
    state.renderPort.postMessage({ type: "size", width: record.width, height: record.height });
    return configureAudio().then(() => {
      const forPage = Object.assign({}, record);
      delete forPage.clipboardKey;
      post(Object.assign(forPage, { type: "ready" }));
      post({ type: "clipboard-ready", supported: state.clipboardSession !== null });
    });
  }
  case "pong":
    if (state.pendingPing !== null && record.sent === state.pendingPing) {
      state.windows.rtt.add(now() - record.sent);
      state.pendingPing = null;
    }
    return undefined;
  case "rate":
    if (state.ready) {
      state.ready.bitrate = record.bitrate;
      state.ready.requestedBitrate = record.requestedBitrate;
      if (record.width && record.height) {
        Object.assign(state.ready, { width: record.width, height: record.height, requestedWidth: record.requestedWidth,
                                     requestedHeight: record.requestedHeight });
      }
    }
    return undefined;
  case "transport":
    state.gatewayTransport = record;
    return undefined;
  case "error": {
    const error = record.code === "profile-unsupported" ? profileError(record.error, state.codec) : new Error(record.error);
    if (record.videoProfile) {
      error.videoProfile = record.videoProfile;
    }
    fail(error);
    return undefined;
  }
  default:
    post(record);
    return undefined;
  }
}

function configureDatagrams(transport) {
  const applied = {};
  const datagrams = transport.datagrams;
  const set = (name, value) => {
    try {
      if (datagrams && name in datagrams) {
        datagrams[name] = value;
        applied[name] = value;
      }
    } catch {
      // not offered by this browser
    }
  };
  set("outgoingMaxAge", 20);
  set("incomingMaxAge", 80);
  set("outgoingHighWaterMark", 1);
  set("outgoingMaxBufferedDatagrams", 1);
  return applied;
}

async function readRecovery(transport) {
  const incoming = transport.incomingBidirectionalStreams.getReader();
  const { value: stream, done } = await incoming.read();
  if (done || !stream) {
    throw new Error("Recovery stream could not open");
  }
  const reader = new RecoveryReader(stream.readable.getReader());
  for (;;) {
    const frame = await reader.read(now);
    if (!frame || state.stopped) {
      return;
    }
    decodeInOrder(state.order.push(frame));
  }
}

async function readDatagrams(transport) {
  const reader = transport.datagrams.readable.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done || state.stopped) {
      return;
    }
    ++state.datagrams;
    const record = state.reassembler.add(value, now());
    if (!record) {
      continue;
    }
    if (record.kind === 1) {
      decodeInOrder(state.order.push({ type: 1, key: record.key, id: record.id, timestamp: record.time,
                                       size: record.size, created: record.created, data: record.data }));
      if (state.order.waitingKey) {
        requestKeyframe();
      }
    } else if (record.kind === 2) {
      onAudioRecord(record);
    }
  }
}

function sendMotion() {
  if (state.motionWriting || !state.motion || !state.datagramWriter || state.stopped) {
    return;
  }
  const { value, inputTime } = state.motion;
  state.motion = null;
  const bytes = new TextEncoder().encode(JSON.stringify(value));
  if (bytes.length > MAX_MOTION_BYTES) {
    return;
  }
  state.windows.input.add(performance.timeOrigin + now() - inputTime);
  state.motionWriting = true;
  state.datagramWriter.write(bytes).catch(() => {}).finally(() => {
    state.motionWriting = false;
    sendMotion();
  });
}

function tick10() {
  if (!state.ready || state.stopped) {
    return;
  }
  const at = now();
  state.reassembler.expire(at);
  if (state.audioOrder) {
    state.audioOrder.drain(at);
  }
  if (state.order.expired(at)) {
    resync();
  }
}

function tick1000() {
  if (!state.ready || state.stopped) {
    return;
  }
  const at = now();
  const age = at - (state.lastPresented !== null ? state.lastPresented : state.readyTime);
  if (age > 10000) {
    fail(new Error("No decoded video received for ten seconds"));
    return;
  }
  if (age > 1000) {
    requestKeyframe();
  }
  sendControl({ op: "ping" });
  if (state.ready.adaptiveBitrate) {
    sendControl({ op: "feedback", decoded: state.decoded, resyncs: state.resyncs, packets: state.datagrams,
                  recovered: state.reassembler.recovered, dropped: state.reassembler.dropped });
  }
  const elapsed = (at - state.lastReport) / 1000;
  state.lastReport = at;
  const ready = state.ready;
  const transport = state.gatewayTransport || {};
  post({
    type: "stats", frames: state.presented, fps: elapsed > 0 ? state.presentedSinceReport / elapsed : 0,
    decodedFrames: state.decoded, recovered: state.reassembler.recovered, dropped: state.reassembler.dropped,
    decodeQueue: state.decoder ? state.decoder.decodeQueueSize : 0, codec: state.codec,
    decoderPreference: state.decoderPreference, bitrate: ready.bitrate,
    requestedBitrate: ready.requestedBitrate || ready.bitrate, adaptiveBitrate: !!ready.adaptiveBitrate,
    width: ready.width, height: ready.height, requestedWidth: ready.requestedWidth || ready.width,
    requestedHeight: ready.requestedHeight || ready.height, encodedBitrate: transport.encodedBitrate,
    transportDropped: transport.videoDropped || 0, transportResets: transport.videoResets || 0,
    inputQueue: state.windows.input.summary(), decode: state.windows.decode.summary(),
    render: state.windows.render.summary(), rtt: state.windows.rtt.summary(),
    renderDrops: state.mailbox.superseded, pendingRender: state.mailbox.size, pendingDecode: state.jobs.length,
    canvasOptions: state.renderOptions, datagramOptions: state.datagramOptions, congestionControl:
      state.transport && state.transport.congestionControl,
  });
  state.presentedSinceReport = 0;
}

async function connect(message) {
  state.decoderPreference = message.decoderPreference || "auto";
  state.url = message.url;
  state.renderPort = message.renderPort;
  if (!state.renderPort) {
    throw new Error("Browser renderer connection is unavailable");
  }
  state.mailbox = new FrameMailbox((frame, credit) => state.renderPort.postMessage({ type: "frame", credit, frame }, [frame]));
  const rendererReady = new Promise((resolve, reject) => {
    state.renderPort.onmessage = (event) => {
      const data = event.data || {};
      if (data.type === "ready") {
        state.renderOptions = data.options;
        state.renderPort.onmessage = onRenderMessage;
        resolve();
      } else if (data.type === "error") {
        reject(new Error(data.error || "Browser renderer failed"));
      }
    };
    state.renderPort.onmessageerror = () => fail(new Error("Browser renderer message could not be read"));
  });
  state.renderPort.start();
  await withTimeout(rendererReady, 5000, "Browser renderer could not start");

  const transport = new WebTransport(message.url, { allowPooling: false, requireUnreliable: true,
                                                    congestionControl: "low-latency" });
  state.transport = transport;
  // A session that fails to open is closed too, and that report comes first.
  let opened = false;
  const closed = (cause) => fail(opened ? new Error("Stream disconnected") : transportUnavailable(cause));
  transport.closed.then(() => closed(null), closed);
  const refused = (cause) => {
    throw transportUnavailable(cause);
  };
  await withTimeout(transport.ready.catch(refused), 10000, transportUnavailable(null));
  opened = true;
  state.datagramOptions = configureDatagrams(transport);
  const stream = await withTimeout(transport.createBidirectionalStream(), 5000, "Control stream could not open");
  state.controlWriter = stream.writable.getWriter();
  state.datagramWriter = transport.datagrams.writable.getWriter();
  // The gateway sees the stream only once it carries data.
  sendControl({ op: "ping" });
  const ready = new Promise((resolve) => {
    readJSON(stream.readable, async (record) => {
      await onControl(record);
      if (record.type === "ready") {
        resolve();
      }
    }).catch(fail);
  });
  state.timers.push(setInterval(tick10, 10), setInterval(tick1000, 1000));
  state.lastReport = now();
  await withTimeout(ready, 20000, "The host did not finish stream preparation");
  readRecovery(transport).catch(fail);
  readDatagrams(transport).catch(fail);
}

async function paste(id, text) {
  if (state.stopped) {
    return;
  }
  if (!state.clipboardSession || state.clipboardBusy) {
    post({ type: "clipboard-result", id, status: CLIPBOARD_STATUS.unavailable });
    return;
  }
  state.clipboardBusy = true;
  state.clipboardActiveId = id;
  state.clipboardAbort = new AbortController();
  const sequence = ++state.clipboardSequence;
  const session = state.clipboardSession;
  try {
    const envelope = await sealClipboard(session, sequence, text);
    const ticket = new URL(state.url, self.location.href).searchParams.get("ticket") || "";
    const response = await fetch("/clipboard?ticket=" + encodeURIComponent(ticket), {
      method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: envelope,
      signal: state.clipboardAbort.signal, cache: "no-store",
    });
    if (!response.ok) {
      const status = response.status === 409 ? CLIPBOARD_STATUS.busy
        : [400, 403, 413].includes(response.status) ? CLIPBOARD_STATUS.invalid : CLIPBOARD_STATUS.unavailable;
      post({ type: "clipboard-result", id, status });
      return;
    }
    const receipt = await openClipboardReceipt(session, new Uint8Array(await response.arrayBuffer()), sequence);
    post({ type: "clipboard-result", id, status: receipt.status, gesture: receipt.gesture });
  } catch {
    post({ type: "clipboard-result", id, status: CLIPBOARD_STATUS.invalid });
  } finally {
    state.clipboardBusy = false;
    state.clipboardAbort = null;
    state.clipboardActiveId = 0;
  }
}

self.onmessage = (event) => {
  const message = event.data || {};
  if (state.stopped) {
    return;
  }
  switch (message.type) {
  case "connect":
    connect(message).catch(fail);
    break;
  case "control":
    sendControl(message.value);
    break;
  case "motion":
    state.motion = { value: message.value, inputTime: message.inputTime };
    post({ type: "motion-accepted", credit: message.credit });
    sendMotion();
    break;
  case "clipboard-paste":
    paste(message.id, message.text);
    break;
  case "clipboard-cancel":
    if (state.clipboardActiveId === message.id && state.clipboardAbort) {
      state.clipboardAbort.abort();
    }
    break;
  case "stop":
    stop();
    break;
  default:
    break;
  }
};

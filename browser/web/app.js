// The page: browser checks, sign-in, stream settings, one stream attempt at
// a time with its workers, input capture, the clipboard controls, and the
// recovery screen. The session token lives in this module's memory only.
import { FRAME_RATES, PREFERENCE_MESSAGES, PreferenceStore, PREFERENCES_KEY, RECOMMENDED,
         RESOLUTIONS, validBitrate } from "./preferences.js";
import { DECODER_CHOICES, PREFERENCES, decoderModeLabel, negotiateSession, preferenceLabel, probeProfiles,
         profileLabel } from "./profiles.js";
import { connectionStageLabel, connectionTechnicalDetails, explainConnectionError, failedStage }
  from "./connection-recovery.js";
import { StreamStats } from "./stream-stats.js";
import { PlayerControls } from "./player-controls.js";
import { PlayerSize } from "./player-size.js";
import { PlayerToolbar } from "./interface-ui.js";
import { bindFileTransfers } from "./file-transfers-ui.js";
import { InputCapture } from "./input.js";

const $ = (id) => document.getElementById(id);
const TITLES = { login: "Sign in", setup: "Stream settings", recovery: "Connection help", player: "Streaming" };
const FIRST_FRAME_MS = 30000;
const RELEASE_TRY_MS = 2000;
const RELEASE_LIMIT_MS = 8000;

const page = {
  token: "",
  profiles: [],
  audio: false,
  apps: [],
  attempt: 0,
  reservation: null,
  negotiation: null,
  worker: null,
  renderer: null,
  audioContext: null,
  audioNode: null,
  stage: "contact",
  playing: false,
  compatibleOnly: false,
  releaseError: "",
  releasing: Promise.resolve(),
  inputTimer: null,
  ready: null,
};

// ---------------------------------------------------------------- status

function setStatus(text, tone = "neutral") {
  const status = $("status");
  status.textContent = text;
  status.dataset.tone = tone;
}

function showView(view) {
  document.body.dataset.view = view;
  for (const section of document.querySelectorAll(".view")) {
    section.hidden = section.dataset.viewName !== view;
  }
  document.title = `${TITLES[view]} · Quillmere Browser`;
  $("controllers").hidden = !(view === "setup" || view === "player");
  $("file-transfers").hidden = !page.token;
}

function setProgress(stage, text) {
  const panel = $("progress");
  if (stage === null) {
    panel.hidden = true;
    return;
  }
  page.stage = stage;
  panel.hidden = stage === "streaming";
  for (const item of panel.querySelectorAll("[data-stage]")) {
    item.classList.toggle("current", item.dataset.stage === stage);
  }
  if (text !== undefined) {
    $("progress-text").textContent = text;
  }
}

// ---------------------------------------------------------------- /api

class ApiError extends Error {
  constructor(message, code, extra = {}) {
    super(message);
    this.code = code;
    Object.assign(this, extra);
  }
}

async function api(body, signal) {
  const sentToken = body.token;
  let response;
  try {
    response = await fetch("/api", { method: "POST", headers: { "Content-Type": "application/json" },
                                     body: JSON.stringify(body), cache: "no-store", signal });
  } catch (error) {
    if (error && error.name === "AbortError") {
      throw error;
    }
    throw new ApiError("Could not reach the Host. Check your connection and try again.", "network", { network: true });
  }
  const text = await response.text();
  if (!response.ok) {
    throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status, { http: true });
  }
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new ApiError("Host returned an invalid reply", response.status);
  }
  if (!reply || reply.ok !== true) {
    const error = new ApiError((reply && reply.error) || "Host refused the request", reply && reply.code,
                               { supportedProfiles: reply && reply.supportedProfiles, videoProfile: reply && reply.videoProfile,
                                 runningApp: reply && reply.runningApp });
    if (error.code === 401 && sentToken && sentToken === page.token) {
      signOutLocally();
    }
    throw error;
  }
  return reply;
}

// ---------------------------------------------------------------- browser support

function missingFeatures() {
  const missing = [];
  if (!window.isSecureContext) {
    missing.push("a secure (HTTPS) context");
  }
  const needs = { WebTransport: "WebTransport", VideoDecoder: "VideoDecoder", AudioDecoder: "AudioDecoder",
                  AudioContext: "AudioContext", AudioWorkletNode: "AudioWorkletNode", OffscreenCanvas: "offscreen canvases" };
  for (const [name, label] of Object.entries(needs)) {
    if (typeof window[name] !== "function") {
      missing.push(label);
    }
  }
  if (typeof HTMLCanvasElement === "function" && !HTMLCanvasElement.prototype.transferControlToOffscreen &&
      !missing.includes("offscreen canvases")) {
    missing.push("offscreen canvases");
  }
  return missing;
}

// ---------------------------------------------------------------- settings form

const store = new PreferenceStore();
let remembering = false;
let lastSavedText = null;

function formValues() {
  return {
    resolution: $("resolution").value,
    fps: Number($("fps").value),
    bitrate: Number($("bitrate").value),
    videoProfile: $("video-codec").value,
    decoderPreference: $("decoder").value,
    adaptiveBitrate: $("adaptive-bitrate").checked,
  };
}

function setPreferenceMessage(key) {
  $("preferences-status").textContent = PREFERENCE_MESSAGES[key];
}

function applyPreset(recommended) {
  $("preset-recommended").checked = recommended;
  $("preset-custom").checked = !recommended;
  if (recommended) {
    $("resolution").value = RECOMMENDED.resolution;
    $("fps").value = String(RECOMMENDED.fps);
    $("bitrate").value = String(RECOMMENDED.bitrate);
  }
  for (const id of ["resolution", "fps", "bitrate"]) {
    $(id).disabled = recommended;
  }
  $("custom-settings").hidden = recommended;
}

function matchesRecommended(values) {
  return values.resolution === RECOMMENDED.resolution && values.fps === RECOMMENDED.fps &&
         values.bitrate === RECOMMENDED.bitrate;
}

function fillForm(values) {
  $("resolution").value = values.resolution;
  $("fps").value = String(values.fps);
  $("bitrate").value = String(values.bitrate);
  $("video-codec").value = values.videoProfile;
  $("decoder").value = values.decoderPreference;
  $("adaptive-bitrate").checked = values.adaptiveBitrate;
  applyPreset(matchesRecommended(values));
}

function restorePreferences() {
  const loaded = store.load();
  if (loaded.state === "restored") {
    fillForm(loaded.values);
    remembering = true;
    $("remember-settings").checked = true;
  }
  setPreferenceMessage(loaded.state);
}

function savePreferences() {
  if (!remembering) {
    return;
  }
  const outcome = store.save(formValues());
  if (outcome === "saved") {
    lastSavedText = localStorage.getItem(PREFERENCES_KEY);
  }
  setPreferenceMessage(outcome);
}

function forgetPreferences() {
  remembering = false;
  $("remember-settings").checked = false;
  lastSavedText = null;
  setPreferenceMessage(store.clear() ? "cleared" : "clear-failed");
}

function resolutionParts(value) {
  const [width, height] = value.split("x").map(Number);
  return { width, height };
}

function formValid() {
  return page.apps.length > 0 && $("app").value !== "" && validBitrate(Number($("bitrate").value)) &&
         RESOLUTIONS.includes($("resolution").value) && FRAME_RATES.includes(Number($("fps").value));
}

function updateSummary() {
  const values = formValues();
  const recommended = $("preset-recommended").checked;
  const app = page.apps.find((entry) => String(entry.id) === $("app").value);
  $("summary-app").textContent = app ? app.name : "No applications available";
  const { width, height } = resolutionParts(values.resolution);
  $("summary-resolution").textContent = recommended ? "1080p · Full HD" : `${width} × ${height}`;
  $("summary-fps").textContent = `${values.fps} FPS`;
  $("summary-bitrate").textContent = validBitrate(values.bitrate) ? `${values.bitrate} Mbps` : "Choose 1–80 Mbps";
  $("summary-profile").textContent = preferenceLabel(values.videoProfile);
  $("summary-decoder").textContent = $("decoder").selectedOptions[0] ? $("decoder").selectedOptions[0].textContent : "";
  $("summary-adaptive").textContent = values.adaptiveBitrate ? "Allowed · may reduce detail" : "Off";
  $("summary-audio").textContent = page.audio ? "Veltrane Stereo" : "Off (Host setting)";
  $("resolution-help").textContent = `${width} × ${height} pixels. Higher resolutions need more bandwidth.`;
  const busy = page.negotiation !== null;
  $("start-button").disabled = busy || !page.token || !formValid();
  $("compatible-button").disabled = $("start-button").disabled;
}

function bindSettings() {
  const select = $("video-codec");
  for (const preference of PREFERENCES) {
    select.append(new Option(preference.label, preference.value));
  }
  select.value = "auto";
  for (const choice of DECODER_CHOICES) {
    $("decoder").append(new Option(choice.label, choice.value));
  }
  for (const radio of [$("preset-recommended"), $("preset-custom")]) {
    radio.addEventListener("change", () => {
      applyPreset($("preset-recommended").checked);
      savePreferences();
      updateSummary();
    });
  }
  for (const id of ["resolution", "fps", "bitrate"]) {
    $(id).addEventListener("input", () => {
      if ($("preset-recommended").checked && !matchesRecommended(formValues())) {
        applyPreset(false);
      }
    });
  }
  for (const id of ["resolution", "fps", "bitrate", "video-codec", "decoder", "adaptive-bitrate"]) {
    $(id).addEventListener("change", () => {
      savePreferences();
      updateSummary();
    });
    $(id).addEventListener("input", updateSummary);
  }
  $("app").addEventListener("change", updateSummary);
  $("remember-settings").addEventListener("change", () => {
    if ($("remember-settings").checked) {
      remembering = true;
      savePreferences();
    } else {
      forgetPreferences();
    }
  });
  $("forget-settings").addEventListener("click", forgetPreferences);
  // Another tab never changes this form.
  window.addEventListener("storage", (event) => {
    if (event.key !== PREFERENCES_KEY && event.key !== null) {
      return;
    }
    if (event.newValue === null) {
      if (remembering) {
        remembering = false;
        $("remember-settings").checked = false;
        setPreferenceMessage("removed-elsewhere");
      }
    } else if (event.newValue !== lastSavedText) {
      setPreferenceMessage("changed-elsewhere");
    }
  });
  $("setup-form").addEventListener("submit", (event) => {
    event.preventDefault();
    startStream(false);
  });
  $("compatible-button").addEventListener("click", () => startStream(true));
}

// ---------------------------------------------------------------- sign-in

function rebuildApps(apps) {
  page.apps = Array.isArray(apps) ? apps.filter((app) => app && app.name !== undefined) : [];
  const select = $("app");
  select.replaceChildren(...page.apps.map((app) => new Option(String(app.name), String(app.id))));
  $("setup-message").textContent = page.apps.length > 0
    ? "Choose a desktop or an application available on your Host."
    : "No applications are available. Add one in Host → Applications, then sign in again.";
}

async function signIn(event) {
  event.preventDefault();
  const button = $("login-button");
  const username = $("username").value;
  const password = $("password").value;
  if (username.length > 128 || password.length > 1024) {
    return;
  }
  button.disabled = true;
  button.textContent = "Signing in…";
  setStatus("Signing in…");
  setPasswordVisible(false);
  $("login-error").textContent = "";
  try {
    const reply = await api({ op: "login", username, password });
    page.token = typeof reply.token === "string" ? reply.token : "";
    transfers.reset();
    $("login-form").reset();
    $("username").value = username;
    rebuildApps(reply.apps);
    page.profiles = Array.isArray(reply.videoProfiles) ? reply.videoProfiles : [];
    page.audio = reply.audio === true;
    showView("setup");
    setStatus("Signed in · ready to stream", "ready");
    updateSummary();
  } catch (error) {
    setStatus("Sign-in unsuccessful", "error");
    $("login-error").textContent = error.code === 401
      ? "Could not sign in. Check your Host streaming username and password, then try again."
      : error.network ? "Could not reach the Host. Check your connection and try again." : error.message;
  } finally {
    button.disabled = false;
    button.textContent = "Sign in";
  }
}

function setPasswordVisible(visible) {
  $("password").type = visible ? "text" : "password";
  $("password-toggle").textContent = visible ? "Hide" : "Show";
  $("password-toggle").setAttribute("aria-pressed", String(visible));
}

function signOutLocally() {
  page.token = "";
  transfers.reset();
  disconnect("Sign in required");
  showView("login");
}

async function signOut() {
  const token = page.token;
  transfers.reset();
  await disconnect("Signed out");
  if (token) {
    api({ op: "logout", token }).catch(() => {});
  }
  page.token = "";
  $("password").value = "";
  await disconnect("Signed out");
}

// ---------------------------------------------------------------- audio

async function startAudio(attempt) {
  const context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
  const resumed = context.resume();
  await context.audioWorklet.addModule("audio-worklet.js");
  await resumed;
  if (attempt !== page.attempt) {
    context.close().catch(() => {});
    throw abortError();
  }
  const node = new AudioWorkletNode(context, "quillmere-audio", { numberOfInputs: 0, numberOfOutputs: 1,
                                                                  outputChannelCount: [2] });
  node.connect(context.destination);
  page.audioContext = context;
  page.audioNode = node;
}

function stopAudio() {
  if (page.audioNode) {
    page.audioNode.disconnect();
    page.audioNode = null;
  }
  if (page.audioContext) {
    page.audioContext.close().catch(() => {});
    page.audioContext = null;
  }
}

function abortError() {
  const error = new Error("Connection cancelled");
  error.name = "AbortError";
  return error;
}

// ---------------------------------------------------------------- stream attempt

const AUDIO_SOURCES = { "veltrane-stereo": "Veltrane Stereo", disabled: "Off (Host setting)" };

function clearAttempt() {
  if (page.inputTimer !== null) {
    clearInterval(page.inputTimer);
    page.inputTimer = null;
  }
  if (page.worker) {
    page.worker.postMessage({ type: "stop" });
    page.worker.terminate();
    page.worker = null;
  }
  if (page.renderer) {
    page.renderer.terminate();
    page.renderer = null;
  }
  if (page.audioNode) {
    page.audioNode.port.postMessage({ reset: true });
  }
  page.playing = false;
  page.ready = null;
  input.stopped();
  stats.reset();
  controls.reset();
}

function freshCanvas(width, height) {
  const old = $("stream-canvas");
  const canvas = document.createElement("canvas");
  canvas.id = "stream-canvas";
  canvas.tabIndex = 0;
  canvas.width = width;
  canvas.height = height;
  old.replaceWith(canvas);
  $("player-stage").style.setProperty("--player-aspect", `${width} / ${height}`);
  return canvas;
}

function runAttempt(reply, request, attempt, signal) {
  return new Promise((resolve, reject) => {
    clearAttempt();
    const label = profileLabel(reply.videoProfile);
    let settled = false;
    const settle = (error) => {
      if (settled) {
        if (error && attempt === page.attempt) {
          connectionError(error);
        }
        return;
      }
      settled = true;
      clearTimeout(timer);
      if (error) {
        reject(error);
      } else {
        resolve(reply);
      }
    };
    const timer = setTimeout(() => settle(new Error("The selected stream did not produce a decoded frame")), FIRST_FRAME_MS);
    signal.addEventListener("abort", () => settle(abortError()), { once: true });

    const canvas = freshCanvas(request.width, request.height);
    input.bind(canvas, request.width, request.height);

    const worker = new Worker("worker.js", { type: "module" });
    const renderer = new Worker("render-worker.js", { type: "module" });
    page.worker = worker;
    page.renderer = renderer;
    worker.onerror = () => settle(new Error("Browser transport failed"));
    renderer.onerror = () => settle(new Error("Browser renderer failed"));
    const channel = new MessageChannel();
    const offscreen = canvas.transferControlToOffscreen();
    renderer.postMessage({ type: "canvas", canvas: offscreen, port: channel.port1 }, [offscreen, channel.port1]);
    const url = new URL("wt?ticket=" + encodeURIComponent(reply.ticket), location.href).href;
    worker.postMessage({ type: "connect", url, renderPort: channel.port2,
                         decoderPreference: request.decoderPreference }, [channel.port2]);
    $("selected-profile").textContent = `Selected: ${label} · SDR`;
    showView("player");
    // Fitted once shown: a hidden player measures no width.
    size.setAspect(request.width, request.height);

    worker.onmessage = (event) => {
      if (attempt !== page.attempt) {
        return;
      }
      const message = event.data || {};
      switch (message.type) {
      case "ready":
        page.ready = message;
        $("audio-source").textContent = AUDIO_SOURCES[message.audioSource] || "Host playback";
        setProgress("prepare", `Video connection is open. Waiting for the first picture in ${label}…`);
        setStatus(`Preparing video · ${label}…`);
        break;
      case "playing":
        page.playing = true;
        setProgress("streaming");
        setStatus("Streaming · WebTransport", "ready");
        canvas.focus();
        input.started();
        controls.refresh();
        settle(null);
        break;
      case "codec-config":
        $("decoder-codec").textContent = message.config && message.config.codec ? message.config.codec : "—";
        $("decoder-mode").textContent = decoderModeLabel(message.config && message.config.hardwareAcceleration);
        $("decoder-presentation").textContent = `${message.bitDepth || 8}-bit encoded SDR → 8-bit sRGB canvas`;
        break;
      case "stats":
        stats.update(message);
        break;
      case "profile-unsupported": {
        const error = new Error(message.error);
        error.code = "profile-unsupported";
        error.codec = message.codec;
        error.videoProfile = message.videoProfile;
        settle(error);
        break;
      }
      case "error":
        settle(Object.assign(new Error(message.error), message.code ? { code: message.code } : {}));
        break;
      case "motion-accepted":
        input.motionAccepted(message.credit);
        break;
      case "audio":
        if (page.audioNode) {
          page.audioNode.port.postMessage({ left: message.left, right: message.right }, [message.left.buffer, message.right.buffer]);
        }
        break;
      case "audio-reset":
        if (page.audioNode) {
          page.audioNode.port.postMessage({ reset: true });
        }
        break;
      case "clipboard-ready":
        input.clipboardReady(message.supported);
        break;
      case "clipboard-result":
        input.clipboardResult(message);
        break;
      case "rumble":
        input.rumble(message);
        break;
      default:
        break;
      }
    };
  });
}

// Releases the reservation and keeps how that went for the technical
// details; the next start waits until it is done. The failure's text, or "".
async function endReservation(reservation) {
  const releasing = releaseReservation(reservation);
  page.releasing = releasing.catch(() => {});
  let failure = "";
  try {
    await releasing;
  } catch (error) {
    failure = error.message;
  }
  page.releaseError = failure;
  return failure;
}

async function releaseReservation(reservation) {
  const started = performance.now();
  for (;;) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), RELEASE_TRY_MS);
    let reply;
    try {
      reply = await api({ op: "cancel", token: reservation.token, ticket: reservation.ticket }, controller.signal);
    } catch (error) {
      if (error.http) {
        throw new Error("Could not release the browser session");
      }
      if (error.name !== "AbortError") {
        throw error;
      }
    } finally {
      clearTimeout(timer);
    }
    if (reply && reply.released !== false) {
      return;
    }
    if (performance.now() - started > RELEASE_LIMIT_MS) {
      throw new Error("Host has not released the previous browser session; reconnect when it finishes");
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function startStream(compatibleOnly) {
  if (page.negotiation || !page.token || !formValid()) {
    return;
  }
  const attempt = ++page.attempt;
  const controller = new AbortController();
  page.negotiation = controller;
  page.compatibleOnly = compatibleOnly;
  $("start-button").textContent = "Connecting…";
  updateSummary();
  $("compatibility").hidden = true;
  setProgress("contact", "Checking which video formats this browser can use…");
  setStatus("Contacting Host…");
  const values = formValues();
  const { width, height } = resolutionParts(values.resolution);
  const request = { op: "start", token: page.token, app: Number($("app").value), width, height, fps: values.fps,
                    bitrate: values.bitrate * 1000, adaptiveBitrate: values.adaptiveBitrate };
  try {
    // Inside the click, so the browser lets the page play sound.
    const audio = startAudio(attempt);
    const probed = await probeProfiles({ width, height, fps: values.fps, bitrate: values.bitrate * 1e6,
                                         decoderPreference: values.decoderPreference, preference: values.videoProfile,
                                         compatibleOnly });
    await audio;
    const supported = probed.filter((profile) => profile.supported);
    $("progress-profiles").textContent = `Supported here: ${supported.length ? supported.map((p) => p.label).join(", ") : "none at these settings"}.`;
    const session = await negotiateSession(request, supported.map((profile) => profile.id),
      async (startRequest) => {
        setProgress("contact", "Asking the Host to reserve your stream…");
        // Until the last stream is released the host counts it as another client's.
        await page.releasing;
        const reply = await api(startRequest, controller.signal);
        const reservation = { token: startRequest.token, ticket: reply.ticket };
        if (attempt !== page.attempt) {
          releaseReservation(reservation).catch(() => {});
          throw abortError();
        }
        page.reservation = reservation;
        return reply;
      },
      (reply) => {
        setProgress("prepare", "Opening the video connection and preparing the first picture…");
        return runAttempt(reply, Object.assign({}, request, { decoderPreference: values.decoderPreference }), attempt,
                          controller.signal);
      },
      async (reply) => {
        clearAttempt();
        const reservation = page.reservation;
        page.reservation = null;
        if (reservation && reservation.ticket === reply.ticket) {
          await endReservation(reservation);
        }
      },
      (error, rest) => {
        $("progress-profiles").textContent = `${error.message} ${rest.length ? "Requesting the next compatible profile…" : "No remaining supported profile."}`;
        setProgress("contact", "Trying the next compatible video format…");
        setStatus("Contacting Host · trying another format…");
      },
      controller.signal);
    if (attempt === page.attempt && session) {
      page.negotiation = null;
    }
  } catch (error) {
    if (attempt === page.attempt) {
      page.negotiation = null;
      if (!(error && error.name === "AbortError")) {
        connectionError(error);
      }
    }
  } finally {
    if (attempt === page.attempt) {
      page.negotiation = null;
      $("start-button").textContent = "Start streaming";
      updateSummary();
    }
  }
}

async function disconnect(message = "Disconnected") {
  ++page.attempt;
  const reservation = page.reservation;
  page.reservation = null;
  if (page.negotiation) {
    page.negotiation.abort();
    page.negotiation = null;
  }
  clearAttempt();
  size.reset();
  stopAudio();
  showView(page.token ? "setup" : "login");
  setProgress(null);
  setStatus(message);
  $("decoder-codec").textContent = "Not configured";
  $("decoder-mode").textContent = "Not configured";
  $("decoder-presentation").textContent = "Not configured";
  $("compatibility").hidden = true;
  $("start-button").textContent = "Start streaming";
  updateSummary();
  if (reservation) {
    const attempt = page.attempt;
    const failure = await endReservation(reservation);
    if (failure && attempt === page.attempt) {
      setStatus(`${message} · ${failure}`, "error");
    }
  }
}

async function connectionError(error) {
  const wasPlaying = page.playing;
  const stage = failedStage(error, page.stage);
  const secrets = [page.token, page.reservation && page.reservation.ticket].filter(Boolean);
  let details = connectionTechnicalDetails(error, secrets);
  await disconnect(wasPlaying ? "Stream interrupted" : "Connection failed");
  if (page.releaseError) {
    details += ` Previous session cleanup: ${connectionTechnicalDetails({ message: page.releaseError }, secrets)}`;
  }
  const explanation = explainConnectionError(error, stage, wasPlaying);
  if (!page.token) {
    setStatus("Sign in required", "error");
    $("login-error").textContent = error && error.code === 401
      ? "Your Host session has expired. Sign in again, then try reconnecting." : explanation;
    showView("login");
    return;
  }
  $("recovery-title").textContent = wasPlaying ? "Your stream was interrupted" : "We couldn’t start your stream";
  $("recovery-explanation").textContent = explanation;
  $("recovery-context").textContent = wasPlaying
    ? "The stream was interrupted. Your application and stream settings are unchanged."
    : `Startup stopped at ${connectionStageLabel(stage)}. Your application and stream settings are unchanged.`;
  const code = error && error.code !== undefined && error.code !== null ? String(error.code) : "Not reported";
  $("recovery-details").textContent = `${details}\nStage: ${connectionStageLabel(stage)}\nHost: ${location.host}\nCode: ${code}`;
  if (error && (error.code === "profile-unsupported" || error.code === 415)) {
    const labels = page.profiles.length ? page.profiles.map(profileLabel).join(", ") : "not reported";
    $("compatibility-details").textContent = `${details}. Host profiles: ${labels}.`;
    $("compatibility").hidden = false;
  }
  showView("recovery");
  setStatus(wasPlaying ? "Stream interrupted" : "Connection failed", "error");
}

// ---------------------------------------------------------------- wiring

const stats = new StreamStats(document);
let input = null;
const controls = new PlayerControls(document, {
  stage: $("player-stage"),
  canvas: () => $("stream-canvas"),
  playing: () => page.playing,
  resetInput: () => input && input.reset(),
  onChange: (mode) => {
    $("capture").textContent = mode.captured ? "Release mouse" : "Capture mouse";
    $("capture").disabled = !mode.playing || (mode.pending && !mode.captured);
    $("fullscreen-capture").disabled = $("capture").disabled;
    $("fullscreen-actions").hidden = !(mode.fullscreen && !mode.captured);
    $("player-message").textContent = mode.message;
    $("fullscreen-hint").textContent = mode.message;
    size.setMode(mode.playing, mode.fullscreen, mode.captured);
    toolbar.setMode(mode.playing, mode.fullscreen);
    stats.setMode(mode.fullscreen, mode.captured);
    if (input) {
      input.modeChanged(mode);
    }
  },
});
// The default width leaves room for the statistics as a closed panel: an
// open list would shrink the picture each time the window is resized.
function collapsedStatsHeight() {
  const stats = $("stream-stats");
  if (stats.hidden) {
    return 0;
  }
  const details = $("stats-details");
  const summary = details.querySelector("summary");
  return stats.offsetHeight - details.offsetHeight + (summary ? summary.offsetHeight : details.offsetHeight);
}
const size = new PlayerSize(window, {
  stage: $("player-stage"), container: $("player-container"), handle: $("player-handle"),
  buttons: { smaller: $("player-smaller"), larger: $("player-larger"), reset: $("player-reset") },
  statsHeight: collapsedStatsHeight,
  resetInput: () => input && input.reset(),
});
const toolbar = new PlayerToolbar(document, { toolbar: $("player-toolbar"), stage: $("player-stage"),
                                              more: $("more-menu"), moreButton: $("more-button"), disconnect: $("disconnect") });
const transfers = bindFileTransfers(document, () => page.token, () => {
  page.token = "";
  transfers.reset();
  disconnect("Sign in required");
});
input = new InputCapture(document, {
  controls, stats, toolbar,
  worker: () => page.worker,
  playing: () => page.playing,
  playerShown: () => document.body.dataset.view === "player",
  disconnect: () => disconnect(),
});

function init() {
  $("host-address").textContent = location.host;
  const missing = missingFeatures();
  if (missing.length > 0) {
    setStatus("Browser support needed", "error");
    $("login-error").textContent = `This browser is missing: ${missing.join(", ")}. Open this HTTPS address in an up-to-date desktop browser with WebTransport and WebCodecs support.`;
    $("login-button").disabled = true;
  } else {
    setStatus("Browser ready", "ready");
    $("login-button").disabled = false;
  }
  bindSettings();
  restorePreferences();
  updateSummary();
  showView("login");
  $("login-form").addEventListener("submit", signIn);
  $("password-toggle").addEventListener("click", () => setPasswordVisible($("password").type === "password"));
  const capsHint = (event) => {
    if (event.getModifierState) {
      $("caps-hint").hidden = !event.getModifierState("CapsLock");
    }
  };
  $("password").addEventListener("keydown", capsHint);
  $("password").addEventListener("keyup", capsHint);
  $("sign-out").addEventListener("click", signOut);
  $("disconnect").addEventListener("click", () => {
    toolbar.closeMenu();
    disconnect();
  });
  $("fullscreen-disconnect").addEventListener("click", () => disconnect());
  $("capture").addEventListener("click", () => controls.toggleCapture());
  $("fullscreen-capture").addEventListener("click", () => controls.capture());
  $("fullscreen").addEventListener("click", () => controls.toggleFullscreen());
  $("fullscreen-exit").addEventListener("click", () => controls.exitFullscreen());
  $("retry-button").addEventListener("click", () => startStream(page.compatibleOnly));
  $("back-button").addEventListener("click", () => {
    showView("setup");
    setStatus("Settings retained · ready to try again", "ready");
  });
  window.addEventListener("pagehide", () => {
    controls.reset();
    input.stopRumble();
    transfers.reset();
    if (page.worker) {
      page.worker.terminate();
    }
    if (page.renderer) {
      page.renderer.terminate();
    }
  });
}

init();

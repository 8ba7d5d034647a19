// The statistics panel: the worker's once-a-second report as display texts,
// written only while the panel is open and only when they changed.
import { decoderModeLabel } from "./profiles.js";

const DASH = "—";

function finite(value) {
  return typeof value === "number" && Number.isFinite(value);
}

const oneDecimal = (value) => (finite(value) ? value.toFixed(1) : DASH);
const whole = (value) => (finite(value) ? Math.round(value).toLocaleString("en-US") : DASH);
const mbps = (kbits) => (finite(kbits) ? (kbits / 1000).toFixed(1) : DASH);

export function codecFamily(codec) {
  const text = String(codec || "");
  if (/^avc1/i.test(text)) {
    return "H.264";
  }
  if (/^(hvc1|hev1)/i.test(text)) {
    return "HEVC";
  }
  if (/^av01/i.test(text)) {
    return "AV1";
  }
  return text || DASH;
}

function size(width, height) {
  return finite(width) && finite(height) ? `${width}×${height}` : DASH;
}

export function statsValues(stats) {
  const s = stats || {};
  const mean = (summary) => (summary && finite(summary.mean) ? summary.mean.toFixed(1) : DASH);
  const p95 = (summary) => (summary && finite(summary.p95) ? summary.p95.toFixed(1) : DASH);
  const requested = finite(s.requestedBitrate) ? s.requestedBitrate : s.bitrate;
  const target = finite(s.bitrate) && finite(requested)
    ? `${mbps(s.bitrate)} / ${mbps(requested)} Mbps${s.adaptiveBitrate ? " · reduction enabled" : ""}` : DASH;
  const codec = s.codec ? String(s.codec) : DASH;
  return {
    "stat-fps": oneDecimal(s.fps),
    "stat-rtt": mean(s.rtt),
    "stat-input": p95(s.inputQueue),
    "stat-decode": mean(s.decode),
    "stat-draw": mean(s.render),
    "stat-bitrate": finite(s.encodedBitrate) ? (s.encodedBitrate / 1000).toFixed(1) : DASH,
    "stat-format": finite(s.width) && finite(s.height) ? `${size(s.width, s.height)} · ${codecFamily(s.codec)}` : DASH,
    "stat-codec": codec,
    "stat-mode": s.decoderPreference ? decoderModeLabel(s.decoderPreference) : DASH,
    "stat-frames": whole(s.frames),
    "stat-superseded": whole(s.renderDrops),
    "stat-repairs": whole(s.recovered),
    "stat-expired": whole(s.dropped),
    "stat-transport": whole(s.transportDropped),
    "stat-target": target,
    "stat-requested": size(finite(s.requestedWidth) ? s.requestedWidth : s.width,
                           finite(s.requestedHeight) ? s.requestedHeight : s.height),
    "stat-pending": finite(s.pendingDecode) && finite(s.pendingRender) ? `${s.pendingDecode} / ${s.pendingRender}` : DASH,
  };
}

export class StreamStats {
  constructor(document) {
    this.document = document;
    this.panel = document.getElementById("stream-stats");
    this.details = document.getElementById("stats-details");
    this.visible = true;
    this.shown = new Map();
    this.last = null;
    for (const button of document.querySelectorAll("[data-stats-toggle]")) {
      button.addEventListener("click", () => this.toggle());
    }
    this.show(true);
  }

  update(stats) {
    this.last = stats;
    if (!this.visible) {
      return;
    }
    for (const [id, text] of Object.entries(statsValues(stats))) {
      if (this.shown.get(id) === text) {
        continue;
      }
      const element = this.document.getElementById(id);
      if (element) {
        element.textContent = text;
        this.shown.set(id, text);
      }
    }
  }

  show(visible) {
    this.visible = visible;
    if (this.panel) {
      this.panel.hidden = !visible;
    }
    for (const button of this.document.querySelectorAll("[data-stats-toggle]")) {
      button.textContent = visible ? "Hide stats" : "Show stats";
      button.setAttribute("aria-expanded", String(visible));
    }
    if (visible && this.last) {
      this.update(this.last);
    }
  }

  toggle() {
    this.show(!this.visible);
  }

  // Fullscreen and capture close the details; while captured they are inert.
  setMode(fullscreen, captured) {
    if (this.details && (fullscreen || captured)) {
      this.details.open = false;
    }
    if (this.panel) {
      this.panel.classList.toggle("captured", captured);
      this.panel.inert = captured;
    }
  }

  reset() {
    this.last = null;
    this.shown.clear();
    for (const id of Object.keys(statsValues({}))) {
      const element = this.document.getElementById(id);
      if (element) {
        element.textContent = DASH;
      }
    }
  }
}

// Input as the Host reads it: physical key codes to Windows virtual-key
// codes, standard gamepads to the controller bit mask and six axes, the
// "buttons" and "motion" messages with their sequence numbers, and the
// page's capture of keyboard, pointer, wheel and gamepads (with the paste
// keystroke after a clipboard receipt). Imports without a DOM.
import { MotionPump } from "./latency.js";
import { CLIPBOARD_STATUS, clipboardGestureStates } from "./clipboard.js";

const KEY_CODES = new Map(Object.entries({
  Escape: 27, Enter: 13, Tab: 9, Space: 32, Backspace: 8,
  Delete: 46, Insert: 45, Home: 36, End: 35, PageUp: 33, PageDown: 34,
  ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
  ShiftLeft: 160, ShiftRight: 161, ControlLeft: 162, ControlRight: 163,
  AltLeft: 164, AltRight: 165, MetaLeft: 91, MetaRight: 92,
  CapsLock: 20, NumLock: 144, ScrollLock: 145, Pause: 19,
  Semicolon: 186, Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192,
  BracketLeft: 219, Backslash: 220, BracketRight: 221, Quote: 222,
  NumpadMultiply: 106, NumpadAdd: 107, NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111,
  NumpadEnter: 13,
}));
for (let letter = 65; letter <= 90; ++letter) {
  KEY_CODES.set("Key" + String.fromCharCode(letter), letter);
}
for (let digit = 0; digit <= 9; ++digit) {
  KEY_CODES.set("Digit" + digit, 48 + digit);
  KEY_CODES.set("Numpad" + digit, 96 + digit);
}
for (let number = 1; number <= 24; ++number) {
  KEY_CODES.set("F" + number, 111 + number);
}

export function keyCode(code) {
  return KEY_CODES.get(code) || 0;
}

// Standard-layout button index to its bit; the triggers (6, 7) go as axes.
const PAD_BITS = [0x1000, 0x2000, 0x4000, 0x8000, 0x100, 0x200, 0, 0, 0x20, 0x10, 0x40, 0x80, 1, 2, 4, 8, 0x400];

function clamp(value, low, high) {
  return Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : 0;
}

export function gamepadState(gamepad) {
  let buttons = 0;
  const list = (gamepad && gamepad.buttons) || [];
  PAD_BITS.forEach((bit, index) => {
    if (bit && list[index] && list[index].pressed) {
      buttons |= bit;
    }
  });
  const axes = (gamepad && gamepad.axes) || [];
  const trigger = (index) => clamp(list[index] ? list[index].value : 0, 0, 1);
  return { buttons, axes: [0, 1, 2, 3].map((index) => clamp(axes[index], -1, 1)).concat([trigger(6), trigger(7)]) };
}

export const DISCONNECTED_PAD = Object.freeze({ connected: false, buttons: 0 });
export const ZERO_AXES = Object.freeze([0, 0, 0, 0, 0, 0]);
const RESEND_MS = 250;
const MOTION_REPEAT_MS = 50;
const ABSOLUTE_HOLD_MS = 60;

// The state of one stream attempt, and the messages that carry it.
export class InputState {
  constructor() {
    this.reset();
    this.buttonsSeq = 0;
    this.motionSeq = 0;
  }

  // Everything but the sequences, which only a new attempt starts again.
  reset() {
    this.keys = new Set();
    this.mouse = 0;
    this.x = 0;
    this.y = 0;
    this.wheel = 0;
    this.absolute = null;
    this.pads = [DISCONNECTED_PAD, DISCONNECTED_PAD, DISCONNECTED_PAD, DISCONNECTED_PAD];
    this.axes = [ZERO_AXES, ZERO_AXES, ZERO_AXES, ZERO_AXES];
    this.lastButtons = null;
    this.lastButtonsTime = -Infinity;
    this.lastMotion = null;
    this.lastMotionTime = -Infinity;
    this.lastPointerTime = -Infinity;
  }

  // pads: four {connected, buttons, axes}.
  setPads(pads) {
    this.pads = pads.map((pad) => ({ connected: pad.connected, buttons: pad.connected ? pad.buttons : 0 }));
    this.axes = pads.map((pad) => (pad.connected ? pad.axes : ZERO_AXES));
  }

  // The next "buttons" message, or null when nothing needs sending.
  buttons(now, forced, focused) {
    const state = { keys: focused ? Array.from(this.keys) : [], mouse: focused ? this.mouse : 0, pads: this.pads };
    const text = JSON.stringify(state);
    if (!forced && text === this.lastButtons && now - this.lastButtonsTime < RESEND_MS) {
      return null;
    }
    this.lastButtons = text;
    this.lastButtonsTime = now;
    const message = Object.assign({ op: "buttons", seq: ++this.buttonsSeq }, state);
    // A click says where it happened: motion goes by datagram and may reach
    // the Host after the press it came before.
    if (focused && this.absolute && now - this.lastPointerTime < ABSOLUTE_HOLD_MS) {
      message.absolute = this.absolute.slice();
    }
    return message;
  }

  // The next "motion" message, or null for a repeat within 50 ms.
  motion(now, focused) {
    const message = { op: "motion", x: this.x, y: this.y, wheel: this.wheel, pads: this.axes };
    if (focused && this.absolute && now - this.lastPointerTime < ABSOLUTE_HOLD_MS) {
      message.absolute = this.absolute.slice();
    }
    const text = JSON.stringify(message);
    if (text === this.lastMotion && now - this.lastMotionTime < MOTION_REPEAT_MS) {
      return null;
    }
    this.lastMotion = text;
    this.lastMotionTime = now;
    message.seq = ++this.motionSeq;
    return message;
  }

  // A message of a given key set, for the paste gesture.
  keySetMessage(codes) {
    return { op: "buttons", seq: ++this.buttonsSeq, keys: codes, mouse: 0,
             pads: [DISCONNECTED_PAD, DISCONNECTED_PAD, DISCONNECTED_PAD, DISCONNECTED_PAD] };
  }
}

// The pointer's position within the picture letterboxed into the canvas, 0..1.
export function pointerFraction(clientX, clientY, rect, pictureWidth, pictureHeight) {
  const scale = Math.min(rect.width / pictureWidth, rect.height / pictureHeight);
  if (!(scale > 0)) {
    return null;
  }
  const shownWidth = pictureWidth * scale;
  const shownHeight = pictureHeight * scale;
  const left = rect.left + (rect.width - shownWidth) / 2;
  const top = rect.top + (rect.height - shownHeight) / 2;
  return [clamp((clientX - left) / shownWidth, 0, 1), clamp((clientY - top) / shownHeight, 0, 1)];
}

// Four slots for standard gamepads, kept while their gamepad stays.
export function updatePadSlots(slots, gamepads) {
  const present = new Set(gamepads.filter(Boolean).map((pad) => pad.index));
  const next = slots.map((index) => (index !== null && present.has(index) ? index : null));
  for (const pad of gamepads) {
    if (pad && pad.mapping === "standard" && pad.connected !== false && !next.includes(pad.index)) {
      const free = next.indexOf(null);
      if (free >= 0) {
        next[free] = pad.index;
      }
    }
  }
  return next;
}

const SEND_MS = 4;
const IDLE_PADS_MS = 500;
const RUMBLE_MS = 100;
const PASTE_LIMIT_MS = 8000;
const SHORTCUTS = new Set(["KeyM", "KeyF", "KeyS", "KeyV", "KeyQ"]);
const CLIPBOARD_COMBO = new Set(["ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "KeyV"]);
const CLIPBOARD_MESSAGES = {
  1: "Clipboard is unavailable in this Host session.",
  2: "Clipboard is not supported by this Host.",
  3: "The Host is busy with another clipboard operation.",
  4: "This clipboard request expired. Try again.",
  5: "Clipboard text or request was rejected.",
};

function isTextTarget(target) {
  if (!target || !target.closest) {
    return false;
  }
  return !!target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], #file-transfers");
}

// The page's input: events in, "buttons" and "motion" out through the stream worker.
export class InputCapture {
  // options: controls, stats, toolbar, worker (getter), playing (getter), playerShown (getter), disconnect.
  constructor(document, options) {
    this.document = document;
    this.window = document.defaultView;
    this.options = options;
    this.state = new InputState();
    this.canvas = null;
    this.picture = { width: 1280, height: 720 };
    this.timer = null;
    this.capturingPointers = new Set();
    this.slots = [null, null, null, null];
    this.rumbleTargets = [null, null, null, null];
    this.clipboardSupported = false;
    this.clipboardPending = null;
    this.clipboardOperation = 0;
    this.clipboardChord = new Set();
    this.clipboardHeld = new Set();
    this.pump = new MotionPump((value, inputTime, credit) => {
      const worker = this.options.worker();
      if (worker) {
        worker.postMessage({ type: "motion", value, inputTime, credit });
      }
    });
    document.addEventListener("keydown", (event) => this.onKey(event, true), true);
    document.addEventListener("keyup", (event) => this.onKey(event, false), true);
    this.window.addEventListener("blur", () => this.reset());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) {
        this.reset();
      }
    });
    this.window.addEventListener("pointerup", (event) => this.onPointerButton(event, false));
    this.window.addEventListener("pointercancel", () => this.reset());
    this.window.addEventListener("resize", () => this.reset());
    this.window.setInterval(() => {
      if (!this.options.playing()) {
        this.readPads();
      }
    }, IDLE_PADS_MS);
    this.window.setInterval(() => this.replayRumble(), RUMBLE_MS);
    this.bindClipboardControls();
  }

  $(id) {
    return this.document.getElementById(id);
  }

  focused() {
    return this.document.hasFocus() && !this.document.hidden;
  }

  fullscreenWithoutCapture() {
    return this.options.controls.fullscreen && !this.options.controls.captured;
  }

  control(value) {
    const worker = this.options.worker();
    if (worker) {
      worker.postMessage({ type: "control", value });
    }
  }

  // A new attempt: fresh state and sequences, events from the new canvas.
  bind(canvas, width, height) {
    this.state = new InputState();
    this.pump.clear();
    this.capturingPointers.clear();
    this.canvas = canvas;
    this.picture = { width, height };
    canvas.addEventListener("contextmenu", (event) => event.preventDefault());
    canvas.addEventListener("pointerdown", (event) => this.onPointerButton(event, true));
    const raw = "onpointerrawupdate" in canvas ? "pointerrawupdate" : "pointermove";
    canvas.addEventListener(raw, (event) => this.onPointerMove(event));
    canvas.addEventListener("mousemove", (event) => this.onLockedMove(event));
    canvas.addEventListener("pointerleave", () => {
      if (!this.options.controls.captured && this.state.mouse === 0) {
        this.state.absolute = null;
      }
    });
    canvas.addEventListener("wheel", (event) => this.onWheel(event), { passive: false });
  }

  started() {
    this.stopTimer();
    this.send(true);
    this.timer = this.window.setInterval(() => this.send(false), SEND_MS);
    this.updateClipboardControls();
  }

  stopped() {
    this.stopTimer();
    this.endPaste(null);
    this.clipboardSupported = false;
    this.clipboardStatus("", "neutral");
    this.stopRumble();
    this.pump.clear();
    this.updateClipboardControls();
  }

  stopTimer() {
    if (this.timer !== null) {
      this.window.clearInterval(this.timer);
      this.timer = null;
    }
  }

  reset() {
    this.endPaste(null);
    this.clipboardHeld.clear();
    this.state.keys.clear();
    this.capturingPointers.clear();
    this.state.mouse = 0;
    this.state.absolute = null;
    this.state.lastButtons = null;
    this.state.lastMotion = null;
    this.pump.clear();
    if (this.options.playing()) {
      this.control({ op: "reset" });
    }
    this.stopRumble();
  }

  modeChanged() {
    this.updateClipboardControls();
  }

  motionAccepted(credit) {
    this.pump.accepted(credit);
  }

  readPads() {
    const list = this.window.navigator.getGamepads ? Array.from(this.window.navigator.getGamepads() || []) : [];
    const previous = this.slots;
    this.slots = updatePadSlots(this.slots, list);
    this.slots.forEach((index, slot) => {
      if (index === null && previous[slot] !== null) {
        this.rumbleTargets[slot] = null;
      }
    });
    const focused = this.focused();
    const pads = this.slots.map((index) => {
      const pad = index === null ? null : list.find((entry) => entry && entry.index === index);
      if (!pad || !focused) {
        return { connected: false, buttons: 0, axes: ZERO_AXES };
      }
      const state = gamepadState(pad);
      return { connected: true, buttons: state.buttons, axes: state.axes };
    });
    const names = [];
    this.slots.forEach((index, slot) => {
      const pad = index === null ? null : list.find((entry) => entry && entry.index === index);
      if (pad) {
        names.push(`Player ${slot + 1}: ${pad.id}`);
      }
    });
    for (const pad of list) {
      if (pad && pad.mapping !== "standard") {
        names.push(`${pad.id}: non-standard mapping (not enabled in this preview)`);
      }
    }
    const panel = this.$("controller-list");
    if (panel) {
      const text = names.length ? names.join(" · ") : "Press a button on a connected gamepad.";
      if (panel.textContent !== text) {
        panel.textContent = text;
      }
    }
    return pads;
  }

  padSnapshot(pads) {
    return JSON.stringify(pads.map((pad) => [pad.buttons, pad.axes.map((axis) =>
      (Math.abs(axis) < 0.25 ? 0 : Math.round(axis * 10) / 10))]));
  }

  send(forced) {
    if (!this.options.playing()) {
      return;
    }
    const pads = this.readPads();
    if (this.clipboardPending && this.padSnapshot(pads) !== this.clipboardPending.input) {
      this.endPaste("Paste cancelled.");
    }
    this.state.setPads(pads);
    const now = this.window.performance.now();
    const buttons = this.state.buttons(now, forced, this.focused());
    if (buttons) {
      this.control(buttons);
    }
    this.sendMotion(false);
  }

  sendMotion(immediate) {
    const now = this.window.performance.now();
    const motion = this.state.motion(now, this.focused());
    if (motion) {
      this.pump.submit(motion, this.window.performance.timeOrigin + now, immediate);
    }
  }

  pointerAllowed() {
    return this.options.playing() && this.document.hasFocus() && !this.fullscreenWithoutCapture();
  }

  onPointerMove(event) {
    if (!this.pointerAllowed() || this.options.controls.captured) {
      return;
    }
    this.cancelPasteByPointer();
    const rect = this.canvas.getBoundingClientRect();
    this.state.absolute = pointerFraction(event.clientX, event.clientY, rect, this.picture.width, this.picture.height);
    const now = this.window.performance.now();
    const immediate = now - this.state.lastPointerTime >= 1;
    this.state.lastPointerTime = now;
    this.sendMotion(immediate);
  }

  onLockedMove(event) {
    if (!this.pointerAllowed() || !this.options.controls.captured) {
      return;
    }
    this.cancelPasteByPointer();
    this.state.x += Math.round(event.movementX);
    this.state.y += Math.round(event.movementY);
    this.state.absolute = null;
    const now = this.window.performance.now();
    const immediate = now - this.state.lastPointerTime >= 1;
    this.state.lastPointerTime = now;
    this.sendMotion(immediate);
  }

  onPointerButton(event, down) {
    if (!this.options.playing()) {
      return;
    }
    if (down) {
      this.canvas.focus();
      this.cancelPasteByPointer();
      if (this.fullscreenWithoutCapture()) {
        // This press only captures the mouse; neither it nor its release is sent.
        this.capturingPointers.add(event.pointerId);
        event.preventDefault();
        this.options.controls.capture();
        return;
      }
    } else if (this.capturingPointers.delete(event.pointerId)) {
      return;
    } else {
      this.cancelPasteByPointer();
    }
    if (!this.document.hasFocus()) {
      return;
    }
    this.state.mouse = event.buttons & 31;
    if (!this.options.controls.captured && this.canvas) {
      this.state.absolute = pointerFraction(event.clientX, event.clientY, this.canvas.getBoundingClientRect(),
                                            this.picture.width, this.picture.height);
      this.state.lastPointerTime = this.window.performance.now();
    }
    this.send(true);
  }

  onWheel(event) {
    event.preventDefault();
    if (!this.pointerAllowed()) {
      return;
    }
    this.cancelPasteByPointer();
    this.state.wheel += event.deltaY > 0 ? -120 : event.deltaY < 0 ? 120 : 0;
    this.send(false);
  }

  cancelPasteByPointer() {
    if (this.clipboardPending) {
      this.endPaste("Paste cancelled.");
    }
  }

  onKey(event, down) {
    if (CLIPBOARD_COMBO.has(event.code)) {
      if (down) {
        this.clipboardHeld.add(event.code);
      } else {
        this.clipboardHeld.delete(event.code);
      }
    }
    if (!this.options.playing() || isTextTarget(event.target)) {
      return;
    }
    const controls = this.options.controls;
    const chordHeld = event.ctrlKey && event.altKey && event.shiftKey;
    const shortcutScope = this.options.playerShown() || controls.captured;
    // A paste chord's V is released through the chord handling below.
    if (chordHeld && shortcutScope && SHORTCUTS.has(event.code) && (down || event.code !== "KeyV")) {
      event.preventDefault();
      event.stopPropagation();
      if (down && !event.repeat) {
        this.shortcut(event.code);
      }
      return;
    }
    // The release of a pending paste chord is swallowed; reading waits for it.
    if (!down && this.clipboardPending && this.clipboardChord.has(event.code)) {
      event.preventDefault();
      this.clipboardChord.delete(event.code);
      if (this.clipboardChord.size === 0) {
        this.readClipboard(this.clipboardPending.id);
      }
      return;
    }
    if (down && this.clipboardPending && !(event.repeat && this.clipboardChord.has(event.code))) {
      this.endPaste("Paste cancelled.");
    }
    if (!(this.document.activeElement === this.canvas || controls.captured)) {
      return;
    }
    if (this.fullscreenWithoutCapture()) {
      if (down && (event.code === "Enter" || event.code === "Space")) {
        event.preventDefault();
        if (!event.repeat) {
          controls.capture();
        }
      }
      return;
    }
    const code = keyCode(event.code);
    if (!code) {
      return;
    }
    event.preventDefault();
    if (down) {
      this.state.keys.add(code);
    } else {
      this.state.keys.delete(code);
    }
    this.send(true);
  }

  shortcut(code) {
    const held = new Set([...this.clipboardHeld].filter((key) => CLIPBOARD_COMBO.has(key)));
    this.reset();
    const controls = this.options.controls;
    if (code === "KeyM") {
      controls.toggleCapture();
    } else if (code === "KeyF") {
      controls.toggleFullscreen();
    } else if (code === "KeyS") {
      this.options.toolbar.reveal();
      this.options.stats.toggle();
    } else if (code === "KeyV") {
      this.startPaste(held);
    } else if (code === "KeyQ") {
      this.options.disconnect();
    }
  }

  // ---------------------------------------------------------------- clipboard

  bindClipboardControls() {
    for (const id of ["paste", "fullscreen-paste"]) {
      const button = this.$(id);
      if (button) {
        button.addEventListener("click", () => this.startPaste(null));
      }
    }
    const send = this.$("clipboard-send");
    if (send) {
      send.addEventListener("click", () => this.sendManualText());
    }
  }

  clipboardReady(supported) {
    this.clipboardSupported = supported === true;
    this.updateClipboardControls();
  }

  canPaste() {
    return this.options.playing() && this.clipboardSupported && !this.clipboardPending;
  }

  updateClipboardControls() {
    const enabled = this.canPaste();
    for (const id of ["paste", "fullscreen-paste", "clipboard-send"]) {
      const control = this.$(id);
      if (control) {
        control.disabled = !enabled;
      }
    }
  }

  clipboardStatus(text, tone) {
    const status = this.$("clipboard-status");
    if (status) {
      status.textContent = text;
      status.dataset.tone = tone;
    }
  }

  beginOperation() {
    const id = ++this.clipboardOperation;
    const pads = this.readPads();
    this.clipboardPending = { id, chord: false, input: this.padSnapshot(pads) };
    this.window.setTimeout(() => {
      if (this.clipboardPending && this.clipboardPending.id === id) {
        this.endPaste("Paste timed out. No paste gesture was sent to the Host.");
      }
    }, PASTE_LIMIT_MS);
    this.updateClipboardControls();
    return id;
  }

  // From the buttons (chord null) or the keyboard (the combo keys then held).
  startPaste(chord) {
    if (!this.canPaste() || !this.focused()) {
      return;
    }
    this.reset();
    const id = this.beginOperation();
    this.clipboardStatus("Reading clipboard…", "neutral");
    if (chord && chord.size > 0) {
      this.clipboardPending.chord = true;
      this.clipboardChord = new Set(chord);
      return;
    }
    this.readClipboard(id);
  }

  live(id) {
    return this.clipboardPending && this.clipboardPending.id === id && this.options.playing() && this.focused();
  }

  openFallback(message) {
    this.endPaste(null);
    const fallback = this.$("clipboard-fallback");
    if (fallback) {
      fallback.open = true;
    }
    const text = this.$("clipboard-text");
    if (text) {
      text.focus();
    }
    this.clipboardStatus(message, "error");
  }

  async readClipboard(id) {
    if (!this.live(id)) {
      return;
    }
    const clipboard = this.window.navigator.clipboard;
    if (!clipboard || typeof clipboard.readText !== "function") {
      this.openFallback("Clipboard access is unavailable here. Edit or paste the text below, then choose Use this text.");
      return;
    }
    let text;
    try {
      text = await clipboard.readText();
    } catch {
      if (this.clipboardPending && this.clipboardPending.id === id) {
        this.openFallback("Clipboard permission was denied. Edit or paste the text below, then choose Use this text.");
      }
      return;
    }
    if (this.clipboardPending && this.clipboardPending.id === id && this.options.playing()) {
      this.clipboardStatus("Pasting text into Host…", "neutral");
      this.options.worker().postMessage({ type: "clipboard-paste", id, text });
    }
  }

  sendManualText() {
    if (!this.canPaste() || !this.focused()) {
      return;
    }
    const text = this.$("clipboard-text").value;
    this.reset();
    const id = this.beginOperation();
    this.clipboardStatus("Pasting text into Host…", "neutral");
    this.options.worker().postMessage({ type: "clipboard-paste", id, text });
  }

  endPaste(message) {
    const pending = this.clipboardPending;
    if (!pending) {
      return;
    }
    this.clipboardPending = null;
    this.clipboardChord.clear();
    const worker = this.options.worker();
    if (worker) {
      worker.postMessage({ type: "clipboard-cancel", id: pending.id });
    }
    this.updateClipboardControls();
    if (message) {
      this.clipboardStatus(message, "error");
    }
  }

  clipboardResult(result) {
    if (!this.clipboardPending || result.id !== this.clipboardPending.id) {
      return;
    }
    if (result.status === CLIPBOARD_STATUS.ready) {
      this.endPaste(null);
      this.sendGesture(result.gesture);
      this.clipboardStatus("Paste sent to Host.", "ready");
      return;
    }
    this.endPaste(CLIPBOARD_MESSAGES[result.status] || "Clipboard operation failed.");
  }

  // The modifiers go alone before and after the key, so the Host never sees
  // the key without them.
  sendGesture(gesture) {
    let states;
    try {
      states = clipboardGestureStates(gesture);
    } catch {
      return;
    }
    this.control({ op: "reset" });
    for (const keys of states) {
      this.control(this.state.keySetMessage([...keys].map(keyCode)));
    }
    this.state.lastButtons = null;
    this.send(true);
  }

  // ---------------------------------------------------------------- rumble

  rumble(message) {
    const pad = message.pad;
    if (!Number.isInteger(pad) || pad < 0 || pad > 3) {
      return;
    }
    const low = Number(message.low) || 0;
    const high = Number(message.high) || 0;
    this.rumbleTargets[pad] = low || high ? { low, high } : null;
    this.playRumble(pad);
  }

  gamepadOf(slot) {
    const index = this.slots[slot];
    if (index === null || !this.window.navigator.getGamepads) {
      return null;
    }
    return Array.from(this.window.navigator.getGamepads() || []).find((pad) => pad && pad.index === index) || null;
  }

  playRumble(slot) {
    const target = this.rumbleTargets[slot];
    const pad = this.gamepadOf(slot);
    if (!target || !pad) {
      return;
    }
    try {
      if (pad.vibrationActuator && pad.vibrationActuator.playEffect) {
        pad.vibrationActuator.playEffect("dual-rumble", { duration: 200, strongMagnitude: target.low / 65535,
                                                          weakMagnitude: target.high / 65535 }).catch(() => {});
      } else if (pad.hapticActuators && pad.hapticActuators[0]) {
        pad.hapticActuators[0].pulse(Math.max(target.low, target.high) / 65535, 200).catch(() => {});
      }
    } catch {
      // haptics are best effort
    }
  }

  replayRumble() {
    if (!this.options.playing() || !this.focused()) {
      return;
    }
    for (let slot = 0; slot < 4; ++slot) {
      this.playRumble(slot);
    }
  }

  stopRumble() {
    this.rumbleTargets = [null, null, null, null];
    if (!this.window.navigator.getGamepads) {
      return;
    }
    for (const pad of Array.from(this.window.navigator.getGamepads() || [])) {
      try {
        if (pad && pad.vibrationActuator && pad.vibrationActuator.reset) {
          pad.vibrationActuator.reset().catch(() => {});
        }
      } catch {
        // best effort
      }
    }
  }
}

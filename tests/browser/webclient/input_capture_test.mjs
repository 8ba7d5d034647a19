// The page's input capture under a small stand-in of the document and
// window: what reaches the stream worker for keys, focus loss and the paste
// keystroke after a clipboard receipt.
import { test } from "node:test";
import assert from "node:assert/strict";
import { InputCapture } from "../../../browser/web/input.js";
import { boundWidth } from "../../../browser/web/player-size.js";

class Target {
  constructor() { this.listeners = new Map(); }
  addEventListener(name, listener) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(listener);
  }
  dispatch(name, event = {}) { for (const listener of this.listeners.get(name) || []) listener(event); }
}

function page() {
  const window = new Target();
  Object.assign(window, {
    performance: { now: () => 1000, timeOrigin: 0 }, navigator: {},
    setInterval: () => 0, clearInterval: () => {}, setTimeout: () => 0,
  });
  const document = new Target();
  const canvas = new Target();
  canvas.focus = () => { document.activeElement = canvas; };
  Object.assign(document, { defaultView: window, hidden: false, hasFocus: () => true, activeElement: canvas,
                            getElementById: () => null });
  const sent = [];
  const worker = { postMessage: (message) => sent.push(message) };
  const controls = { fullscreen: false, captured: false, capture: () => {} };
  const input = new InputCapture(document, { controls, stats: {}, toolbar: {}, worker: () => worker, playing: () => true,
                                             playerShown: () => true, disconnect: () => {} });
  input.bind(canvas, 1920, 1080);
  const controlsSent = () => sent.filter((message) => message.type === "control").map((message) => message.value);
  return { window, document, canvas, input, sent, controlsSent };
}

const key = (code, extra = {}) => Object.assign({ code, target: null, repeat: false, ctrlKey: false, altKey: false,
                                                  shiftKey: false, preventDefault() {}, stopPropagation() {} }, extra);

test("a held key is released by focus loss, with a reset first", () => {
  const { window, document, controlsSent } = page();
  document.dispatch("keydown", key("KeyA"));
  assert.deepEqual(controlsSent().map((value) => [value.op, value.seq, value.keys]), [["buttons", 1, [65]]]);
  document.hasFocus = () => false;
  window.dispatch("blur");
  assert.deepEqual(controlsSent().slice(1).map((value) => value.op), ["reset"]);
  document.hasFocus = () => true;
  document.dispatch("keyup", key("KeyA"));
  const last = controlsSent().at(-1);
  assert.deepEqual([last.op, last.seq, last.keys], ["buttons", 2, []]);
});

test("keys typed into the page's own fields never reach the host", () => {
  const { document, controlsSent } = page();
  document.dispatch("keydown", key("KeyA", { target: { closest: () => ({}) } }));
  document.dispatch("keydown", key("IntlBackslash"));
  assert.deepEqual(controlsSent(), []);
});

test("the paste keystroke holds the modifiers alone before and after the key", () => {
  const { input, controlsSent } = page();
  input.sendGesture(3);
  const values = controlsSent();
  assert.equal(values[0].op, "reset");
  assert.deepEqual(values.slice(1, 5).map((value) => value.keys), [[160], [160, 45], [160], []]);
  assert.deepEqual(values.slice(1, 5).map((value) => value.seq), [1, 2, 3, 4]);
  assert.equal(values[5].seq, 5, "the real state follows");
  assert.ok(values.slice(1, 5).every((value) => value.mouse === 0 && value.pads.every((pad) => !pad.connected)));
});

test("a receipt for an operation that already ended sends no keystroke", () => {
  const { window, input, controlsSent } = page();
  window.navigator.clipboard = { readText: () => new Promise(() => {}) };
  input.clipboardReady(true);
  input.startPaste(null);
  const id = input.clipboardPending.id;
  input.endPaste("Paste cancelled.");
  const before = controlsSent().length;
  input.clipboardResult({ id, status: 0, gesture: 1 });
  assert.equal(controlsSent().length, before);
});

test("player widths stay within 320 px and the container", () => {
  assert.deepEqual([100, 300, 5000].map((width) => boundWidth(width, 300)), [300, 300, 300]);
  assert.deepEqual([100, 700, 5000].map((width) => boundWidth(width, 1000)), [320, 700, 1000]);
});

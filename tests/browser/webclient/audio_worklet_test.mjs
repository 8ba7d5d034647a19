// The worklet processor under stand-ins of the worklet scope's globals.
import { test } from "node:test";
import assert from "node:assert/strict";

let Processor = null;
globalThis.AudioWorkletProcessor = class { constructor() { this.port = {}; } };
globalThis.registerProcessor = (name, constructor) => {
  assert.equal(name, "quillmere-audio");
  Processor = constructor;
};
await import("../../../browser/web/audio-worklet.js");

function render(processor, quanta) {
  const outputs = [];
  for (let index = 0; index < quanta; ++index) {
    const left = new Float32Array(128);
    const right = new Float32Array(128);
    processor.process([], [[left, right]]);
    outputs.push(left);
  }
  return outputs;
}

const samples = (length, value = (index) => index / 10000) => Float32Array.from({ length }, (_, index) => value(index));

test("malformed messages are ignored", () => {
  globalThis.sampleRate = 48000;
  const processor = new Processor();
  for (const message of [{ left: samples(4097), right: samples(4097) }, { left: samples(10), right: samples(9) },
                         { left: [1, 2], right: [1, 2] }, { left: samples(0), right: samples(0) }, null, "x"]) {
    processor.port.onmessage({ data: message });
    assert.equal(processor.buffered(), 0);
  }
  processor.port.onmessage({ data: { left: samples(4096), right: samples(4096) } });
  assert.equal(processor.buffered(), 4096);
  processor.port.onmessage({ data: { reset: true } });
  assert.equal(processor.buffered(), 0);
});

test("it primes at the target, then plays at 48 kHz or resamples to 44.1 kHz", () => {
  for (const [rate, perOutput] of [[48000, 1], [44100, 48000 / 44100]]) {
    globalThis.sampleRate = rate;
    const processor = new Processor();
    processor.port.onmessage({ data: { left: samples(480), right: samples(480) } });
    assert.ok(render(processor, 1)[0].every((value) => value === 0), "silent until 720 samples wait");
    processor.port.onmessage({ data: { left: samples(480), right: samples(480) } });
    const before = processor.read;
    render(processor, 4);
    assert.ok(Math.abs((processor.read - before) / 512 - perOutput) < 0.01, `rate ${rate}`);
  }
});

test("an underrun fades out instead of stopping dead, and primes again", () => {
  globalThis.sampleRate = 48000;
  const processor = new Processor();
  processor.port.onmessage({ data: { left: samples(400, () => 0.5), right: samples(400, () => 0.5) } });
  render(processor, 1);
  processor.port.onmessage({ data: { left: samples(400, () => 0.5), right: samples(400, () => 0.5) } });
  const outputs = render(processor, 8);
  assert.equal(processor.primed, false);
  const last = outputs.flatMap((quantum) => Array.from(quantum)).filter((value) => value !== 0);
  assert.ok(last.length > 700);
  assert.ok(last[last.length - 1] < 0.5, "the last values fade");
});

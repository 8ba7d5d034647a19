// Plays the stream's 48 kHz samples with a small buffer that grows only as
// far as the observed delivery bursts need, resampling linearly to the
// context's rate and fading over breaks instead of clicking.
const RING = 16384;
const FADE = 128;
const MAX_DEMAND = 12001;
const MAX_RECEIVED = 12000;
const MAX_TARGET = 6000;
const MIN_TARGET = 720;
const MAX_MESSAGE = 4096;

class QuillmereAudio extends AudioWorkletProcessor {
  constructor() {
    super();
    this.left = new Float32Array(RING);
    this.right = new Float32Array(RING);
    this.burst = 240;
    this.target = MIN_TARGET;
    this.clear();
    this.port.onmessage = (event) => this.receive(event.data);
  }

  clear() {
    this.read = 0;
    this.write = 0;
    this.phase = 0;
    this.primed = false;
    this.hasInput = false;
    this.demand = 0;
    this.received = 0;
    this.lastLeft = 0;
    this.lastRight = 0;
    this.fadeLeft = 0;
    this.fadeRight = 0;
    this.fade = FADE;
  }

  buffered() {
    return this.write - this.read;
  }

  startFade() {
    this.fadeLeft = this.lastLeft;
    this.fadeRight = this.lastRight;
    this.fade = FADE;
  }

  receive(message) {
    if (!message || typeof message !== "object") {
      return;
    }
    if (message.reset === true) {
      this.clear();
      return;
    }
    const { left, right } = message;
    if (!(left instanceof Float32Array) || !(right instanceof Float32Array) || left.length !== right.length ||
        left.length < 1 || left.length > MAX_MESSAGE) {
      return;
    }
    const length = left.length;
    // A long pause is a break, not a reason for a bigger buffer.
    if (this.hasInput && this.demand > MAX_RECEIVED) {
      this.clear();
    }
    if (this.hasInput) {
      this.burst = Math.max(this.burst, Math.ceil(this.demand));
    }
    this.received = Math.min(MAX_RECEIVED, this.received + length);
    this.burst = Math.max(this.burst, this.received);
    this.target = Math.min(MAX_TARGET, Math.max(MIN_TARGET, this.burst + 240));
    const limit = Math.min(MAX_RECEIVED, Math.max(2880, 2 * this.target));
    const excess = this.buffered() + length - limit;
    if (excess > 0) {
      this.read += Math.min(excess, this.buffered());
      this.phase = 0;
      this.startFade();
    }
    for (let index = 0; index < length; ++index) {
      const at = (this.write + index) % RING;
      this.left[at] = left[index];
      this.right[at] = right[index];
    }
    this.write += length;
    if (this.buffered() > RING) {
      this.read = this.write - RING;
    }
    this.hasInput = true;
    this.demand = 0;
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const outLeft = output[0];
    const outRight = output[1] || output[0];
    const frames = outLeft.length;
    const step = 48000 / sampleRate;
    this.demand = Math.min(MAX_DEMAND, this.demand + frames * step);
    this.received = 0;
    if (!this.primed) {
      if (this.buffered() < this.target) {
        outLeft.fill(0);
        outRight.fill(0);
        return true;
      }
      this.primed = true;
    }
    for (let index = 0; index < frames; ++index) {
      const advance = Math.floor(this.phase + step);
      const needed = Math.max(advance, this.phase !== 0 ? 2 : 1);
      if (this.buffered() < needed) {
        // Fade the last values out over the rest of the quantum, then wait to prime again.
        const rest = Math.min(FADE, frames - index);
        for (let fill = 0; fill < frames - index; ++fill) {
          const gain = fill < rest ? (rest - fill - 1) / rest : 0;
          outLeft[index + fill] = this.lastLeft * gain;
          outRight[index + fill] = this.lastRight * gain;
        }
        this.lastLeft = 0;
        this.lastRight = 0;
        this.primed = false;
        this.startFade();
        break;
      }
      const at = this.read % RING;
      let left = this.left[at];
      let right = this.right[at];
      if (this.phase !== 0) {
        const next = (this.read + 1) % RING;
        left += (this.left[next] - left) * this.phase;
        right += (this.right[next] - right) * this.phase;
      }
      if (this.fade > 0) {
        const gain = (FADE + 1 - this.fade) / FADE;
        left = this.fadeLeft + (left - this.fadeLeft) * gain;
        right = this.fadeRight + (right - this.fadeRight) * gain;
        --this.fade;
      }
      outLeft[index] = left;
      outRight[index] = right;
      this.lastLeft = left;
      this.lastRight = right;
      this.read += advance;
      this.phase += step - advance;
    }
    return true;
  }
}

registerProcessor("quillmere-audio", QuillmereAudio);

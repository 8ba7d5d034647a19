// Delay measurements (a window of recent samples) and the pacing of motion
// messages towards the stream worker.

const WINDOW_SIZE = 128;

export class TimingWindow {
  constructor() {
    this.samples = [];
  }

  add(value) {
    if (!Number.isFinite(value) || value < 0) {
      return;
    }
    this.samples.push(value);
    if (this.samples.length > WINDOW_SIZE) {
      this.samples.shift();
    }
  }

  summary() {
    const count = this.samples.length;
    if (count === 0) {
      return null;
    }
    const sorted = this.samples.slice().sort((a, b) => a - b);
    const mean = sorted.reduce((sum, value) => sum + value, 0) / count;
    return { count, mean, p95: sorted[Math.min(count - 1, Math.floor(0.95 * count))] };
  }
}

// Keeps only the newest motion message; at most one is in flight to the
// worker until it acknowledges the credit, and messages go at least
// `interval` ms apart unless submitted as immediate.
export class MotionPump {
  constructor(send, interval = 1, clock = () => performance.now()) {
    this.send = send;
    this.interval = interval;
    this.clock = clock;
    this.kept = null;
    this.timer = null;
    this.inFlight = 0;
    this.nextCredit = 0;
    this.lastSent = -Infinity;
  }

  submit(value, inputTime, immediate = false) {
    this.kept = { value, inputTime };
    if (immediate && this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.flush(immediate);
  }

  accepted(credit) {
    if (credit === this.inFlight && credit !== 0) {
      this.inFlight = 0;
      this.flush(false);
    }
  }

  clear() {
    this.kept = null;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.inFlight = 0;
  }

  flush(immediate) {
    if (!this.kept || this.inFlight !== 0 || this.timer !== null) {
      return;
    }
    const wait = this.lastSent + this.interval - this.clock();
    if (!immediate && wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.flush(true);
      }, Math.max(1, Math.ceil(wait)));
      return;
    }
    const { value, inputTime } = this.kept;
    this.kept = null;
    this.inFlight = ++this.nextCredit;
    this.lastSent = this.clock();
    this.send(value, inputTime, this.inFlight);
  }
}

// Decoded frames on their way to the renderer: one in flight, at most four
// waiting; a newer frame pushes out the oldest waiting one, never the reverse.

const MAX_PENDING = 4;

export class FrameMailbox {
  // post(frame, credit) hands one frame to the renderer.
  constructor(post) {
    this.post = post;
    this.pending = [];
    this.inFlight = 0;
    this.serial = 0;
    this.superseded = 0;
    this.closed = false;
  }

  get size() {
    return this.pending.length + (this.inFlight !== 0 ? 1 : 0);
  }

  submit(frame) {
    if (this.closed) {
      frame.close();
      return;
    }
    if (this.pending.length >= MAX_PENDING) {
      this.pending.shift().close();
      ++this.superseded;
    }
    this.pending.push(frame);
    this.flush();
  }

  accepted(credit) {
    if (this.closed || credit !== this.inFlight || credit === 0) {
      return false;
    }
    this.inFlight = 0;
    this.flush();
    return true;
  }

  flush() {
    if (this.closed || this.inFlight !== 0 || this.pending.length === 0) {
      return;
    }
    this.inFlight = ++this.serial;
    this.post(this.pending.shift(), this.inFlight);
  }

  close() {
    this.closed = true;
    for (const frame of this.pending) {
      frame.close();
    }
    this.pending = [];
    this.inFlight = 0;
  }
}

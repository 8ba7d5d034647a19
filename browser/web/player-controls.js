// Mouse capture, fullscreen and keyboard lock for the player. These modes
// belong to the user: they are asked for only from a user action, and once
// the browser leaves them the page never takes them back on its own.

const TIME_LIMIT_MS = 8000;

function errorNamed(error, name) {
  return error && error.name === name;
}

export class PlayerControls {
  // options: stage, canvas (getter), playing (getter), resetInput, onChange.
  constructor(document, options) {
    this.document = document;
    this.stage = options.stage;
    this.canvas = options.canvas;
    this.playing = options.playing;
    this.resetInput = options.resetInput || (() => {});
    this.onChange = options.onChange || (() => {});
    this.epoch = 0;
    this.captureIntent = null;
    this.fullscreenIntent = null;
    this.captureTask = null;
    this.fullscreenTask = null;
    this.keyboardTask = null;
    this.keyboardIntent = null;
    this.lockedCanvases = new WeakSet();
    this.wasCaptured = false;
    this.wasFullscreen = false;
    this.notice = "";
    document.addEventListener("pointerlockchange", () => this.onPointerLockChange());
    document.addEventListener("fullscreenchange", () => this.onFullscreenChange());
  }

  get fullscreen() {
    return !!this.stage && this.document.fullscreenElement === this.stage;
  }

  get captured() {
    const canvas = this.canvas();
    return !!canvas && this.document.pointerLockElement === canvas;
  }

  validCapture(intent) {
    return !!intent && intent.epoch === this.epoch && intent.canvas === this.canvas() && this.playing();
  }

  validFullscreen(intent) {
    return !!intent && intent.epoch === this.epoch && this.playing();
  }

  report() {
    this.onChange({ fullscreen: this.fullscreen, captured: this.captured, pending: this.captureTask !== null,
                    message: this.message(), playing: this.playing() });
  }

  message() {
    if (this.notice) {
      return this.notice;
    }
    if (this.captured) {
      return "Mouse captured. Ctrl+Alt+Shift+M releases it. Hold Esc to leave fullscreen.";
    }
    if (this.fullscreen) {
      return "Click the video or Capture mouse to resume mouse control. Ctrl+Alt+Shift+F exits fullscreen.";
    }
    return "Fullscreen captures the mouse. Ctrl+Alt+Shift+M toggles capture.";
  }

  setNotice(text) {
    this.notice = text;
    this.report();
  }

  async capture(raw = true) {
    if (!this.playing()) {
      return false;
    }
    if (this.captured) {
      return true;
    }
    if (this.captureTask) {
      this.setNotice("Finish the current mouse-capture request, then try again.");
      return this.captureTask;
    }
    const canvas = this.canvas();
    if (!canvas || !canvas.requestPointerLock) {
      this.setNotice("Mouse capture is unavailable in this browser.");
      return false;
    }
    const intent = { canvas, epoch: this.epoch };
    this.captureIntent = intent;
    this.lockedCanvases.add(canvas);
    canvas.focus();
    this.resetInput();
    this.setNotice("Requesting mouse capture…");
    this.captureTask = this.lockPointer(canvas, raw, intent);
    this.report();
    let granted = false;
    try {
      granted = await this.captureTask;
    } finally {
      this.captureTask = null;
    }
    if (granted && !this.validCapture(intent)) {
      this.givePointerBack(canvas);
      granted = false;
    } else if (granted) {
      this.notice = "";
      this.lockKeyboard();
    } else if (this.captureIntent === intent) {
      this.captureIntent = null;
      this.notice = "Mouse capture was blocked or did not finish. Click the video or Capture mouse to try again.";
    }
    this.report();
    return granted;
  }

  // Resolves true when the canvas holds the lock, false on an error, a lock
  // change after the intent went stale, or the time limit.
  lockPointer(canvas, raw, intent) {
    return new Promise((resolve) => {
      let done = false;
      const finish = (value) => {
        if (!done) {
          done = true;
          clearTimeout(timer);
          this.document.removeEventListener("pointerlockchange", onChange);
          this.document.removeEventListener("pointerlockerror", onError);
          resolve(value);
        }
      };
      const onChange = () => {
        if (this.document.pointerLockElement === canvas) {
          finish(true);
        } else if (this.captureIntent !== intent) {
          finish(false);
        }
      };
      const onError = () => finish(false);
      const timer = setTimeout(() => finish(false), TIME_LIMIT_MS);
      this.document.addEventListener("pointerlockchange", onChange);
      this.document.addEventListener("pointerlockerror", onError);
      const ask = (options) => {
        try {
          return Promise.resolve(options ? canvas.requestPointerLock(options) : canvas.requestPointerLock());
        } catch (error) {
          return Promise.reject(error);
        }
      };
      ask(raw ? { unadjustedMovement: true } : undefined).catch((error) => {
        if (raw && errorNamed(error, "NotSupportedError")) {
          return ask(undefined);
        }
        throw error;
      }).catch(() => finish(false));
    });
  }

  givePointerBack(canvas) {
    if (this.document.pointerLockElement === canvas && this.lockedCanvases.has(canvas)) {
      this.document.exitPointerLock();
    }
  }

  release() {
    this.captureIntent = null;
    this.notice = "";
    this.resetInput();
    this.unlockKeyboard();
    const canvas = this.document.pointerLockElement;
    if (canvas && this.lockedCanvases.has(canvas)) {
      this.document.exitPointerLock();
    }
    this.report();
  }

  toggleCapture() {
    if (this.captured) {
      this.release();
      return Promise.resolve(false);
    }
    return this.capture();
  }

  async enterFullscreen() {
    if (!this.playing()) {
      return false;
    }
    if (this.fullscreen) {
      return this.capture();
    }
    if (this.fullscreenTask) {
      return this.fullscreenTask;
    }
    if (!this.stage || !this.stage.requestFullscreen || !this.document.fullscreenEnabled) {
      this.setNotice("Fullscreen is unavailable in this browser.");
      return false;
    }
    const intent = { epoch: this.epoch };
    this.fullscreenIntent = intent;
    const capturedBefore = this.captured;
    // The pointer lock first, in the same user action as the fullscreen request.
    const capturing = capturedBefore ? Promise.resolve(true) : this.capture(false);
    this.fullscreenTask = this.stage.requestFullscreen({ navigationUI: "hide" }).then(() => true, () => false);
    let granted;
    try {
      granted = await this.fullscreenTask;
    } finally {
      this.fullscreenTask = null;
    }
    if (granted && !this.validFullscreen(intent)) {
      if (!this.validFullscreen(this.fullscreenIntent)) {
        this.document.exitFullscreen().catch(() => {});
      }
      this.report();
      return false;
    }
    if (!granted) {
      if (this.fullscreenIntent === intent) {
        this.fullscreenIntent = null;
      }
      if (!capturedBefore) {
        await capturing;
        this.release();
      }
      this.setNotice("Fullscreen was not allowed. You can keep streaming in this window and try again.");
      return false;
    }
    const canvas = this.canvas();
    if (canvas) {
      canvas.focus();
    }
    this.lockKeyboard();
    this.report();
    return true;
  }

  async exitFullscreen() {
    this.fullscreenIntent = null;
    this.release();
    if (this.document.fullscreenElement) {
      try {
        await this.document.exitFullscreen();
      } catch {
        this.setNotice("Use the browser’s Escape gesture to leave fullscreen.");
      }
    }
  }

  toggleFullscreen() {
    return this.fullscreen ? this.exitFullscreen() : this.enterFullscreen();
  }

  onPointerLockChange() {
    const element = this.document.pointerLockElement;
    if (element && this.lockedCanvases.has(element) &&
        !(this.captureIntent && this.captureIntent.canvas === element && this.validCapture(this.captureIntent))) {
      this.document.exitPointerLock();
    }
    const captured = this.captured;
    if (captured !== this.wasCaptured) {
      this.resetInput();
      this.wasCaptured = captured;
      if (captured) {
        this.notice = "";
        const canvas = this.canvas();
        if (canvas) {
          canvas.focus();
        }
        this.lockKeyboard();
      } else {
        this.captureIntent = null;
        this.unlockKeyboard();
        this.notice = "";
      }
    }
    this.report();
  }

  onFullscreenChange() {
    const fullscreen = this.fullscreen;
    if (fullscreen && (!this.playing() || !this.validFullscreen(this.fullscreenIntent))) {
      this.document.exitFullscreen().catch(() => {});
    } else if (!fullscreen && this.wasFullscreen) {
      this.fullscreenIntent = null;
      this.release();
    } else if (fullscreen && !this.wasFullscreen) {
      const canvas = this.canvas();
      if (canvas) {
        canvas.focus();
      }
      this.lockKeyboard();
    }
    this.wasFullscreen = fullscreen;
    this.report();
  }

  lockKeyboard() {
    const keyboard = globalThis.navigator && globalThis.navigator.keyboard;
    const intent = this.captureIntent;
    if (!this.fullscreen || !this.captured || !keyboard || !keyboard.lock || !intent || this.keyboardIntent === intent ||
        this.keyboardTask) {
      return;
    }
    this.keyboardIntent = intent;
    this.keyboardTask = keyboard.lock().then(() => {
      this.keyboardTask = null;
      if (!(this.fullscreen && this.captured && this.captureIntent === intent)) {
        keyboard.unlock();
        this.keyboardIntent = null;
        this.lockKeyboard();
      }
    }, () => {
      this.keyboardTask = null;
    });
  }

  unlockKeyboard() {
    const keyboard = globalThis.navigator && globalThis.navigator.keyboard;
    this.keyboardIntent = null;
    if (keyboard && keyboard.unlock) {
      keyboard.unlock();
    }
  }

  refresh() {
    this.report();
  }

  reset() {
    ++this.epoch;
    this.captureIntent = null;
    this.fullscreenIntent = null;
    this.wasCaptured = false;
    this.wasFullscreen = false;
    this.notice = "";
    if (this.document.fullscreenElement) {
      this.document.exitFullscreen().catch(() => {});
    }
    if (this.document.pointerLockElement) {
      this.document.exitPointerLock();
    }
    this.unlockKeyboard();
    this.report();
  }
}

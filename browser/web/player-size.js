// The windowed player's width: a default that fits the window, and the
// user's own choice through Smaller/Larger/Reset and the corner handle. The
// picture keeps its aspect ratio.

const MIN_WIDTH = 320;
const DEFAULT_MAX = 1280;

export function boundWidth(width, containerWidth) {
  const high = Math.max(1, containerWidth);
  const low = Math.min(MIN_WIDTH, high);
  return Math.round(Math.min(high, Math.max(low, width)));
}

export class PlayerSize {
  // options: stage, container, handle, buttons {smaller, larger, reset}, statsHeight (getter), resetInput.
  constructor(window, options) {
    this.window = window;
    this.stage = options.stage;
    this.container = options.container;
    this.handle = options.handle;
    this.buttons = options.buttons || {};
    this.statsHeight = options.statsHeight || (() => 0);
    this.resetInput = options.resetInput || (() => {});
    this.enabled = false;
    this.userWidth = null;
    this.defaultWidth = null;
    this.aspect = 16 / 9;
    this.drag = null;
    if (this.buttons.smaller) {
      this.buttons.smaller.addEventListener("click", () => this.step(0.85));
    }
    if (this.buttons.larger) {
      this.buttons.larger.addEventListener("click", () => this.step(1.15));
    }
    if (this.buttons.reset) {
      this.buttons.reset.addEventListener("click", () => this.reset());
    }
    if (this.handle) {
      this.handle.addEventListener("pointerdown", (event) => this.startDrag(event));
      this.handle.addEventListener("pointermove", (event) => this.moveDrag(event));
      for (const name of ["pointerup", "pointercancel", "lostpointercapture"]) {
        this.handle.addEventListener(name, () => this.endDrag());
      }
      this.handle.addEventListener("keydown", (event) => this.onKey(event));
    }
    window.addEventListener("blur", () => this.endDrag());
    window.document.addEventListener("visibilitychange", () => this.endDrag());
    // Outside fullscreen a new window size refits the default width; a
    // width the user chose is only kept inside the new bounds.
    window.addEventListener("resize", () => {
      if (this.enabled) {
        this.fitDefault();
      }
    });
  }

  containerWidth() {
    return this.container ? this.container.clientWidth : this.window.innerWidth;
  }

  get width() {
    return boundWidth(this.userWidth || this.defaultWidth || DEFAULT_MAX, this.containerWidth());
  }

  setAspect(width, height) {
    if (width > 0 && height > 0) {
      this.aspect = width / height;
      if (this.stage) {
        this.stage.style.setProperty("--player-aspect", `${width} / ${height}`);
      }
      this.fitDefault();
    }
  }

  setMode(playing, fullscreen, captured) {
    this.enabled = playing && !fullscreen && !captured;
    for (const button of Object.values(this.buttons)) {
      button.disabled = !this.enabled;
    }
    if (this.handle) {
      this.handle.setAttribute("aria-disabled", String(!this.enabled));
      this.handle.tabIndex = this.enabled ? 0 : -1;
    }
    if (!this.enabled) {
      this.endDrag();
    }
  }

  fitDefault() {
    if (this.userWidth) {
      this.apply(this.userWidth);
      return;
    }
    // A hidden player has no layout to fit; the default waits until it shows.
    if (this.containerWidth() === 0) {
      return;
    }
    for (let round = 0; round < 3; ++round) {
      const top = this.stage ? this.stage.getBoundingClientRect().top : 0;
      const usable = this.window.innerHeight - top - this.statsHeight() - 16;
      const width = boundWidth(Math.min(DEFAULT_MAX, usable * this.aspect), this.containerWidth());
      const changed = width !== this.defaultWidth;
      this.defaultWidth = width;
      this.apply(null);
      if (!changed) {
        break;
      }
    }
  }

  step(factor) {
    if (!this.enabled) {
      return;
    }
    this.resetInput();
    this.apply(this.width * factor);
  }

  reset() {
    this.resetInput();
    this.userWidth = null;
    this.fitDefault();
  }

  apply(width) {
    if (width) {
      this.userWidth = boundWidth(width, this.containerWidth());
    }
    const shown = this.width;
    if (this.stage) {
      this.stage.style.setProperty("--player-width", `${shown}px`);
    }
    if (this.handle) {
      this.handle.setAttribute("aria-valuemin", String(Math.min(MIN_WIDTH, this.containerWidth())));
      this.handle.setAttribute("aria-valuemax", String(this.containerWidth()));
      this.handle.setAttribute("aria-valuenow", String(shown));
      this.handle.setAttribute("aria-valuetext", `${shown} pixels wide; video keeps its aspect ratio`);
    }
    return shown;
  }

  startDrag(event) {
    if (!this.enabled || event.button !== 0) {
      return;
    }
    this.resetInput();
    this.drag = { pointer: event.pointerId, x: event.clientX, y: event.clientY, width: this.width };
    this.handle.setPointerCapture(event.pointerId);
    event.preventDefault();
  }

  moveDrag(event) {
    if (!this.drag || event.pointerId !== this.drag.pointer) {
      return;
    }
    const horizontal = 2 * (event.clientX - this.drag.x);
    const vertical = (event.clientY - this.drag.y) * this.aspect;
    this.apply(this.drag.width + (Math.abs(horizontal) >= Math.abs(vertical) ? horizontal : vertical));
  }

  endDrag() {
    this.drag = null;
  }

  onKey(event) {
    if (!this.enabled) {
      return;
    }
    const amount = event.shiftKey ? 100 : 32;
    const changes = { ArrowRight: amount, ArrowUp: amount, ArrowLeft: -amount, ArrowDown: -amount };
    let width = null;
    if (event.key in changes) {
      width = this.width + changes[event.key];
    } else if (event.key === "Home") {
      width = MIN_WIDTH;
    } else if (event.key === "End") {
      width = this.containerWidth();
    }
    if (width !== null) {
      event.preventDefault();
      this.resetInput();
      this.apply(width);
    }
  }
}

// The player's toolbar: shown while the pointer or focus is on the player,
// faded 2200 ms after both left, hidden outside windowed play.

const FADE_MS = 2200;

export class PlayerToolbar {
  constructor(document, options) {
    this.document = document;
    this.toolbar = options.toolbar;
    this.stage = options.stage;
    this.more = options.more;
    this.moreButton = options.moreButton;
    this.disconnect = options.disconnect;
    this.playing = false;
    this.fullscreen = false;
    this.visible = false;
    this.menuOpen = false;
    this.timer = null;
    this.hovered = false;
    this.stage.addEventListener("pointermove", (event) => {
      if (event.pointerType !== "touch") {
        this.reveal();
      }
    });
    this.toolbar.addEventListener("pointerenter", () => { this.hovered = true; this.show(); });
    this.toolbar.addEventListener("pointerleave", () => { this.hovered = false; this.schedule(); });
    this.toolbar.addEventListener("focusin", () => this.show());
    this.toolbar.addEventListener("focusout", () => this.schedule());
    this.toolbar.addEventListener("interface-toolbar-reveal", () => this.reveal());
    document.addEventListener("keydown", (event) => {
      if (event.key === "Tab" && this.playing && !this.fullscreen && !this.visible) {
        event.preventDefault();
        this.show();
        const first = this.toolbar.querySelector("button:not([disabled])");
        if (first) {
          first.focus();
        }
      } else if (event.key === "Escape" && this.menuOpen) {
        this.closeMenu();
      }
    });
    if (this.moreButton && this.more) {
      this.moreButton.addEventListener("click", () => (this.menuOpen ? this.closeMenu() : this.openMenu()));
      document.addEventListener("pointerdown", (event) => {
        if (this.menuOpen && !this.more.contains(event.target) && event.target !== this.moreButton) {
          this.closeMenu();
        }
      });
      window.addEventListener("blur", () => this.closeMenu());
      document.addEventListener("visibilitychange", () => this.closeMenu());
    }
    this.apply();
  }

  openMenu() {
    this.menuOpen = true;
    this.more.hidden = false;
    this.moreButton.setAttribute("aria-expanded", "true");
    this.show();
    if (this.disconnect) {
      this.disconnect.focus();
    }
  }

  closeMenu() {
    if (!this.menuOpen) {
      return;
    }
    this.menuOpen = false;
    this.more.hidden = true;
    this.moreButton.setAttribute("aria-expanded", "false");
    this.schedule();
  }

  setMode(playing, fullscreen) {
    this.playing = playing;
    this.fullscreen = fullscreen;
    if (!playing || fullscreen) {
      this.closeMenu();
      this.visible = false;
    } else {
      this.visible = true;
      this.schedule();
    }
    this.apply();
  }

  reveal() {
    if (this.playing && !this.fullscreen) {
      this.show();
      this.schedule();
    }
  }

  show() {
    if (!this.playing || this.fullscreen) {
      return;
    }
    this.cancel();
    this.visible = true;
    this.apply();
  }

  schedule() {
    this.cancel();
    if (!this.playing || this.fullscreen) {
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.hovered || this.menuOpen || this.toolbar.contains(this.document.activeElement)) {
        return;
      }
      this.visible = false;
      this.apply();
    }, FADE_MS);
  }

  cancel() {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  apply() {
    this.toolbar.hidden = !this.playing || this.fullscreen;
    this.toolbar.classList.toggle("faded", !this.visible);
    for (const control of this.toolbar.querySelectorAll("button, a, [tabindex]")) {
      if (!this.visible) {
        control.setAttribute("tabindex", "-1");
      } else {
        control.removeAttribute("tabindex");
      }
    }
  }
}

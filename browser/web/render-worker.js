// Draws decoded frames on the page's offscreen canvas, off the stream
// worker's thread: converting a 4K frame can take a whole frame time.
let canvas = null;
let context = null;
let port = null;
let stopped = false;

function reply(message) {
  if (port && !stopped) {
    port.postMessage(message);
  }
}

function onPortMessage(event) {
  const message = event.data || {};
  if (message.type === "size") {
    if (canvas && message.width > 0 && message.height > 0) {
      canvas.width = message.width;
      canvas.height = message.height;
    }
  } else if (message.type === "frame") {
    const frame = message.frame;
    try {
      if (!context) {
        reply({ type: "error", error: "Browser renderer is not ready" });
        return;
      }
      const started = performance.now();
      context.drawImage(frame, 0, 0, canvas.width, canvas.height);
      reply({ type: "presented", credit: message.credit, drawMs: performance.now() - started });
    } catch (error) {
      reply({ type: "error", error: `Browser renderer failed: ${error && error.message}` });
    } finally {
      if (frame && frame.close) {
        frame.close();
      }
    }
  } else if (message.type === "stop") {
    stopped = true;
    port.close();
    self.close();
  }
}

self.onmessage = (event) => {
  const message = event.data || {};
  if (message.type !== "canvas") {
    return;
  }
  canvas = message.canvas;
  port = message.port;
  port.onmessage = onPortMessage;
  port.start();
  const options = { alpha: false, desynchronized: true, colorSpace: "srgb", colorType: "unorm8" };
  context = canvas ? canvas.getContext("2d", options) : null;
  if (!context) {
    reply({ type: "error", error: "Browser video rendering is unavailable" });
    return;
  }
  const attributes = context.getContextAttributes ? context.getContextAttributes() : options;
  reply({ type: "ready", options: attributes });
};

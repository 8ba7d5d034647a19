// Turns a failed stream attempt into words for the user, and technical
// details with every secret hidden.

const STAGES = { contact: "Contacting Host", connect: "Opening the stream connection", prepare: "Preparing video",
                 streaming: "Streaming" };
// Failures that tell where startup stopped more exactly than the page's stage.
const FAILED_STAGES = new Map([["transport-unavailable", "connect"]]);

export function connectionStageLabel(stage) {
  return STAGES[stage] || "Connecting";
}

export function failedStage(error, stage) {
  return (error && FAILED_STAGES.get(error.code)) || stage;
}

// The host's own words for a refusal, before what the user can do about it.
const hostSays = (error) => `The Host says “${error.message}”.`;

function resumeAdvice(error) {
  const running = typeof error.runningApp === "string" && error.runningApp ? `“${error.runningApp}”` : "";
  return `${hostSays(error)} Starting ${running || "the running application"} resumes it. To start a different ` +
    `application, first end ${running || "it"} with “Stop the running application” on the Host’s Applications page.`;
}

const RULES = [
  [(error) => error.code === 401,
   "Your Host session has expired. Sign in again, then try reconnecting."],
  [(error, text) => text === "another application is running; resume that application first", resumeAdvice],
  [(error, text) => text === "host already has an active or starting client",
   (error) => `${hostSays(error)} Another device is streaming from this Host or starting a stream; try again once it has finished.`],
  [(error, text) => text === "capture preparation is busy",
   (error) => `${hostSays(error)} The Host is preparing its capture for another stream; try again in a moment.`],
  [(error, text) => text.startsWith("application failed to start"),
   (error) => `${hostSays(error)} Check the application’s commands on the Host’s Applications page, then try ` +
     "again: they run without a shell, split at spaces, and only double quotes keep words together."],
  [(error, text) => error.code === 503 || /busy|another session|already streaming|already in use/.test(text),
   "The Host could not start this stream right now. Another session may be active. Try again in a moment, or go back to review your settings."],
  [(error) => error.code === "profile-unsupported" || error.code === 415,
   "This browser and the Host could not agree on a video format. Try again, or go back and request the compatible 8-bit/H.264 stream."],
  // Browsers accept WebTransport only from certificates they trust without
  // an exception, and Chromium only from a public CA unless told otherwise.
  [(error) => error.code === "transport-unavailable",
   "The Host was reached, but this browser could not open the stream connection (WebTransport to the Host). " +
     "Most often the browser does not accept the Host’s HTTPS certificate for WebTransport: see “Browser streaming” " +
     "in the Host’s README. Otherwise UDP to the Host’s port may be blocked."],
  [(error, text) => /webtransport|udp access|https certificate|(control|recovery) stream could not open/.test(text),
   "The Host was reached, but the video connection could not open. UDP access may be blocked or the Host’s HTTPS certificate may not be trusted. Check the connection, then try again."],
  [(error, text) => /no decoded (frame|video)|did not produce a decoded frame|did not finish stream preparation|decoder rejected|decoder configuration failed/.test(text),
   "The video connection opened, but no picture could be prepared. The Host may still be getting the desktop ready or this video format may not work here. Try again."],
  [(error, text) => /renderer|offscreen canvas|video display|canvas|video rendering/.test(text),
   "Your browser could not prepare the video display. Try again, or use a current desktop browser with WebCodecs support."],
  [(error, text) => error.name === "TypeError" ||
     /fetch|network|could not reach the host|not released the previous|could not release/.test(text),
   "The Host could not be reached. Check your network connection and that the Host is still available, then try again."],
];

export function explainConnectionError(error, stage, connected) {
  const failure = error || {};
  const text = String(failure.message || "").toLowerCase();
  for (const [matches, explanation] of RULES) {
    if (matches(failure, text)) {
      return typeof explanation === "function" ? explanation(failure) : explanation;
    }
  }
  if (connected) {
    return "The stream was interrupted. Try reconnecting, or go back to review your settings.";
  }
  if (stage === "prepare") {
    return "The Host was contacted, but the video could not be prepared. Try again, or go back to review your settings.";
  }
  return "The Host could not start your stream. Try again, or go back to review your settings.";
}

// Secrets are texts, or objects whose "token" and "ticket" members are.
export function connectionTechnicalDetails(error, secrets = []) {
  let text = String((error && error.message) || "") || "Unknown connection error";
  const hidden = [];
  for (const secret of secrets) {
    if (typeof secret === "string") {
      hidden.push(secret);
    } else if (secret && typeof secret === "object") {
      for (const name of ["token", "ticket"]) {
        if (typeof secret[name] === "string") {
          hidden.push(secret[name]);
        }
      }
    }
  }
  hidden.filter((secret) => secret.length >= 4).sort((a, b) => b.length - a.length).forEach((secret) => {
    text = text.split(secret).join("[hidden]");
  });
  return text;
}

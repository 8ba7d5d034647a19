import { test } from "node:test";
import assert from "node:assert/strict";
import { FrameMailbox } from "../../../browser/web/presentation.js";
import { MotionPump, TimingWindow } from "../../../browser/web/latency.js";
import { connectionTechnicalDetails, explainConnectionError, connectionStageLabel, failedStage }
  from "../../../browser/web/connection-recovery.js";
import { InputState, gamepadState, keyCode, pointerFraction, updatePadSlots } from "../../../browser/web/input.js";

test("the mailbox keeps one frame in flight and drops the oldest waiting one", () => {
  const posted = [];
  const mailbox = new FrameMailbox((frame, credit) => posted.push([frame.n, credit]));
  const closed = [];
  const frame = (n) => ({ n, close: () => closed.push(n) });
  for (let n = 1; n <= 6; ++n) {
    mailbox.submit(frame(n));
  }
  assert.deepEqual(posted, [[1, 1]]);
  assert.deepEqual(closed, [2]);
  assert.equal(mailbox.superseded, 1);
  assert.equal(mailbox.size, 5);
  assert.equal(mailbox.accepted(7), false, "an old credit frees nothing");
  assert.equal(mailbox.accepted(1), true);
  assert.deepEqual(posted[1], [3, 2]);
  mailbox.close();
  assert.deepEqual(closed.sort(), [2, 4, 5, 6]);
});

test("timing windows keep 128 samples and report p95", () => {
  const window = new TimingWindow();
  assert.equal(window.summary(), null);
  for (let value = 0; value < 200; ++value) {
    window.add(value);
  }
  window.add(-1);
  window.add(NaN);
  const summary = window.summary();
  assert.equal(summary.count, 128);
  assert.equal(summary.mean, (72 + 199) / 2);
  assert.equal(summary.p95, 72 + Math.floor(0.95 * 128));
});

test("the motion pump keeps only the newest message and never reuses a credit", async () => {
  const sent = [];
  let now = 0;
  const pump = new MotionPump((value, time, credit) => sent.push([value, credit]), 1, () => now);
  pump.submit("a", 0);
  pump.submit("b", 0);
  pump.submit("c", 0);
  assert.deepEqual(sent, [["a", 1]]);
  now = 5;
  pump.accepted(1);
  assert.deepEqual(sent[1], ["c", 2]);
  pump.clear();
  pump.submit("d", 0, true);
  pump.accepted(2);
  assert.deepEqual(sent[2], ["d", 3], "a cleared credit cannot hold back the next message");
  assert.equal(sent.length, 3);
});

test("recovery texts and hidden secrets", () => {
  const token = "a".repeat(64);
  const ticket = "b".repeat(64);
  const error = new Error(`failed for ${token} with ${ticket} and ${ticket.slice(0, 10)}`);
  assert.equal(connectionTechnicalDetails(error, [{ token, ticket }]), `failed for [hidden] with [hidden] and ${"b".repeat(10)}`);
  assert.equal(connectionTechnicalDetails(null, []), "Unknown connection error");
  const cases = [
    [{ code: 401, message: "x" }, "contact", false, /session has expired/],
    // The host's own reasons, with what to do about each.
    [{ code: 409, message: "Another application is running; resume that application first", runningApp: "Steam" },
     "contact", false, /^The Host says “Another application is running; resume that application first”\. Starting “Steam” resumes it\. To start a different application, first end “Steam” with “Stop the running application” on the Host’s Applications page\.$/],
    [{ code: 409, message: "Another application is running; resume that application first" }, "contact", false,
     /^The Host says “Another application is running; resume that application first”\. Starting the running application resumes it\. To start a different application, first end it with “Stop the running application”/],
    [{ code: 409, message: "Host already has an active or starting client" }, "contact", false,
     /^The Host says “Host already has an active or starting client”\. Another device is streaming/],
    [{ message: "Capture preparation is busy" }, "prepare", false,
     /^The Host says “Capture preparation is busy”\. The Host is preparing its capture for another stream; try again in a moment\.$/],
    [{ message: "Application failed to start: preparation command [sh -c 'exit 0'] failed with code [2]" }, "prepare", false,
     /^The Host says “Application failed to start: preparation command \[sh -c 'exit 0'\] failed with code \[2\]”\. Check the application’s commands on the Host’s Applications page/],
    [{ message: "Application failed to start" }, "prepare", false, /^The Host says “Application failed to start”\. Check/],
    [{ message: "Host busy", code: 503 }, "prepare", false, /Another session may be active/],
    [{ code: "profile-unsupported", message: "x" }, "prepare", false, /agree on a video format/],
    [{ message: "WebTransport could not connect. Check UDP access and the HTTPS certificate." }, "prepare", false,
     /video connection could not open/],
    // The stream connection itself did not open, whatever the browser said.
    [{ code: "transport-unavailable", message: "Stream disconnected" }, "prepare", false,
     /could not open the stream connection.*HTTPS certificate.*“Browser streaming” in the Host’s README/],
    [{ message: "The selected stream did not produce a decoded frame" }, "prepare", false, /no picture could be prepared/],
    [{ message: "Browser renderer could not start" }, "prepare", false, /could not prepare the video display/],
    [Object.assign(new TypeError("Failed to fetch"), {}), "contact", false, /could not be reached/],
    [{ message: "Stream disconnected" }, "streaming", true, /stream was interrupted/],
    [{ message: "odd" }, "prepare", false, /video could not be prepared/],
    [{ message: "odd" }, "contact", false, /could not start your stream/],
  ];
  for (const [failure, stage, connected, text] of cases) {
    assert.match(explainConnectionError(failure, stage, connected), text, failure.message);
  }
  assert.equal(connectionStageLabel("elsewhere"), "Connecting");
  assert.equal(connectionStageLabel(failedStage({ code: "transport-unavailable" }, "prepare")),
               "Opening the stream connection");
});

test("key codes, gamepads, pads and the pointer", () => {
  const keys = [["KeyA", 65], ["Digit0", 48], ["F24", 135], ["Numpad9", 105], ["NumpadEnter", 13], ["Enter", 13],
                ["ControlLeft", 162], ["MetaRight", 92], ["Quote", 222], ["IntlBackslash", 0]];
  for (const [code, value] of keys) {
    assert.equal(keyCode(code), value, code);
  }
  const buttons = Array.from({ length: 17 }, () => ({ pressed: false, value: 0 }));
  buttons[0].pressed = true;
  buttons[12].pressed = true;
  buttons[16].pressed = true;
  buttons[7] = { pressed: true, value: 1.5 };
  const state = gamepadState({ buttons, axes: [0.5, -2, NaN, 1] });
  assert.equal(state.buttons, 0x1000 | 1 | 0x400);
  assert.deepEqual(state.axes, [0.5, -1, 0, 1, 0, 1]);

  const pads = [0, 1, 2, 3, 4].map((index) => ({ index, mapping: "standard" }));
  assert.deepEqual(updatePadSlots([null, null, null, null], pads), [0, 1, 2, 3]);
  assert.deepEqual(updatePadSlots([0, 1, 2, 3], [pads[0], pads[2], pads[3], pads[4]]), [0, 4, 2, 3]);
  assert.deepEqual(updatePadSlots([null, null, null, null], [{ index: 0, mapping: "" }]), [null, null, null, null]);

  // A 16:9 picture letterboxed into a square canvas.
  assert.deepEqual(pointerFraction(50, 50, { left: 0, top: 0, width: 100, height: 100 }, 1600, 900), [0.5, 0.5]);
  assert.deepEqual(pointerFraction(0, 0, { left: 0, top: 0, width: 100, height: 100 }, 1600, 900), [0, 0]);
});

test("input messages carry sequences, repeat buttons every 250 ms and skip motion repeats", () => {
  const input = new InputState();
  input.keys.add(65);
  const first = input.buttons(0, true, true);
  assert.deepEqual([first.seq, first.keys, first.pads.length], [1, [65], 4]);
  assert.equal(input.buttons(100, false, true), null);
  assert.equal(input.buttons(250, false, true).seq, 2);
  assert.deepEqual(input.buttons(260, false, false).keys, [], "nothing is held while unfocused");
  assert.equal(input.motion(0, true).seq, 1);
  assert.equal(input.motion(49, true), null);
  input.x = 3;
  assert.equal(input.motion(49, true).seq, 2);
  input.absolute = [0.25, 0.75];
  input.lastPointerTime = 100;
  assert.deepEqual(input.motion(159, true).absolute, [0.25, 0.75]);
  assert.equal(input.motion(160, true).absolute, undefined);
  // A press right after the pointer moved carries its position; a repeat later does not.
  input.mouse = 1;
  assert.deepEqual(input.buttons(120, true, true).absolute, [0.25, 0.75]);
  assert.equal(input.buttons(400, false, true).absolute, undefined);
});

import { PREFERENCES_KEY, PreferenceStore, parsePreferences } from "../../../browser/web/preferences.js";
import { statsValues } from "../../../browser/web/stream-stats.js";

test("remembered settings: only valid records load, only the six fields are written", () => {
  const good = { version: 1, resolution: "1920x1080", fps: 60, bitrate: 15, videoProfile: "auto",
                 decoderPreference: "auto", adaptiveBitrate: false };
  assert.deepEqual(parsePreferences(JSON.stringify(good)), Object.fromEntries(Object.entries(good).slice(1)));
  for (const change of [{ fps: 90 }, { bitrate: 0 }, { bitrate: 15.5 }, { resolution: "800x600" }, { version: 2 },
                        { videoProfile: "hevc-main10" }, { adaptiveBitrate: "no" }]) {
    assert.equal(parsePreferences(JSON.stringify(Object.assign({}, good, change))), null, JSON.stringify(change));
  }
  assert.equal(parsePreferences(JSON.stringify(Object.assign({ padding: "x".repeat(4096) }, good))), null);
  assert.equal(parsePreferences("{"), null);

  const items = new Map([[PREFERENCES_KEY, JSON.stringify(Object.assign({ token: "secret", app: 3, username: "alice" }, good))]]);
  const storage = { getItem: (key) => (items.has(key) ? items.get(key) : null), setItem: (key, value) => items.set(key, value),
                    removeItem: (key) => items.delete(key) };
  const store = new PreferenceStore(() => storage);
  assert.equal(store.load().state, "restored");
  assert.equal(store.save(Object.assign({ token: "secret" }, good, { bitrate: 20 })), "saved");
  assert.deepEqual(Object.keys(JSON.parse(items.get(PREFERENCES_KEY))).sort(),
                   ["adaptiveBitrate", "bitrate", "decoderPreference", "fps", "resolution", "version", "videoProfile"]);
  assert.equal(store.save(Object.assign({}, good, { bitrate: 81 })), "invalid-bitrate");
  assert.equal(new PreferenceStore(() => { throw new Error("denied"); }).load().state, "unavailable");
  assert.equal(store.clear(), true);
  assert.equal(store.load().state, "empty");
});

test("statistics texts", () => {
  const values = statsValues({ fps: 59.94, codec: "avc1.64002a", width: 1920, height: 1080, bitrate: 15000,
                               requestedBitrate: 20000, adaptiveBitrate: true, frames: 12345, encodedBitrate: 14321,
                               rtt: { mean: 3.25, p95: 5 }, decoderPreference: "no-preference", pendingDecode: 1,
                               pendingRender: 0 });
  assert.equal(values["stat-fps"], "59.9");
  assert.equal(values["stat-format"], "1920×1080 · H.264");
  assert.equal(values["stat-frames"], "12,345");
  assert.equal(values["stat-target"], "15.0 / 20.0 Mbps · reduction enabled");
  assert.equal(values["stat-bitrate"], "14.3");
  assert.equal(values["stat-rtt"], "3.3");
  assert.equal(values["stat-mode"], "browser default");
  assert.equal(values["stat-requested"], "1920×1080");
  assert.equal(values["stat-pending"], "1 / 0");
  assert.equal(values["stat-input"], "—");
  assert.equal(statsValues({ codec: "hev1.1.6.L93.B0", width: 1, height: 1 })["stat-format"], "1×1 · HEVC");
});

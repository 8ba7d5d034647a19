// The stream settings remembered in this browser: one record of picture and
// decoder choices, never the account, the application, a token or a ticket.
import { DECODER_PREFERENCES } from "./profiles.js";

export const PREFERENCES_KEY = "quillmere.browser.stream-preferences.v1";
export const RESOLUTIONS = ["1280x720", "1920x1080", "2560x1440", "3840x2160"];
export const FRAME_RATES = [30, 60, 120];
export const VIDEO_PROFILE_VALUES = ["auto", "1", "hevc-main", "2", "0"];
export const RECOMMENDED = Object.freeze({ resolution: "1920x1080", fps: 60, bitrate: 15 });
const MAX_STORED = 4096;

export function validBitrate(value) {
  return Number.isInteger(value) && value >= 1 && value <= 80;
}

// The record's six fields, or null when anything is outside its set.
export function parsePreferences(text) {
  if (typeof text !== "string" || text.length > MAX_STORED) {
    return null;
  }
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  if (!record || typeof record !== "object" || record.version !== 1 || !RESOLUTIONS.includes(record.resolution) ||
      !FRAME_RATES.includes(record.fps) || !validBitrate(record.bitrate) ||
      !VIDEO_PROFILE_VALUES.includes(record.videoProfile) || !DECODER_PREFERENCES.includes(record.decoderPreference) ||
      typeof record.adaptiveBitrate !== "boolean") {
    return null;
  }
  return { resolution: record.resolution, fps: record.fps, bitrate: record.bitrate, videoProfile: record.videoProfile,
           decoderPreference: record.decoderPreference, adaptiveBitrate: record.adaptiveBitrate };
}

export function serializePreferences(values) {
  return JSON.stringify({ version: 1, resolution: values.resolution, fps: values.fps, bitrate: values.bitrate,
                          videoProfile: values.videoProfile, decoderPreference: values.decoderPreference,
                          adaptiveBitrate: values.adaptiveBitrate });
}

function storageOf(getStorage) {
  try {
    return getStorage();
  } catch {
    return null;
  }
}

// Reading, saving and forgetting the record; every outcome is a state the
// page turns into its message.
export class PreferenceStore {
  constructor(getStorage = () => globalThis.localStorage) {
    this.getStorage = getStorage;
  }

  // {state: "restored" | "empty" | "invalid" | "unavailable", values}
  load() {
    const storage = storageOf(this.getStorage);
    if (!storage) {
      return { state: "unavailable" };
    }
    let text;
    try {
      text = storage.getItem(PREFERENCES_KEY);
    } catch {
      return { state: "unavailable" };
    }
    if (text === null) {
      return { state: "empty" };
    }
    const values = parsePreferences(text);
    return values ? { state: "restored", values } : { state: "invalid" };
  }

  // "saved", "invalid-bitrate" or "failed"; what was written is read back.
  save(values) {
    if (!validBitrate(values.bitrate)) {
      return "invalid-bitrate";
    }
    const storage = storageOf(this.getStorage);
    try {
      const text = serializePreferences(values);
      storage.setItem(PREFERENCES_KEY, text);
      return storage.getItem(PREFERENCES_KEY) === text && parsePreferences(text) ? "saved" : "failed";
    } catch {
      return "failed";
    }
  }

  clear() {
    const storage = storageOf(this.getStorage);
    try {
      storage.removeItem(PREFERENCES_KEY);
      return storage.getItem(PREFERENCES_KEY) === null;
    } catch {
      return false;
    }
  }
}

export const PREFERENCE_MESSAGES = {
  restored: "Saved preferences restored. Changes are saved automatically on this browser.",
  empty: "Settings apply to this visit until you choose to remember them.",
  invalid: "Saved preferences could not be read. Choose your settings and enable Remember to replace them.",
  unavailable: "Browser storage is unavailable. You can still choose settings for this visit.",
  saved: "Preferences saved. Changes are saved automatically on this browser.",
  "invalid-bitrate": "This change is not saved yet. Choose a whole-number bitrate from 1 to 80 Mbps.",
  failed: "Could not save these changes. Check this browser’s site-storage settings and try again. Earlier saved preferences may still load next time.",
  cleared: "Saved preferences cleared. Your current choices apply to this visit only.",
  "clear-failed": "Could not clear saved preferences. Try again, or clear this site’s data in your browser settings.",
  "removed-elsewhere": "Saved preferences were cleared in another tab. Choose Remember to save again.",
  "changed-elsewhere": "Preferences changed in another tab. They will load the next time you open this page.",
};

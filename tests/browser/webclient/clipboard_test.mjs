// The browser's envelopes against the host's own envelope code
// (CLIPBOARD_ENVELOPE_TOOL), both ways.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { CLIPBOARD_MAX_TEXT, bytesToHex, clipboardGestureStates, hexToBytes, openClipboardReceipt, sealClipboard,
         sessionFromReady, validClipboardText } from "../../../browser/web/clipboard.js";

const tool = process.env.CLIPBOARD_ENVELOPE_TOOL;
const secretHex = "00112233445566778899AABBCCDDEEFF";
const idHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const session = sessionFromReady({ clipboardProtocol: 1, clipboardSession: idHex, clipboardKey: secretHex });

function hostOpens(envelope, id = idHex) {
  const opened = spawnSync(tool, ["open-request", secretHex, id], { input: bytesToHex(envelope), encoding: "utf8",
                                                                     maxBuffer: 8 << 20 });
  return opened.status === 0 ? hexToBytes(opened.stdout.trim()) : null;
}

function hostSeals(sequence, status, gesture) {
  return hexToBytes(execFileSync(tool, ["seal-receipt", secretHex, idHex, String(sequence), String(status),
                                        String(gesture)], { encoding: "utf8" }).trim());
}

test("session metadata from the ready record", () => {
  assert.equal(sessionFromReady({ clipboardSession: idHex, clipboardKey: secretHex }), null);
  assert.equal(sessionFromReady({ clipboardProtocol: "1", clipboardSession: idHex, clipboardKey: secretHex }), null);
  assert.deepEqual(session.key, hexToBytes(secretHex.toLowerCase()));
  for (const [id, key] of [[idHex.slice(2), secretHex], [idHex, secretHex + "00"], [idHex, "zz" + secretHex.slice(2)]]) {
    assert.throws(() => sessionFromReady({ clipboardProtocol: 1, clipboardSession: id, clipboardKey: key }),
                  /Invalid clipboard session metadata/);
  }
  assert.throws(() => hexToBytes("abc"), /Invalid hexadecimal value/);
});

test("the text rule", () => {
  const cases = [["", true], ["Grüße ✓ 😀", true], ["a\u0000b", false], ["\ud800x", false], ["x\udc00", false],
                 ["\ud83d", false], ["a".repeat(CLIPBOARD_MAX_TEXT), true], ["a".repeat(CLIPBOARD_MAX_TEXT + 1), false],
                 ["é".repeat(CLIPBOARD_MAX_TEXT / 2) + "a", false]];
  for (const [text, valid] of cases) {
    assert.equal(validClipboardText(text), valid, JSON.stringify(text.slice(0, 12)));
  }
});

test("the host opens what the browser seals", { skip: !tool && "CLIPBOARD_ENVELOPE_TOOL is not set" }, async () => {
  const text = "Grüße aus dem Browser ✓ 😀";
  const envelope = await sealClipboard(session, 0x1_0000_0003, text);
  assert.equal(new TextDecoder().decode(envelope.subarray(0, 4)), "QCB1");
  const plaintext = hostOpens(envelope);
  assert.deepEqual([...plaintext.subarray(0, 8)], [0, 0, 0, 1, 0, 0, 0, 3]);
  assert.equal(new TextDecoder().decode(plaintext.subarray(8)), text);

  // The largest text goes; a changed byte or another session does not open.
  const largest = await sealClipboard(session, 1, "a".repeat(CLIPBOARD_MAX_TEXT));
  assert.equal(largest.length, 1048632);
  assert.equal(hostOpens(largest).length, 8 + CLIPBOARD_MAX_TEXT);
  const tampered = envelope.slice();
  tampered[40] ^= 1;
  assert.equal(hostOpens(tampered), null);
  assert.equal(hostOpens(envelope, "ff" + idHex.slice(2)), null);
  await assert.rejects(sealClipboard(session, 2, "a\u0000"), /Clipboard text is malformed or larger than 1 MiB/);
});

test("the browser opens what the host seals", { skip: !tool && "CLIPBOARD_ENVELOPE_TOOL is not set" }, async () => {
  for (const [status, gesture] of [[0, 1], [0, 2], [0, 3], [4, 1], [5, 1]]) {
    assert.deepEqual(await openClipboardReceipt(session, hostSeals(41, status, gesture), 41), { status, gesture });
  }
  const receipt = hostSeals(41, 0, 1);
  await assert.rejects(openClipboardReceipt(session, receipt, 42), /Clipboard receipt sequence does not match/);
  const tampered = receipt.slice();
  tampered[33] ^= 1;
  await assert.rejects(openClipboardReceipt(session, tampered, 41));
  const request = await sealClipboard(session, 41, "x");
  await assert.rejects(openClipboardReceipt(session, request, 41), /Invalid clipboard envelope/);
  const other = sessionFromReady({ clipboardProtocol: 1, clipboardSession: "aa" + idHex.slice(2), clipboardKey: secretHex });
  await assert.rejects(openClipboardReceipt(other, receipt, 41), /Invalid clipboard envelope/);
  await assert.rejects(openClipboardReceipt(session, hostSeals(41, 0, 4), 41), /Invalid clipboard receipt values/);
});

test("gesture key sets hold the modifiers alone before and after the key", () => {
  assert.deepEqual(clipboardGestureStates(3).map((keys) => [...keys]),
                   [["ShiftLeft"], ["ShiftLeft", "Insert"], ["ShiftLeft"], []]);
  assert.deepEqual([...clipboardGestureStates(2)[1]], ["ControlLeft", "ShiftLeft", "KeyV"]);
  assert.throws(() => clipboardGestureStates(0), /Invalid clipboard gesture/);
});

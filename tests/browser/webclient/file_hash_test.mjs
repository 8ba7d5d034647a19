import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { FileHash } from "../../../browser/web/file-hash.js";

const text = (value) => new TextEncoder().encode(value);

test("FIPS 180-4 vectors, fed in pieces of every awkward size", () => {
  const vectors = [
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"],
  ];
  for (const [message, digest] of vectors) {
    for (const piece of [1, 3, 55, 56, 63, 64, 65, 1000]) {
      const hash = new FileHash();
      const bytes = text(message);
      for (let at = 0; at < bytes.length; at += piece) {
        hash.update(bytes.subarray(at, at + piece));
      }
      assert.equal(hash.digest(), digest, `${message.slice(0, 8)} in pieces of ${piece}`);
    }
  }
  const million = new FileHash();
  const block = new Uint8Array(1000).fill(0x61);
  for (let index = 0; index < 1000; ++index) {
    million.update(block);
  }
  assert.equal(million.digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
});

test("random data across block borders agrees with another implementation", () => {
  const bytes = new Uint8Array(300000);
  for (let index = 0; index < bytes.length; ++index) {
    bytes[index] = (index * 2654435761) >>> 24;
  }
  const hash = new FileHash();
  hash.update(bytes.subarray(0, 100001));
  hash.update(new Uint8Array(0));
  hash.update(bytes.subarray(100001));
  assert.equal(hash.digest(), createHash("sha256").update(bytes).digest("hex"));
});

test("refused inputs", () => {
  const hash = new FileHash();
  assert.throws(() => hash.update("abc"), /Invalid file hash input/);
  assert.throws(() => hash.update([1, 2]), /Invalid file hash input/);
  hash.digest();
  assert.throws(() => hash.digest(), /File hash already finalized/);
  assert.throws(() => hash.update(new Uint8Array(1)), /Invalid file hash input/);
  const full = new FileHash();
  full.total = Number.MAX_SAFE_INTEGER - 1;
  assert.throws(() => full.update(new Uint8Array(2)), /Invalid file hash input/);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { AudioOrder, Reassembler, RecoveryReader, VideoOrder, framedJSON, gfPow, gfMul, readJSON, parseFragment }
  from "../../../browser/web/media.js";
import { fragments, mediaRecord } from "./fragment_sender.mjs";

function payload(size, seed = 7) {
  const bytes = new Uint8Array(size);
  let state = seed;
  for (let index = 0; index < size; ++index) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[index] = state >>> 24;
  }
  return bytes;
}

// Every subset of at most `limit` of the group's 11 datagrams (or fewer).
function lossPatterns(length, limit) {
  const patterns = [[]];
  const grow = (start, chosen) => {
    for (let index = start; index < length; ++index) {
      const next = chosen.concat(index);
      patterns.push(next);
      if (next.length < limit) {
        grow(index + 1, next);
      }
    }
  };
  grow(0, []);
  return patterns;
}

test("GF(2^8) arithmetic", () => {
  assert.equal(gfPow(2, 8), 0x1d);
  for (let x = 0; x < 256; ++x) {
    assert.equal(gfPow(x, 0), 1);
    if (x !== 0) {
      assert.equal(gfMul(gfPow(x, 254), x), 1, `inverse of ${x}`);
    }
  }
});

test("every loss of up to 3 datagrams per group rebuilds the record byte for byte", () => {
  // One fragment, a short second fragment, a full group and a short last group.
  for (const size of [1, 960, 961, 7680, 17 * 960 - 100]) {
    const data = payload(size, size);
    const sent = fragments(mediaRecord(2, 1, 5, 123456, data));
    const groups = [...new Set(sent.map((entry) => entry.group))];
    for (const group of groups) {
      const inGroup = sent.filter((entry) => entry.group === group);
      for (const lost of lossPatterns(inGroup.length, 3)) {
        const dropped = new Set(lost.map((index) => inGroup[index]));
        const reassembler = new Reassembler();
        let done = null;
        for (const entry of sent) {
          if (!dropped.has(entry)) {
            done = reassembler.add(entry.bytes, 0) || done;
          }
        }
        assert.ok(done, `size ${size}, group ${group}, lost ${lost}`);
        assert.deepEqual(done.data, data);
        assert.deepEqual([done.kind, done.id, done.time], [2, 5, 123456]);
        assert.equal(reassembler.recovered, lost.filter((index) => !inGroup[index].parity).length);
      }
    }
  }
});

test("four lost data fragments of one group lose the record, and a late parity is ignored", () => {
  const sent = fragments(mediaRecord(2, 1, 9, 0, payload(8 * 960)));
  const reassembler = new Reassembler();
  for (const entry of sent.filter((item) => item.parity || item.index >= 4)) {
    assert.equal(reassembler.add(entry.bytes, 0), null);
  }
  reassembler.expire(41);
  assert.equal(reassembler.dropped, 1);

  const again = new Reassembler();
  let done = null;
  for (const entry of sent.filter((item) => !item.parity)) {
    done = again.add(entry.bytes, 0) || done;
  }
  assert.ok(done);
  assert.equal(again.add(sent[sent.length - 1].bytes, 0), null);
  assert.equal(again.frames.size, 0);
});

test("the 17th record in progress gives up the oldest", () => {
  const reassembler = new Reassembler();
  const firsts = [];
  for (let id = 1; id <= 17; ++id) {
    const sent = fragments(mediaRecord(1, 0, id, 0, payload(2000, id)));
    firsts.push(sent);
    reassembler.add(sent[0].bytes, 0);
  }
  assert.equal(reassembler.dropped, 1);
  assert.equal(reassembler.frames.size, 16);
  // The given-up record stays given up.
  for (const entry of firsts[0]) {
    assert.equal(reassembler.add(entry.bytes, 0), null);
  }
});

test("acceptance rule refuses malformed fragments", () => {
  const good = fragments(mediaRecord(2, 1, 1, 0, payload(100)))[0].bytes;
  assert.ok(parseFragment(good));
  const broken = [
    (bytes) => { bytes[0] = 0x52; },             // magic
    (bytes) => { bytes[3] = 3; },                // control kind
    (bytes) => { bytes[4] = 4; },                // ordinal without parity bit
    (bytes) => { bytes[4] = 2 | (3 << 2); },     // ordinal 3
    (bytes) => { bytes[5] = 7; },                // group size
    (bytes) => { bytes[12] = 0x00; bytes[13] = 0x20; }, // time at 2^53
    (bytes) => { bytes[25] = 2; },               // count
    (bytes) => { bytes[27] = 0; },               // fragment size
    (bytes) => { bytes[7] = 1; },                // index beyond count
  ];
  for (const change of broken) {
    const bytes = good.slice();
    change(bytes);
    assert.equal(parseFragment(bytes), null, change.toString());
  }
  assert.equal(parseFragment(good.subarray(0, good.length - 1)), null);
});

test("records that miss their deadline are dropped", () => {
  const cases = [[1, 1, 1750], [1, 0, 80], [2, 1, 40]];
  for (const [kind, flags, deadline] of cases) {
    const sent = fragments(mediaRecord(kind, flags, 3, 0, payload(3000)));
    const reassembler = new Reassembler();
    reassembler.add(sent[0].bytes, 1000);
    reassembler.expire(1000 + deadline);
    assert.equal(reassembler.dropped, 0);
    reassembler.expire(1001 + deadline);
    assert.equal(reassembler.dropped, 1, `kind ${kind} flags ${flags}`);
  }
});

const frame = (id, key, created = 0) => ({ id, key, size: 10, created, data: new Uint8Array(10) });

test("video order waits for a key frame and delivers in id order", () => {
  const order = new VideoOrder();
  assert.deepEqual(order.push(frame(1, false)), []);
  assert.deepEqual(order.push(frame(2, true)).map((f) => f.id), [2]);
  assert.deepEqual(order.push(frame(4, false)), []);
  assert.deepEqual(order.push(frame(3, false)).map((f) => f.id), [3, 4]);
  assert.deepEqual(order.push(frame(4, false)), []);
  // A later key frame discards what waits before it.
  order.push(frame(6, false));
  assert.deepEqual(order.push(frame(8, true)).map((f) => f.id), [8]);
  assert.equal(order.pending.size, 0);
  order.reset();
  assert.deepEqual(order.push(frame(7, true)), [], "ids at or below the last one stay ignored after a reset");
  assert.deepEqual(order.push(frame(9, false)), []);
  assert.deepEqual(order.push(frame(10, true)).map((f) => f.id), [10]);
  order.push(frame(12, false, 100));
  assert.equal(order.expired(9100), false);
  assert.equal(order.expired(9101), true);
});

function streamOf(chunks) {
  return new ReadableStream({ start(controller) { chunks.forEach((chunk) => controller.enqueue(chunk)); controller.close(); } });
}

test("recovery records come whole across chunk borders; another kind fails", async () => {
  const record = mediaRecord(1, 1, 77, 5000, payload(3000));
  const framed = new Uint8Array(4 + record.length);
  new DataView(framed.buffer).setUint32(0, record.length);
  framed.set(record, 4);
  const reader = new RecoveryReader(streamOf([framed.subarray(0, 3), framed.subarray(3, 40), framed.subarray(40)]).getReader());
  const got = await reader.read(42);
  assert.deepEqual([got.id, got.key, got.timestamp, got.size, got.created], [77, true, 5000, 3000, 42]);
  assert.equal(await reader.read(0), null);

  const audio = mediaRecord(2, 1, 1, 0, payload(10));
  const framedAudio = new Uint8Array(4 + audio.length);
  new DataView(framedAudio.buffer).setUint32(0, audio.length);
  framedAudio.set(audio, 4);
  await assert.rejects(new RecoveryReader(streamOf([framedAudio]).getReader()).read(0), /Invalid recovery frame/);
  await assert.rejects(new RecoveryReader(streamOf([new Uint8Array([0, 0, 0, 23])]).getReader()).read(0),
                       /Invalid recovery record size/);
});

test("control records are framed and read back in order", async () => {
  const first = framedJSON({ type: "ready", width: 1280 });
  const second = framedJSON({ type: "pong", sent: 5 });
  const joined = new Uint8Array(first.length + second.length);
  joined.set(first);
  joined.set(second, first.length);
  const seen = [];
  await readJSON(streamOf([joined.subarray(0, 5), joined.subarray(5)]), async (value) => { seen.push(value.type); });
  assert.deepEqual(seen, ["ready", "pong"]);
  assert.throws(() => framedJSON({ text: "x".repeat(8200) }), /Control message too large/);
  await assert.rejects(readJSON(streamOf([new Uint8Array([0, 0, 0, 0])]), () => {}), /Invalid control record/);
  const badUtf8 = new Uint8Array([0, 0, 0, 1, 0xff]);
  await assert.rejects(readJSON(streamOf([badUtf8]), () => {}));
});

test("audio gaps become silence after 15 ms, a long jump restarts playback", () => {
  const events = [];
  const sink = { decode: (record, timestamp) => events.push(["decode", record.id, timestamp]),
                 silence: () => events.push(["silence"]), reset: () => events.push(["reset"]), busy: () => false };
  const order = new AudioOrder(sink);
  order.push({ id: 1, created: 0 }, 0);
  order.push({ id: 4, created: 10 }, 10);
  assert.deepEqual(events, [["decode", 1, 5000]]);
  order.drain(24);
  assert.equal(events.length, 1, "the successor has not waited 15 ms yet");
  order.drain(25);
  assert.deepEqual(events.slice(1), [["silence"], ["silence"], ["decode", 4, 20000]]);
  order.push({ id: 3, created: 30 }, 30);
  assert.equal(events.length, 4, "an id already passed is dropped");

  events.length = 0;
  order.push({ id: 30, created: 40 }, 40);
  order.drain(55);
  assert.deepEqual(events, [["reset"], ["decode", 30, 150000]]);

  // A busy decoder gets silence in place of the record.
  events.length = 0;
  sink.busy = () => true;
  order.push({ id: 31, created: 60 }, 60);
  assert.deepEqual(events, [["silence"]]);
});

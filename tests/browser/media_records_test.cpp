// Media records and audio fragments: the header check, the recovery-stream
// framing, the fragment layout at its size boundaries, the field arithmetic,
// and a receiver rebuilding groups after every pattern of up to three losses.
#include "protocol/media_records.h"
#include "protocol/wire_bytes.h"
#include "support/fragment_receiver.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillmere;

namespace {
  std::string payload_of(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto &c : bytes) {
      c = static_cast<char>(random());
    }
    return bytes;
  }

  std::vector<std::string> fragments_of(const std::string &record) {
    std::vector<std::string> sent;
    auto failure = fragments(record, [&](std::string_view datagram) {
      sent.emplace_back(datagram);
      return error();
    });
    EXPECT_FALSE(failure) << failure.text();
    return sent;
  }

  struct string_writer: byte_writer {
    std::string out;
    std::size_t step = 3;  // short writes, so the caller has to repeat
    outcome<std::size_t> write_some(const std::uint8_t *from, std::size_t size) override {
      auto n = std::min(size, step);
      out.append(reinterpret_cast<const char *>(from), n);
      return n;
    }
  };

  struct stalled_writer: byte_writer {
    outcome<std::size_t> write_some(const std::uint8_t *, std::size_t) override { return std::size_t {0}; }
  };
}  // namespace

TEST(MediaRecords, HeaderCheck) {
  auto good = make_media_record(media_audio, 1, 7, 5000, "abc");
  ASSERT_TRUE(read_media_header(good));
  EXPECT_EQ(read_media_header(good)->id, 7u);
  EXPECT_EQ(read_media_header(good)->time, 5000u);
  struct bad_case {
    const char *what;
    std::size_t at;
    char value;
  };
  for (auto [what, at, value] : std::vector<bad_case> {
         {"magic", 0, 'X'}, {"version", 2, 2}, {"kind 0", 3, 0}, {"kind 4", 3, 4}, {"length field", 23, 4}}) {
    SCOPED_TRACE(what);
    auto bad = good;
    bad[at] = value;
    EXPECT_FALSE(read_media_header(bad));
  }
  EXPECT_FALSE(read_media_header(good.substr(0, 23)));
  EXPECT_FALSE(read_media_header(good + "x")) << "a record longer than its length field";
}

TEST(MediaRecords, RecoveryStreamFraming) {
  auto record = make_media_record(media_video, 1, 1, 0, payload_of(100));
  string_writer writer;
  ASSERT_FALSE(writeMediaRecord(writer, record));
  EXPECT_EQ(writer.out, wire::be32(static_cast<std::uint32_t>(record.size())) + record);

  auto bad = record;
  bad[23] ^= 1;
  string_writer untouched;
  EXPECT_EQ(writeMediaRecord(untouched, bad).text(), "invalid host media record");
  EXPECT_TRUE(untouched.out.empty());

  stalled_writer stalled;
  EXPECT_EQ(writeMediaRecord(stalled, record).text(), "short write");
}

TEST(MediaRecords, FragmentLayout) {
  struct layout_case {
    std::size_t size;
    std::vector<std::size_t> data_lengths;  // per data fragment
    std::vector<std::pair<std::uint16_t, std::size_t>> parity;  // group start and parity length, per group
  };
  std::vector<std::size_t> seventeen(16, 960);
  seventeen.push_back(5);
  for (const auto &c : std::vector<layout_case> {
         {960, {960}, {{0, 960}}},
         {961, {960, 1}, {{0, 960}}},
         {1, {1}, {{0, 1}}},
         {16 * 960 + 5, seventeen, {{0, 960}, {8, 960}, {16, 5}}},
       }) {
    SCOPED_TRACE(c.size);
    auto payload = payload_of(c.size);
    auto record = make_media_record(media_audio, 1, 42, 123456, payload);
    auto sent = fragments_of(record);
    ASSERT_EQ(sent.size(), c.data_lengths.size() + 3 * c.parity.size());
    std::size_t at = 0;
    const std::size_t count = c.data_lengths.size();
    for (std::size_t group = 0; group < c.parity.size(); ++group) {
      auto [start, parity_length] = c.parity[group];
      for (std::size_t index = start; index < std::min<std::size_t>(start + 8, count); ++index, ++at) {
        const auto &d = sent[at];
        EXPECT_EQ(d.substr(0, 4), record.substr(0, 4));
        EXPECT_EQ(wire::byte_at(d, 4), 1);
        EXPECT_EQ(wire::byte_at(d, 5), 8);
        EXPECT_EQ(wire::get16(d, 6), index);
        EXPECT_EQ(d.substr(8, 16), record.substr(8, 16)) << "id, time and size are copied";
        EXPECT_EQ(wire::get16(d, 24), count);
        EXPECT_EQ(wire::get16(d, 26), 960);
        EXPECT_EQ(wire::get32(d, 28), 0u);
        EXPECT_EQ(d.substr(32), payload.substr(index * 960, c.data_lengths[index]));
      }
      for (unsigned ordinal = 0; ordinal < 3; ++ordinal, ++at) {
        const auto &d = sent[at];
        EXPECT_EQ(wire::byte_at(d, 4), 1 | 2 | ordinal << 2);
        EXPECT_EQ(wire::get16(d, 6), start) << "parity names its group's first fragment";
        EXPECT_EQ(d.size(), 32 + parity_length);
        EXPECT_LE(d.size(), 992u);
      }
    }
  }
}

TEST(MediaRecords, ParityZeroIsTheExclusiveOr) {
  auto payload = payload_of(5 * 960 + 300, 9);
  auto sent = fragments_of(make_media_record(media_audio, 1, 1, 0, payload));
  ASSERT_EQ(sent.size(), 9u);
  std::string expected(960, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    expected[i % 960] = static_cast<char>(expected[i % 960] ^ payload[i]);
  }
  EXPECT_EQ(sent[6].substr(32), expected);
}

TEST(MediaRecords, FragmentFailures) {
  int calls = 0;
  auto counting = [&](std::string_view) {
    ++calls;
    return error();
  };
  auto bad = make_media_record(media_audio, 1, 1, 0, "abc");
  bad[21] = 1;
  EXPECT_EQ(fragments(bad, counting).text(), "invalid host media record");
  EXPECT_EQ(fragments(make_media_record(media_control, 0, 0, 0, "{}"), counting).text(), "control is not a datagram");
  EXPECT_EQ(fragments(make_media_record(media_audio, 1, 1, 0, ""), counting).text(), "empty media");
  EXPECT_EQ(calls, 0) << "nothing is sent for a refused record";

  int sends = 0;
  auto failure = fragments(make_media_record(media_audio, 1, 1, 0, payload_of(3000)), [&](std::string_view) {
    return ++sends == 2 ? error("datagram refused") : error();
  });
  EXPECT_EQ(failure.text(), "datagram refused");
  EXPECT_EQ(sends, 2) << "the first failing send stops the record";
}

TEST(MediaRecords, FieldArithmetic) {
  EXPECT_EQ(gfPow(2, 8), 0x1d);
  EXPECT_EQ(gfMul(0x80, 2), 0x1d);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(gfPow(static_cast<std::uint8_t>(x), 0), 1);
    if (x != 0) {
      EXPECT_EQ(gfMul(gfPow(static_cast<std::uint8_t>(x), 254), static_cast<std::uint8_t>(x)), 1) << x;
    }
  }
  EXPECT_EQ(parityCoefficient(0, 5), 1);
  EXPECT_EQ(gfMul(parityCoefficient(1, 0), 9), 1) << "ordinal 1, column 0 weighs 1/9";
  EXPECT_EQ(gfMul(parityCoefficient(2, 7), 17), 1) << "ordinal 2, column 7 weighs 1/17, an ordinary sum";
}

TEST(MediaRecords, ReceiverRebuildsAnyThreeLostOfAGroup) {
  // A full group of 8 and a short second group of 2, so both parity lengths are covered.
  auto payload = payload_of(9 * 960 + 77, 3);
  auto record = make_media_record(media_audio, 1, 5, 99, payload);
  auto sent = fragments_of(record);
  ASSERT_EQ(sent.size(), 11u + 5u);
  int rebuilt_cases = 0;
  for (unsigned mask = 0; mask < (1u << 11); ++mask) {
    int lost = __builtin_popcount(mask);
    if (lost > 4) {
      continue;
    }
    fixtures::fragment_receiver receiver;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      bool in_first_group = i < 11;
      if (in_first_group && (mask >> i & 1)) {
        continue;
      }
      // The short group loses its first data fragment every time.
      if (i == 11) {
        continue;
      }
      EXPECT_TRUE(receiver.accept(sent[i]));
    }
    int data_lost = __builtin_popcount(mask & 0xff);
    if (lost <= 3) {
      ASSERT_EQ(receiver.complete().size(), 1u) << "mask " << mask;
      EXPECT_EQ(receiver.complete()[0].payload, payload) << "mask " << mask;
      EXPECT_EQ(receiver.complete()[0].id, 5u);
      ++rebuilt_cases;
    }
    else if (data_lost == 4) {
      EXPECT_TRUE(receiver.complete().empty()) << "four data fragments lost: the record is gone, mask " << mask;
    }
  }
  EXPECT_EQ(rebuilt_cases, 1 + 11 + 55 + 165);
}

TEST(MediaRecords, ReceiverAcceptanceRule) {
  auto record = make_media_record(media_audio, 1, 5, 99, payload_of(1000));
  auto sent = fragments_of(record);
  struct refusal {
    const char *what;
    std::function<void(std::string &)> change;
  };
  for (const auto &c : std::vector<refusal> {
         {"magic", [](std::string &d) { d[1] = 'X'; }},
         {"kind 3", [](std::string &d) { d[3] = 3; }},
         {"data flags above 1", [](std::string &d) { d[4] = 5; }},
         {"group size", [](std::string &d) { d[5] = 7; }},
         {"time beyond 2^53", [](std::string &d) { d[12] = 0x00, d[13] = 0x20; }},
         {"fragment size", [](std::string &d) { wire::put16(d, 26, 961); }},
         {"count", [](std::string &d) { wire::put16(d, 24, 3); }},
         {"index beyond count", [](std::string &d) { wire::put16(d, 6, 2); }},
         {"body length", [](std::string &d) { d.pop_back(); }},
         {"too long", [](std::string &d) { d.resize(1201); }},
       }) {
    SCOPED_TRACE(c.what);
    auto d = sent[0];
    c.change(d);
    fixtures::fragment_receiver receiver;
    EXPECT_FALSE(receiver.accept(d));
  }
  auto parity = sent[2];
  parity[4] = static_cast<char>(1 | 2 | 3 << 2);
  fixtures::fragment_receiver receiver;
  EXPECT_FALSE(receiver.accept(parity)) << "parity ordinal 3";
  ASSERT_TRUE(receiver.accept(sent[0]));
  auto other_time = sent[1];
  other_time[19] ^= 1;
  EXPECT_FALSE(receiver.accept(other_time)) << "a fragment whose time differs from the record's first";
}

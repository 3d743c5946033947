// The compressed point list: both coordinate forms, the time block, the
// altitude block and the tagged blocks.
#include "codec/point_list.h"

#include <gtest/gtest.h>

#include "codec/testing/record_encoder.h"

namespace codec {
namespace {

using testing::AltitudeForm;
using testing::ByteWriter;
using testing::EncodePointList;
using testing::ExpectedDegrees;
using testing::PointListSpec;

// Expects the decode to succeed but still returns whatever list it produced, so a failure is
// reported and the test goes on. The fixed-form tests rely on the default precision 0, while the
// precise-form tests pass their own.
PointList Decode(const std::vector<uint8_t>& bytes, int precision = 0) {
  PointList list;
  EXPECT_TRUE(DecodePointList(bytes, precision, &list));
  return list;
}

// A decode counts as failed only if it returns false and also leaves no points behind, so a
// decoder that reports failure after filling part of the list does not satisfy it.
bool Fails(const std::vector<uint8_t>& bytes, int precision = 0) {
  PointList list;
  return !DecodePointList(bytes, precision, &list) && list.points.empty();
}

// Compares each decoded coordinate with ExpectedDegrees of the spec value at the spec's precision,
// not with the raw spec value, and tags any mismatch with its point index. The ASSERT on the count
// ends only this helper, which keeps the loop from indexing past a short list.
void ExpectCoordinates(const PointListSpec& spec, const PointList& list) {
  ASSERT_EQ(list.points.size(), spec.points.size());
  for (size_t i = 0; i < spec.points.size(); ++i) {
    EXPECT_DOUBLE_EQ(list.points[i].latitude, ExpectedDegrees(spec.points[i].latitude, spec.precision)) << i;
    EXPECT_DOUBLE_EQ(list.points[i].longitude, ExpectedDegrees(spec.points[i].longitude, spec.precision))
        << i;
  }
}

// Both points share the base 30, 114 with zero time and altitude, so only the one coordinate delta
// under test decides the group size.
PointListSpec TwoPoints(double dlat, double dlon) {
  PointListSpec spec;
  spec.points = {{30.0, 114.0, 0, 0}, {30.0 + dlat, 114.0 + dlon, 0, 0}};
  return spec;
}

// ---- Fixed form -------------------------------------------------------------

TEST(FixedForm, SizeCodesZeroToThree) {
  // Each row pairs a delta with the group its size code needs. The record is the 12-byte header
  // (count plus two 32-bit start coordinates) and one group. 63 steps still fit the 2-byte group
  // while a magnitude of 64 needs 3 bytes, 1023 fits 3, 16383 fits 4, and from 16384 up to (1 <<
  // 30) - 1 steps the 8-byte group is used.
  struct Case {
    double delta;  // degrees; 1e-5 per step
    size_t group;  // bytes
  } cases[] = {{63e-5, 2},    {-64e-5, 3},    {1023e-5, 3},
               {16383e-5, 4}, {-16384e-5, 8}, {(1 << 30) * 1e-5 - 1e-5, 8}};
  for (const Case& c : cases) {
    // Each delta is put on latitude alone and then on longitude alone, so both coordinates' bit
    // fields are read in every group size.
    for (bool on_longitude : {false, true}) {
      PointListSpec spec = on_longitude ? TwoPoints(0, c.delta) : TwoPoints(c.delta, 0);
      std::vector<uint8_t> bytes = EncodePointList(spec);
      EXPECT_EQ(bytes.size(), 12 + c.group) << c.delta;
      ExpectCoordinates(spec, Decode(bytes));
    }
  }
}

TEST(FixedForm, EverySizeCodeReadsSmallDeltas) {
  for (int code = 0; code < 4; ++code) {
    // Deltas of -3 and +17 steps fit the smallest group, so the byte count and the size code come
    // from min_size_code alone.
    PointListSpec spec = TwoPoints(-3e-5, 17e-5);
    spec.min_size_code = code;
    std::vector<uint8_t> bytes = EncodePointList(spec);
    static constexpr size_t kGroup[4] = {2, 3, 4, 8};
    EXPECT_EQ(bytes.size(), 12 + kGroup[code]);
    // Byte 12 is the control byte of the only group, right after the header, and its bits 4 and 5
    // hold the size code.
    EXPECT_EQ(bytes[12] >> 4 & 3, code);
    ExpectCoordinates(spec, Decode(bytes));
  }
}

TEST(FixedForm, ThreePointsWithAnEightByteSecondGroupAndACut) {
  PointListSpec spec;
  // The second point moves 1 and 2 steps, which is a 2-byte group. The third moves about 1.5 and
  // -1.75 degrees, far beyond 16383 steps, so its group takes size code 3 and 8 bytes, for 12 + 2
  // + 8 in all.
  spec.points = {{30.0, 114.0, 0, 0}, {30.00001, 114.00002, 0, 0}, {31.5, 112.25, 0, 0}};
  std::vector<uint8_t> bytes = EncodePointList(spec);
  ASSERT_EQ(bytes.size(), 12u + 2 + 8);
  EXPECT_EQ(bytes[14] >> 4 & 3, 3);  // the second group has size code 3
  ExpectCoordinates(spec, Decode(bytes));
  // Every length from 15, which keeps the second group's control byte, up to one byte short of the
  // end leaves the 8-byte group incomplete and must fail with no points.
  for (size_t cut = 15; cut < bytes.size(); ++cut)
    EXPECT_TRUE(Fails(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut))) << cut;
}

TEST(FixedForm, DeltaBitsLandOnTheRightCoordinate) {
  // Size code 1 by hand: c = 0b1001'0011 (lat negative, code 1, lat high 3),
  // b1 = 0b1010'1101, b2 = 0x42: lat = 0011·101011 = 235, lon = 01·0x42 = 322.
  ByteWriter out;
  // The header gives two points starting at 1000000 and 2000000 steps, that is 10 and 20 degrees.
  // The three bytes form one size-code-1 group, so the second point lands at 999765 and 2000322
  // steps.
  out.U32(2).I32(1000000).I32(2000000).U8(0x93).U8(0xAD).U8(0x42);
  PointList list = Decode(out.Data());
  EXPECT_DOUBLE_EQ(list.points[1].latitude, (1000000 - 235) / 100000.0);
  EXPECT_DOUBLE_EQ(list.points[1].longitude, (2000000 + 322) / 100000.0);
}

TEST(FixedForm, RefusesBadCountsAndShortHeaders) {
  // Each writer builds a header the decoder must refuse. zero has a count of 0. too_many has 65536
  // points, one over kMaxListPoints, and enough zero bytes for 65535 two-byte groups, so only the
  // count refuses it. negative writes -1 where the count goes. lying claims three points but
  // carries bytes for one group.
  ByteWriter zero, too_many, negative, lying;
  zero.U32(0).I32(0).I32(0);
  too_many.U32(65536).I32(0).I32(0).Zeros(2 * 65535);
  negative.I32(-1).I32(0).I32(0);
  lying.U32(3).I32(0).I32(0).U8(0).U8(0);  // room for one group, two needed
  EXPECT_TRUE(Fails(zero.Data()));
  EXPECT_TRUE(Fails(too_many.Data()));
  EXPECT_TRUE(Fails(negative.Data()));
  EXPECT_TRUE(Fails(lying.Data()));
  // Eleven bytes are one short of the 12-byte header, even though the count they start with is 1.
  EXPECT_TRUE(Fails({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(Fails({}));
}

TEST(FixedForm, MaximumPointCountDecodes) {
  PointListSpec spec;
  // Consecutive points move +1 and -2 steps, so every delta fits a 2-byte group and the list holds
  // exactly kMaxListPoints, 65535 points.
  for (int i = 0; i < kMaxListPoints; ++i) spec.points.push_back({30 + i * 1e-5, 114 - i * 2e-5, 0, 0});
  PointList list = Decode(EncodePointList(spec));
  ASSERT_EQ(list.points.size(), 65535u);
  EXPECT_DOUBLE_EQ(list.points.back().latitude, ExpectedDegrees(spec.points.back().latitude, 0));
}

// ---- Precise form -----------------------------------------------------------

TEST(PreciseForm, PrecisionSevenDividesByTenMillion) {
  ByteWriter out;
  // The precise header is 24 bytes: the count, a 32-bit field written here as all ones, and the
  // first latitude and longitude as 64-bit integers. At precision 7 they read as 301234567 / 10^7
  // = 30.1234567 and -1142500001 / 10^7 = -114.2500001.
  out.U32(1).U32(0xFFFFFFFF).I64(301234567).I64(-1142500001);
  PointList list = Decode(out.Data(), 7);
  ASSERT_EQ(list.points.size(), 1u);
  EXPECT_DOUBLE_EQ(list.points[0].latitude, 30.1234567);
  EXPECT_DOUBLE_EQ(list.points[0].longitude, -114.2500001);
}

TEST(PreciseForm, RoundTripsDeltasOfEveryGroupLength) {
  for (int precision : {6, 7, 9, 15, 20}) {
    PointListSpec spec;
    spec.precision = precision;
    // One unit of the coordinate integer at this precision, in degrees.
    double step = 1.0 / PreciseScale(precision);
    spec.points.push_back({10.0, 20.0, 0, 0});
    // Deltas grow as 2^bits units in steps of 3 bits, so the groups they need pass through every
    // length. The loop stops once a delta passes 1000 degrees, which at precision 6 happens at
    // bits 30 (2^30 units, about 1074 degrees), while at precision 20 all of bits 0 to 60 stay
    // tiny. Latitude alternates sign with odd and even bits; longitude moves a third of the delta.
    for (int bits = 0; bits <= 60; bits += 3) {
      double d = static_cast<double>(int64_t{1} << bits) * step;
      if (d > 1000) break;
      const TrackPoint& last = spec.points.back();
      spec.points.push_back({last.latitude + (bits % 2 ? d : -d), last.longitude + d / 3, 0, 0});
    }
    ExpectCoordinates(spec, Decode(EncodePointList(spec), precision));
  }
}

TEST(PreciseForm, OneByteGroupsCarryOneBitEach) {
  // c = 0b0100'0011: lon negative, n = 0, lat bit 1, lon bit 1.
  ByteWriter out;
  // From starting values of 100 and 200 units, the one-byte group moves the second point to 101
  // and 199 units, read at precision 6 as millionths of a degree.
  out.U32(2).U32(0).I64(100).I64(200).U8(0x43);
  PointList list = Decode(out.Data(), 6);
  EXPECT_DOUBLE_EQ(list.points[1].latitude, 101 / 1e6);
  EXPECT_DOUBLE_EQ(list.points[1].longitude, 199 / 1e6);
}

TEST(PreciseForm, GroupCutAtTheEndFails) {
  PointListSpec spec;
  spec.precision = 8;
  spec.points = {{1, 2, 0, 0}, {1.5, 2.5, 0, 0}};
  // Two points give a 24-byte header plus one group, and dropping its last byte leaves that group
  // short.
  std::vector<uint8_t> bytes = EncodePointList(spec);
  bytes.pop_back();
  EXPECT_TRUE(Fails(bytes, 8));
  EXPECT_TRUE(Fails(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 23), 8));  // short header
}

// ---- Time block -------------------------------------------------------------

TEST(TimeBlock, DeltasOfEveryLengthRoundTrip) {
  PointListSpec spec;
  spec.with_times = true;
  // t is bumped before each push, so the first delta of 0 leaves the first time at 1700000000. The
  // deltas straddle 63/64 and 16383/16384 and end at (1 << 30) - 1, so each group length of the
  // time block is read.
  uint32_t t = 1700000000;
  for (uint32_t delta : {0u, 0u, 1u, 63u, 64u, 16383u, 16384u, (1u << 30) - 1}) {
    t += delta;
    spec.points.push_back({30, 114, t, 0});
  }
  PointList list = Decode(EncodePointList(spec));
  for (size_t i = 0; i < spec.points.size(); ++i) EXPECT_EQ(list.points[i].time, spec.points[i].time) << i;
}

TEST(TimeBlock, ThresholdValueIsTheFirstTime) {
  ByteWriter out;
  // Two points with one zero 2-byte group are followed by the first time, 268435456 (0x10000000),
  // and a one-byte group 0x45 carrying +5. The threshold value itself starts the time block, so
  // the second time is 268435461. With nothing after it, the altitude stays 0.
  out.U32(2).I32(0).I32(0).U8(0).U8(0).U32(268435456).U8(0x45);
  PointList list = Decode(out.Data());
  EXPECT_EQ(list.points[0].time, 268435456u);
  EXPECT_EQ(list.points[1].time, 268435461u);
  EXPECT_EQ(list.points[0].altitude, 0u);
}

TEST(TimeBlock, OneBelowTheThresholdIsNotConsumed) {
  // 268,435,455 = 0x0FFFFFFF: no times; read as the altitude value it has
  // bits 24 and 25 set, so the first altitude is 0xFFFFFF and one extra byte
  // per further point follows.
  ByteWriter out;
  out.U32(3).I32(0).I32(0).U8(0).U8(0).U8(0).U8(0).U32(268435455).U8(0x12).U8(0x34);
  PointList list = Decode(out.Data());
  for (const TrackPoint& p : list.points) EXPECT_EQ(p.time, 0u);
  EXPECT_EQ(list.points[0].altitude, 0xFFFFFFu);
  EXPECT_EQ(list.points[1].altitude, 0x120000u);
  EXPECT_EQ(list.points[2].altitude, 0x340000u);
}

TEST(TimeBlock, StopsAtTheEndAndLeavesTheRestZero) {
  ByteWriter out;
  // Four points need three zero 2-byte groups before the time block. 0x41 is a one-byte +1, and
  // 0x80 begins a 2-byte group whose second byte never comes. The decode still succeeds: a cut
  // time block keeps the times read so far and leaves the rest at 0.
  out.U32(4).I32(0).I32(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U32(0x20000000).U8(0x41).U8(0x80);
  PointList list = Decode(out.Data());
  EXPECT_EQ(list.points[0].time, 0x20000000u);
  EXPECT_EQ(list.points[1].time, 0x20000001u);
  EXPECT_EQ(list.points[2].time, 0u);  // its 2-byte group is cut
  EXPECT_EQ(list.points[3].time, 0u);
}

// ---- Altitude block ---------------------------------------------------------

PointListSpec WithAltitudes(AltitudeForm form, std::vector<uint32_t> words) {
  // Latitudes step by 1e-5 so the points differ, times stay 0, and the given words become the
  // altitudes in order.
  PointListSpec spec;
  spec.altitude = form;
  for (size_t i = 0; i < words.size(); ++i) spec.points.push_back({30 + i * 1e-5, 114, 0, words[i]});
  return spec;
}

// Altitudes are compared as raw 32-bit words, whichever form the block used.
void ExpectAltitudes(const PointListSpec& spec, const PointList& list) {
  ASSERT_EQ(list.points.size(), spec.points.size());
  for (size_t i = 0; i < spec.points.size(); ++i)
    EXPECT_EQ(list.points[i].altitude, spec.points[i].altitude) << i;
}

TEST(AltitudeBlock, Bit24ClearCarriesSignedDeltas) {
  // The words hold a repeat, rises, falls, a value past 16 bits, the all-ones word and a jump back
  // up to 70000. Each must come back exactly through the delta form.
  PointListSpec spec = WithAltitudes(
      AltitudeForm::kDeltas, {120, 120, 150, 100, 9000, 300, 0x12345, 0xFFFFFFFFu /* -1 */, 70000, 5});
  std::vector<uint8_t> bytes = EncodePointList(spec);
  ExpectAltitudes(spec, Decode(bytes));
}

TEST(AltitudeBlock, DeltasStartFromTheLow16BitsOfThePreviousWord) {
  // First word 0x0A0010 (bits 16-23 set); the delta +1 applies to 0x0010.
  ByteWriter out;
  // Two points and one zero group are followed by the altitude 0x0A0010 with bit 24 clear, then a
  // one-byte +1 group. The result is 0x0010 + 1 = 0x11, with bits 16 to 23 of the first word not
  // carried over.
  out.U32(2).I32(0).I32(0).U8(0).U8(0).U32(0x0A0010).U8(0x41);
  PointList list = Decode(out.Data());
  EXPECT_EQ(list.points[0].altitude, 0x0A0010u);
  EXPECT_EQ(list.points[1].altitude, 0x11u);
}

TEST(AltitudeBlock, Bit24ClearAndBit25SetAddsExtraBytes) {
  PointListSpec spec =
      WithAltitudes(AltitudeForm::kDeltasThenExtraBytes, {0x7F0010, 0x010020, 0xFF0000, 0x00FFFF});
  ExpectAltitudes(spec, Decode(EncodePointList(spec)));
}

TEST(AltitudeBlock, Bits24And25SetGiveOnlyExtraBytes) {
  // Low 24 bits 5: the first word is 5; one extra byte per further point
  // lands in bits 16-23.
  ByteWriter out;
  // Two zero groups cover three points, then 0x3000005 has bits 24 and 25 set. The bytes 0xAB and
  // 0x01 become 0xAB0000 and 0x010000, with nothing of the first word carried over.
  out.U32(3).I32(0).I32(0).U8(0).U8(0).U8(0).U8(0).U32(0x3000005).U8(0xAB).U8(0x01);
  PointList list = Decode(out.Data());
  EXPECT_EQ(list.points[0].altitude, 5u);
  EXPECT_EQ(list.points[1].altitude, 0xAB0000u);
  EXPECT_EQ(list.points[2].altitude, 0x010000u);
  // The same three words must also come back when the encoder writes this form itself.
  PointListSpec spec = WithAltitudes(AltitudeForm::kExtraBytesOnly, {5, 0xAB0000, 0x010000});
  ExpectAltitudes(spec, Decode(EncodePointList(spec)));
}

TEST(AltitudeBlock, Bit24AloneIsNotAnAltitudeBlock) {
  // The value is not consumed: the first word is 0 and the same four bytes
  // are then read as the first tagged block's tag.
  PointListSpec spec = WithAltitudes(AltitudeForm::kNone, {0, 0});
  spec.extra1 = {0x1111111111111111, 0x2222222222222222};
  PointList list = Decode(EncodePointList(spec));
  EXPECT_EQ(list.points[0].altitude, 0u);
  EXPECT_EQ(list.extra1, spec.extra1);

  ByteWriter out;
  // 0x1000007 has bit 24 set without bit 25, so it is not taken as altitudes. Both altitudes stay
  // 0, and the decode is still expected to succeed.
  out.U32(2).I32(0).I32(0).U8(0).U8(0).U32(0x1000007).U8(0x41);
  list = Decode(out.Data());
  EXPECT_EQ(list.points[0].altitude, 0u);
  EXPECT_EQ(list.points[1].altitude, 0u);
}

TEST(AltitudeBlock, FewerThanFourBytesMeanNoAltitudes) {
  ByteWriter out;
  // One point and no groups leave only three spare bytes, so no altitude value is read and the
  // decode still succeeds.
  out.U32(1).I32(0).I32(0).U8(1).U8(2).U8(3);
  PointList list = Decode(out.Data());
  EXPECT_EQ(list.points[0].altitude, 0u);
}

// ---- Tagged blocks ----------------------------------------------------------

TEST(TaggedBlocks, AllThreeFollowTimesAndAltitudes) {
  // Times, altitudes and all three tagged blocks share one list. extra3 ends with the all-ones
  // 64-bit value, so a full-width entry must survive.
  PointListSpec spec = WithAltitudes(AltitudeForm::kDeltas, {10, 20, 30});
  spec.with_times = true;
  for (size_t i = 0; i < 3; ++i) spec.points[i].time = 1600000000 + 10 * static_cast<uint32_t>(i);
  spec.extra1 = {1, 2, 3};
  spec.extra2 = {4, 5, 6};
  spec.extra3 = {7, 8, 0xFFFFFFFFFFFFFFFF};
  PointList list = Decode(EncodePointList(spec));
  ExpectAltitudes(spec, list);
  EXPECT_EQ(list.points[2].time, 1600000020u);
  EXPECT_EQ(list.extra1, spec.extra1);
  EXPECT_EQ(list.extra2, spec.extra2);
  EXPECT_EQ(list.extra3, spec.extra3);
}

TEST(TaggedBlocks, ABlockWithoutRoomForEveryPointIsIgnored) {
  // A tagged block must hold one entry per point. With its last byte removed, the extra2 block is
  // dropped, yet the decode still succeeds.
  PointListSpec spec = WithAltitudes(AltitudeForm::kNone, {0, 0});
  spec.extra2 = {4, 5};
  std::vector<uint8_t> bytes = EncodePointList(spec);
  bytes.pop_back();
  PointList list = Decode(bytes);
  EXPECT_TRUE(list.extra2.empty());
  spec.extra2.clear();
  spec.extra3 = {9, 9};
  // extra3 is still found when extra2 is absent, so a block is not located by its position after
  // the one before.
  list = Decode(EncodePointList(spec));  // second block absent, third present
  EXPECT_TRUE(list.extra2.empty());
  EXPECT_EQ(list.extra3, spec.extra3);
}

}  // namespace
}  // namespace codec

/*
 * Checks the encodings against fixed byte strings and against protobuf's own Any, and the bucket
 * functions against a real keeldb file. The plain tests need no database; those on KeelutilTest
 * open a fresh file in a temporary directory and run their checks inside one transaction.
 * Malformed input is covered beside the round trips, because the readers' return codes and error
 * texts are part of what callers depend on.
 */
#include "core/metadata/keelutil/keelutil.h"

#include <gtest/gtest.h>
#include <google/protobuf/any.pb.h>

#include <climits>
#include <memory>

#include "keeldb/keeldb.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::keelutil {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char matters: a negative char would give a negative index after the
  // shift.
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Gives each test its own database file, opened before the body and closed after it.
class KeelutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = keeldb::Open(dir_.File("test.db"), 0600, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and db_ is still null then.
    if (db_) (void)db_->Close();
  }
  // Runs fn in a write transaction on the bucket "r".
  void Update(const std::function<void(keeldb::Bucket*)>& fn) {
    // fn returns void because the ASSERT macros need that. A failed ASSERT leaves only fn; the
    // lambda still returns Ok and the transaction is not rolled back for it.
    HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("r"));
      fn(b);
      return Ok();
    }));
  }
  // Declared before db_, so it is destroyed after it and the directory outlives the open database.
  testutil::TempDir dir_;
  std::unique_ptr<keeldb::DB> db_;
};

TEST(Varint, Vectors) {
  // 300 doubles to 600, whose low seven bits 0x58 get the high bit (D8) and leave 4. The two
  // extremes map to the two largest unsigned values and so use all ten bytes.
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {{0, "00"}, {4, "08"}, {-1, "01"}, {300, "D8 04"}, {1, "02"},
               {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"}, {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& c : cases) {
    std::string enc = EncodeInt(c.v);
    EXPECT_EQ(Hex(enc), c.hex) << c.v;
    EXPECT_EQ(DecodeInt(enc), c.v);
    int64_t got = 0;
    // The extra bytes must not be counted: the reader stops at the first byte without the high
    // bit.
    EXPECT_EQ(ReadVarint(enc + "xyz", &got), static_cast<int>(enc.size()));
    EXPECT_EQ(got, c.v);
  }
}

TEST(Varint, MalformedReadsAsZero) {
  struct Case {
    std::string in;
    // The expected return of ReadVarint: 0 for input that ends early, minus the bytes looked at
    // for overflow.
    int n;
  } cases[] = {
      {"", 0},
      {"\x80", 0},                                          // ends inside the number
      {std::string(10, '\xff') + "\x01", -11},              // eleven bytes
      {std::string(9, '\xff') + "\x02", -10},               // overflows in the tenth byte
  };
  for (const auto& c : cases) {
    int64_t v = 7;
    EXPECT_EQ(ReadVarint(c.in, &v), c.n) << Hex(c.in);
    EXPECT_EQ(DecodeInt(c.in), 0) << Hex(c.in);
  }
  uint64_t u = 0;
  // The largest value fits exactly: nine FF bytes and a final 01, the highest tenth byte the
  // reader accepts.
  EXPECT_EQ(ReadUvarint(EncodeUvarint(UINT64_MAX), &u), 10);
  EXPECT_EQ(u, UINT64_MAX);
}

TEST(Time, BinaryFormIsUTC) {
  auto parsed = Timestamp::Parse("2024-01-02T03:04:05.000000006Z");
  ASSERT_TRUE(parsed.has_value());
  Timestamp t = *parsed;
  // A version byte, eight bytes of seconds, four of nanoseconds (00 00 00 06) and two of zone
  // offset, where FF FF stands for UTC.
  EXPECT_EQ(Hex(EncodeTime(t)), "01 00 00 00 0E DD 25 74 25 00 00 00 06 FF FF");
  auto back = DecodeTime(EncodeTime(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // An offset other than UTC keeps the instant; version 2 adds seconds.
  std::string v2 = EncodeTime(t);
  // Turns the UTC form into version 2 by hand: an offset of 60 minutes in bytes 13 and 14, then a
  // sixteenth byte with 5 seconds. Only the offset changes, so the instant must compare equal.
  v2[0] = 2;
  v2[13] = 0;
  v2[14] = 60;
  v2.push_back(5);
  back = DecodeTime(v2);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, t);
  struct Case {
    std::string in;
    const char* msg;
  } cases[] = {{"", "Time.UnmarshalBinary: no data"},
               {"\x03", "Time.UnmarshalBinary: unsupported version"},
               {EncodeTime(t).substr(0, 14), "Time.UnmarshalBinary: invalid length"}};
  // The lone byte 03 is reported as a bad version rather than a bad length, which fixes the order
  // of the decoder's checks.
  for (const auto& c : cases) {
    auto r = DecodeTime(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.msg);
  }
}

TEST_F(KeelutilTest, TimestampsFillOnlyPresentKeys) {
  Timestamp created = Timestamp::FromUnix(100, 1), updated = Timestamp::FromUnix(200, 2);
  Update([&](keeldb::Bucket* b) {
    // Starting values that differ from the stored ones, so that a read which wrongly touched them
    // would show.
    Timestamp c0 = Timestamp::FromUnix(5, 0), u0 = Timestamp::FromUnix(6, 0);
    HB_EXPECT_OK(ReadTimestamps(b, &c0, &u0));
    EXPECT_EQ(c0, Timestamp::FromUnix(5, 0));
    EXPECT_EQ(u0, Timestamp::FromUnix(6, 0));
    HB_EXPECT_OK(WriteTimestamps(b, created, updated));
    HB_EXPECT_OK(ReadTimestamps(b, &c0, &u0));
    EXPECT_EQ(c0, created);
    EXPECT_EQ(u0, updated);
    // A known version byte with nothing after it, so decoding gets past the version and fails on
    // the length.
    HB_EXPECT_OK(b->Put(kUpdatedAt, "\x01"));
    auto r = ReadTimestamps(b, &c0, &u0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Time.UnmarshalBinary: invalid length");
  });
}

TEST_F(KeelutilTest, LabelsDropEmptyValues) {
  Update([&](keeldb::Bucket* b) {
    StringMap labels{{"a", "1"}, {"b", ""}};
    HB_EXPECT_OK(WriteLabels(b, labels));
    // The caller's map changes too: "b" is gone from it, not merely left out of the bucket.
    EXPECT_EQ(labels, (StringMap{{"a", "1"}}));
    auto got = ReadLabels(b);
    ASSERT_TRUE(got.has_value());
    // Two layers are checked: the Result for an error, then the optional for whether the bucket
    // exists.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (StringMap{{"a", "1"}}));

    // Only empty values: an empty bucket, read back as a present empty map.
    StringMap empties{{"x", ""}};
    HB_EXPECT_OK(WriteLabels(b, empties));
    EXPECT_TRUE(empties.empty());
    got = ReadLabels(b);
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE((*got)->empty());

    // An empty map removes the bucket: no map at all.
    StringMap none;
    HB_EXPECT_OK(WriteLabels(b, none));
    EXPECT_EQ(b->GetBucket(kLabels), nullptr);
    got = ReadLabels(b);
    EXPECT_FALSE(got->has_value());

    StringMap ann{{"k", "v"}};
    HB_EXPECT_OK(WriteAnnotations(b, ann));
    // Annotations live under their own key, so writing them must not make labels appear.
    EXPECT_EQ(*ReadAnnotations(b).value(), ann);
    EXPECT_FALSE(ReadLabels(b)->has_value());
  });
}

TEST_F(KeelutilTest, LabelPutFailureNamesTheLabel) {
  Update([&](keeldb::Bucket* b) {
    // A key of 40000 bytes is over the store's limit, so the nested bucket is created and the put
    // inside it fails.
    StringMap labels{{std::string(40000, 'k'), "v"}};
    auto r = WriteLabels(b, labels);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("failed to set label \"kkk")) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with("\"=\"v\": key too large")) << r.error().Text();
  });
}

// The empty name finds no record whatever else the parent holds; the store
// alone would call it a plain value once the parent has no keys.
TEST_F(KeelutilTest, DeletingTheEmptyRecordNameFindsNothing) {
  Update([&](keeldb::Bucket* b) {
    // Calls the store directly on a bucket without keys, to pin down the answer DeleteRecordBucket
    // exists to replace.
    auto alone = b->DeleteBucket("");
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().Text(), "incompatible value");
    auto r = DeleteRecordBucket(*b, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrBucketNotFound())) << r.error().Text();
    // With a record present the parent is no longer empty, and the empty name must still give the
    // same error.
    HB_ASSERT_OK(b->CreateBucket("rec"));
    r = DeleteRecordBucket(*b, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrBucketNotFound())) << r.error().Text();
    HB_EXPECT_OK(DeleteRecordBucket(*b, "rec"));
    EXPECT_EQ(b->GetBucket("rec"), nullptr);
    // Deleting twice is an error, not a silent success.
    r = DeleteRecordBucket(*b, "rec");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrBucketNotFound())) << r.error().Text();
  });
}

TEST_F(KeelutilTest, AnyAndExtensions) {
  // The explicit length makes the value exactly two bytes, whatever they are.
  anykind::Any spec{"hullbay.test.Spec", std::string("\x08\x01", 2)};
  Update([&](keeldb::Bucket* b) {
    HB_EXPECT_OK(WriteAny(b, "spec", spec));
    // The bytes are the protobuf encoding of the well-known message.
    google::protobuf::Any pb;
    ASSERT_TRUE(pb.ParseFromString(std::string(*b->Get("spec"))));
    EXPECT_EQ(pb.type_url(), "hullbay.test.Spec");
    EXPECT_EQ(pb.value(), spec.value);
    // Equality of the bytes, not just of the parsed fields, shows that field order and lengths
    // match protobuf's output.
    EXPECT_EQ(std::string(*b->Get("spec")), pb.SerializeAsString());

    std::string before(*b->Get("spec"));
    // Writing no value is not a delete: the bytes stored before must remain.
    HB_EXPECT_OK(WriteAny(b, "spec", std::nullopt));
    EXPECT_EQ(std::string(*b->Get("spec")), before);
    auto got = ReadAny(b, "spec");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, spec);
    EXPECT_FALSE(ReadAny(b, "missing")->has_value());

    // The length says five bytes but only two follow, so the decoder refuses it.
    HB_EXPECT_OK(b->Put("bad", std::string("\x0a\x05" "ab")));
    auto bad = ReadAny(b, "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Text().starts_with("failed to unmarshal any: ")) << bad.error().Text();

    EXPECT_TRUE(ReadExtensions(b)->empty());
    // Separate writes under different names have to add up, and the empty write after them must
    // neither clear nor change anything.
    HB_EXPECT_OK(WriteExtensions(b, {{"y", spec}}));
    HB_EXPECT_OK(WriteExtensions(b, {{"x", anykind::Any{"t", "v"}}}));
    HB_EXPECT_OK(WriteExtensions(b, {}));
    auto ext = ReadExtensions(b);
    ASSERT_TRUE(ext.has_value());
    EXPECT_EQ(*ext, (AnyMap{{"x", anykind::Any{"t", "v"}}, {"y", spec}}));
    // An empty Any is stored as an empty value and reads back empty.
    HB_EXPECT_OK(WriteExtensions(b, {{"z", anykind::Any{}}}));
    // Both fields are left out of the encoding, so the key exists with zero bytes.
    EXPECT_EQ(*b->GetBucket(kExtensions)->Get("z"), "");
    EXPECT_EQ(ReadExtensions(b)->at("z"), anykind::Any{});
  });
}

TEST(Any, DecoderAgreesWithProtobuf) {
  // Builds strings from numbers because several cases contain 00 bytes, at which a plain literal
  // would be cut off.
  auto s = [](std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
  };
  // Each input is judged by protobuf, not by a hand-written expectation. In the unknown varint
  // case 18 is field 3 with wire type 0, 96 01 is 150 and is skipped, and the type URL "a" must
  // still be read.
  const std::string cases[] = {
      "",
      s({0x0a, 0x01, 'a', 0x12, 0x02, 'x', 'y'}),
      s({0x12, 0x01, 'v', 0x0a, 0x01, 't'}),                       // out of order
      s({0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}),                       // last one wins
      s({0x18, 0x96, 0x01, 0x0a, 0x01, 'a'}),                      // unknown varint field
      s({0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x00}),               // unknown fixed64
      s({0x2d, 1, 2, 3, 4}),                                       // unknown fixed32
      s({0x32, 0x02, 'z', 'z', 0x12, 0x00}),                       // unknown bytes
      s({0x0a, 0x05, 'a'}),                                        // truncated
      s({0x0a}),                                                   // no length
      s({0x08, 0x01}),                                             // type URL as varint
      s({0x2d, 1, 2}),                                             // truncated fixed32
      s({0x00, 0x01}),                                             // field 0
      s({0x0b, 0x0c}),                                             // group without its end
      s({0x0b, 0x08, 0x01, 0x0c, 0x0a, 0x01, 'g'}),                // a whole group
      s({0x0b, 0x14}),                                             // group ended by another number
      s({0x0c}),                                                   // end without a start
      s({0x0f}),                                                   // wire type 7
  };
  for (const std::string& c : cases) {
    google::protobuf::Any pb;
    bool ok = pb.ParseFromString(c);
    auto got = UnmarshalAny(c);
    EXPECT_EQ(got.has_value(), ok) << Hex(c);
    // Contents are compared only when both accept the input; after a rejection the fields have no
    // agreed meaning.
    if (ok && got) {
      EXPECT_EQ(got->type_url, pb.type_url()) << Hex(c);
      EXPECT_EQ(got->value, pb.value()) << Hex(c);
    }
  }
}

TEST_F(KeelutilTest, TransactionRidesInTheContext) {
  Context ctx;
  EXPECT_EQ(Transaction(ctx), nullptr);
  HB_ASSERT_OK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    Context with = WithTransaction(ctx, &tx);
    EXPECT_EQ(Transaction(with), &tx);
    // The original context must stay without a transaction, since WithTransaction derives a new
    // one.
    EXPECT_EQ(Transaction(ctx), nullptr);
    return Ok();
  }));
}

}  // namespace
}  // namespace hullbay::keelutil

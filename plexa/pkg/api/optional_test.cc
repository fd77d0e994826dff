/*
 * Checks which argument types each wrapper constructor accepts, how Get tells an absent wrapper
 * from one holding zero, and how the removal mark is read and written. A type that a constructor
 * does not take still compiles and gives nullptr at run time, which is what lets these tests check
 * refusals as ordinary expectations.
 */
#include "plexa/pkg/api/optional.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

TEST(PlexaOptionalTest, ConstructorsTakeTheirKindsOnly) {
  // String.
  std::string s = "x";
  std::string empty;
  // The null pointer needs a type. A bare nullptr would be deduced as std::nullptr_t and refused
  // as a foreign type, without reaching the null check for string pointers.
  const std::string* no_string = nullptr;
  EXPECT_EQ(String(s)->value(), "x");
  EXPECT_EQ(String(std::string_view("y"))->value(), "y");
  EXPECT_EQ(String("lit")->value(), "lit");
  EXPECT_EQ(String(&s)->value(), "x");
  ASSERT_NE(String(&empty), nullptr);
  EXPECT_EQ(String(&empty)->value(), "");
  EXPECT_EQ(String(no_string), nullptr);
  EXPECT_EQ(String(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(String(42), nullptr);
  EXPECT_EQ(String(true), nullptr);
  v1alpha1::OptionalString os;
  os.set_value("w");
  EXPECT_EQ(String(os)->value(), "w");
  EXPECT_EQ(String(&os)->value(), "w");
  // A wrapper passed by pointer is copied, so the result has its own address.
  EXPECT_NE(String(&os).get(), &os);
  EXPECT_EQ(String(static_cast<const v1alpha1::OptionalString*>(nullptr)), nullptr);
  EXPECT_EQ(String(v1alpha1::OptionalInt()), nullptr);

  // Int: int64_t only.
  int64_t i64 = 5;
  EXPECT_EQ(Int(i64)->value(), 5);
  EXPECT_EQ(Int(&i64)->value(), 5);
  EXPECT_EQ(Int(static_cast<int64_t*>(nullptr)), nullptr);
  EXPECT_EQ(Int(int32_t{5}), nullptr);
  EXPECT_EQ(Int(5LL), nullptr);
  EXPECT_EQ(Int(uint64_t{5}), nullptr);
  EXPECT_EQ(Int("5"), nullptr);
  v1alpha1::OptionalInt oi;
  oi.set_value(-9);
  EXPECT_EQ(Int(&oi)->value(), -9);
  EXPECT_EQ(Int(v1alpha1::OptionalInt64()), nullptr);

  // Int64 and UInt64: the four 64-bit integer types, bits as they are.
  EXPECT_EQ(Int64(~uint64_t{0})->value(), -1);
  EXPECT_EQ(Int64(~0ULL)->value(), -1);
  EXPECT_EQ(Int64(7LL)->value(), 7);
  EXPECT_EQ(Int64(int64_t{-7})->value(), -7);
  EXPECT_EQ(UInt64(int64_t{-1})->value(), ~uint64_t{0});
  EXPECT_EQ(UInt64(-1LL)->value(), ~uint64_t{0});
  EXPECT_EQ(UInt64(uint64_t{3})->value(), 3u);
  uint64_t u = 12;
  EXPECT_EQ(Int64(&u)->value(), 12);
  // A pointer to either signedness works as well: i64 still holds 5 and is read through an int64_t
  // pointer.
  EXPECT_EQ(UInt64(&i64)->value(), 5u);
  EXPECT_EQ(Int64(static_cast<const uint64_t*>(nullptr)), nullptr);
  // Narrower integers are refused, not widened, so a plain literal needs a suffix or a cast.
  EXPECT_EQ(Int64(5), nullptr);
  EXPECT_EQ(UInt64(5u), nullptr);
  // Plain values cross between signed and unsigned, but wrappers do not: each constructor copies
  // only its own wrapper type.
  EXPECT_EQ(Int64(v1alpha1::OptionalUInt64()), nullptr);
  EXPECT_EQ(UInt64(v1alpha1::OptionalInt64()), nullptr);
  v1alpha1::OptionalInt64 o64;
  o64.set_value(3);
  EXPECT_EQ(Int64(o64)->value(), 3);

  // Bool.
  bool f = false;
  // false is a value like any other, so the wrapper must exist before its content is read.
  ASSERT_NE(Bool(false), nullptr);
  EXPECT_FALSE(Bool(false)->value());
  EXPECT_TRUE(Bool(true)->value());
  EXPECT_FALSE(Bool(&f)->value());
  EXPECT_EQ(Bool(static_cast<bool*>(nullptr)), nullptr);
  EXPECT_EQ(Bool(1), nullptr);

  // RepeatedString: a fresh copy, present even when empty.
  std::vector<std::string> list;
  auto r = RepeatedString(list);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value_size(), 0);
  // r was built from the empty list and r2 from {"a", "b"}. The later push_back and overwrite of
  // the source must reach neither, so r2 keeps two entries starting with "a" and r stays empty.
  list = {"a", "b"};
  auto r2 = RepeatedString(&list);
  list.push_back("c");
  list[0] = "z";
  ASSERT_EQ(r2->value_size(), 2);
  EXPECT_EQ(r2->value(0), "a");
  EXPECT_EQ(r->value_size(), 0);
  EXPECT_EQ(RepeatedString(static_cast<std::vector<std::string>*>(nullptr)), nullptr);
  // A single string is not taken as a list of one.
  EXPECT_EQ(RepeatedString(std::string("a")), nullptr);
  EXPECT_EQ(RepeatedString(*r2)->value_size(), 2);
}

TEST(PlexaOptionalTest, GetCopiesOrSaysAbsent) {
  EXPECT_EQ(Get(static_cast<const v1alpha1::OptionalBool*>(nullptr)), std::nullopt);
  v1alpha1::OptionalBool b;
  auto got = Get(&b);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  v1alpha1::OptionalRepeatedString rs;
  rs.add_value("a");
  auto list = Get(&rs);
  ASSERT_TRUE(list.has_value());
  // Growing the returned vector must leave the wrapper with its one entry, since Get hands out a
  // copy.
  list->push_back("b");
  EXPECT_EQ(rs.value_size(), 1);
  v1alpha1::OptionalFileMode fm;
  fm.set_value(0xffffffffu);
  // Comparing an optional with a plain value is false for nullopt, so this line checks presence
  // and value together.
  EXPECT_EQ(Get(&fm), 0xffffffffu);
  v1alpha1::OptionalInt32 i32;
  i32.set_value(-4);
  EXPECT_EQ(Get(&i32), -4);
  EXPECT_EQ(Get(static_cast<const v1alpha1::OptionalString*>(nullptr)), std::nullopt);
  // A wrapper holding zero travels as an empty sub-message and comes back
  // present.
  v1alpha1::LinuxMemory m;
  // set_allocated_limit takes ownership of the raw pointer, which is why the unique_ptr has to
  // release it.
  m.set_allocated_limit(Int64(int64_t{0}).release());
  // The length 2 is given explicitly because the text contains a zero byte, at which a plain
  // literal would end.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x00", 2));
  v1alpha1::LinuxMemory back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  // has_limit() must be asked first: limit() on an absent field returns a default instance, whose
  // address is not null and would look present.
  EXPECT_EQ(Get(back.has_limit() ? &back.limit() : nullptr), 0);
}

TEST(PlexaOptionalTest, RemovalMarks) {
  // Covers where the dash stands and how many there are: only the first character counts, and only
  // one dash is removed.
  struct Case {
    const char* text;
    const char* name;
    bool marked;
  } cases[] = {
      {"", "", false}, {"-", "", true}, {"--x", "-x", true}, {"x-", "x-", false}, {"-x", "x", true}, {"x", "x", false},
  };
  for (const auto& c : cases) {
    auto [name, marked] = IsMarkedForRemoval(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(marked, c.marked) << c.text;
  }
  EXPECT_EQ(MarkForRemoval(""), "-");
  // Marking is not idempotent: an already marked text gains a second dash, and reading it back
  // once gives "-x".
  EXPECT_EQ(MarkForRemoval("-x"), "--x");
  v1alpha1::KeyValue kv;
  kv.set_key("-FOO");
  v1alpha1::Mount m;
  m.set_destination("/mnt");
  v1alpha1::LinuxDevice d;
  d.set_path("-/dev/x");
  v1alpha1::LinuxNamespace n;
  // One dash is taken off and the other stays in the type, so the result is "-net" and marked.
  n.set_type("--net");
  EXPECT_EQ(IsMarkedForRemoval(kv), std::make_pair(std::string("FOO"), true));
  EXPECT_EQ(IsMarkedForRemoval(m), std::make_pair(std::string("/mnt"), false));
  EXPECT_EQ(IsMarkedForRemoval(d), std::make_pair(std::string("/dev/x"), true));
  EXPECT_EQ(IsMarkedForRemoval(n), std::make_pair(std::string("-net"), true));
}

}  // namespace
}  // namespace hullbay::plexa::api

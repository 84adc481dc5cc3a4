// Every record type, handled generically through its field table: the table is sound, a record
// with every field set survives encoding and decoding, and a zero record writes exactly the
// fields that are not left out when empty.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <utility>

#include "msgpack/reader.h"
#include "msgpack/writer.h"
#include "types/all.h"

namespace ferncask::types {
namespace {

template <class>
struct AsTestTypes;
template <class... T>
struct AsTestTypes<std::tuple<T...>> {
  using type = ::testing::Types<T...>;
};

struct RecordName {
  template <class T>
  static std::string GetName(int) {
    return std::string(T::kTypeName);
  }
};

// Sets every field of a value to something other than zero; `seed` makes values differ.
template <class T>
void Fill(T& v, unsigned& seed) {
  ++seed;
  if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (detail::kIsUnsigned<T>) {
    // Near the top of the type's range, so that every value takes the widest form of its type.
    v = T(std::numeric_limits<T>::max() - seed % 16);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "s" + std::to_string(seed);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v = {uint8_t(seed), 0x00, 0xff};
  } else if constexpr (detail::IsVector<T>::value) {
    v.resize(2);
    for (auto& e : v) Fill(e, seed);
  } else if constexpr (detail::IsMap<T>::value) {
    v.clear();
    for (int i = 0; i < 2; ++i) Fill(v["k" + std::to_string(seed + i)], seed);
  } else {
    ForEachField<T>([&](const auto& f) { Fill(v.*f.member, seed); });
  }
}

template <class R>
constexpr size_t kFieldCount = std::tuple_size_v<decltype(R::Fields())>;

template <class R>
size_t CountWrittenWhenZero() {
  size_t n = 0;
  ForEachField<R>([&](const auto& f) { n += !f.omitEmpty; });
  return n;
}

bool IsDigitKey(std::string_view key) { return key.size() == 1 && key[0] >= '0' && key[0] <= '9'; }

// Counts the members of an aggregate: the largest number of initializers it accepts. A value
// that converts to anything fills each member without brace elision.
struct AnyMember {
  template <class T>
  operator T() const;  // only named in unevaluated operands
};

template <class R, size_t... I>
constexpr bool AcceptsInitializers(std::index_sequence<I...>) {
  return requires { R{(void(I), AnyMember{})...}; };
}

template <class R, size_t N = 0>
constexpr size_t MemberCount() {
  if constexpr (AcceptsInitializers<R>(std::make_index_sequence<N + 1>())) {
    return MemberCount<R, N + 1>();
  } else {
    return N;
  }
}

// Reads the entry count of the map at the front of an encoding.
uint32_t MapSize(const Bytes& encoded) {
  msgpack::Reader r(encoded);
  auto n = r.ReadMapHeader();
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : 0;
}

template <class R>
class RecordTest : public ::testing::Test {};

TYPED_TEST_SUITE(RecordTest, AsTestTypes<AllRecords>::type, RecordName);

TYPED_TEST(RecordTest, FieldTableIsSound) {
  using R = TypeParam;
  // Each member is in the table exactly once: as many entries as members, no member twice.
  EXPECT_EQ(kFieldCount<R>, MemberCount<R>());
  std::set<std::string_view> keys, names;
  int numbered = 0;
  ForEachField<R>([&](const auto& a) {
    EXPECT_TRUE(keys.insert(a.key).second) << "key " << a.key << " twice";
    EXPECT_TRUE(names.insert(a.name).second) << "name " << a.name << " twice";
    numbered += IsDigitKey(a.key);
    ForEachField<R>([&](const auto& b) {
      if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
        if (a.key != b.key) {
          EXPECT_TRUE(a.member != b.member) << a.name << " and " << b.name;
        }
      }
    });
  });
  // Either every key is a digit and every field is left out at zero, or every key is the
  // field's name.
  const bool isNumbered = numbered > 0;
  if (isNumbered) {
    EXPECT_EQ(size_t(numbered), kFieldCount<R>);
  }
  ForEachField<R>([&](const auto& f) {
    if (isNumbered) {
      EXPECT_TRUE(f.omitEmpty) << f.name;
    } else {
      EXPECT_EQ(f.key, f.name);
    }
  });
}

TYPED_TEST(RecordTest, FilledRecordRoundTrips) {
  using R = TypeParam;
  R filled;
  unsigned seed = 0;
  Fill(filled, seed);
  ASSERT_NE(filled, R{});

  Bytes encoded = Encode(filled);
  EXPECT_EQ(MapSize(encoded), kFieldCount<R>);

  const Bytes trailer = {0xc0, 0x01};
  Bytes input = encoded;
  input.insert(input.end(), trailer.begin(), trailer.end());
  R decoded;
  Fill(decoded, seed);  // decoding starts from zero, whatever the record held
  auto rest = Decode(input, decoded);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(decoded, filled);
  EXPECT_EQ(Bytes(rest->begin(), rest->end()), trailer);
  EXPECT_EQ(Encode(decoded), encoded);
}

TYPED_TEST(RecordTest, ZeroRecordWritesOnlyAlwaysWrittenFields) {
  using R = TypeParam;
  Bytes encoded = Encode(R{});
  EXPECT_EQ(MapSize(encoded), CountWrittenWhenZero<R>());
  if (CountWrittenWhenZero<R>() == 0) {
    EXPECT_EQ(encoded, Bytes{0x80});
  }

  R decoded;
  unsigned seed = 0;
  Fill(decoded, seed);
  auto rest = Decode(encoded, decoded);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(decoded, R{});
  EXPECT_TRUE(rest->empty());
}

TYPED_TEST(RecordTest, NilIsRefusedForEveryFieldAndNamed) {
  using R = TypeParam;
  ForEachField<R>([&](const auto& f) {
    Bytes input;
    msgpack::AppendMapHeader(input, 1);
    msgpack::AppendStr(input, f.key);
    msgpack::AppendNil(input);
    R decoded;
    auto rest = Decode(input, decoded);
    ASSERT_FALSE(rest.ok()) << f.name;
    const std::string& text = rest.error().text();
    EXPECT_EQ(text.find("found type \"nil\""), 0u) << text;
    EXPECT_TRUE(text.ends_with(" at " + std::string(f.name))) << text;
    EXPECT_EQ(decoded, R{});
  });
}

TEST(AllRecords, TypeNamesAreDistinct) {
  std::set<std::string_view> seen;
  std::apply([&](auto... r) { (seen.insert(decltype(r)::kTypeName), ...); }, AllRecords{});
  EXPECT_EQ(seen.size(), std::tuple_size_v<AllRecords>);
}

}  // namespace
}  // namespace ferncask::types

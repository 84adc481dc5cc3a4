// The record encoding on concrete records: exact bytes, accepted input forms, and the
// reasons and paths of decoding errors.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "msgpack/reader.h"
#include "msgpack/writer.h"
#include "types/all.h"

namespace ferncask::types {
namespace {

using msgpack::Type;

// Builds MessagePack input by hand, including forms our encoder never writes.
struct In {
  Bytes b;
  In& Map(uint32_t n) { msgpack::AppendMapHeader(b, n); return *this; }
  In& Array(uint32_t n) { msgpack::AppendArrayHeader(b, n); return *this; }
  In& Str(std::string_view s) { msgpack::AppendStr(b, s); return *this; }
  In& Bin(std::initializer_list<uint8_t> v) { msgpack::AppendBin(b, Bytes(v)); return *this; }
  In& Uint(uint64_t v) { msgpack::AppendUint(b, v); return *this; }
  In& Nil() { msgpack::AppendNil(b); return *this; }
  In& Raw(std::initializer_list<uint8_t> v) { b.insert(b.end(), v); return *this; }
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decodes and returns the error text, or "" on success.
template <class R>
std::string DecodeError(const Bytes& input, R& record) {
  auto rest = Decode(input, record);
  return rest.ok() ? "" : rest.error().text();
}

TEST(RecordCodec, PeerPingForms) {
  EXPECT_EQ(Encode(PeerPing{}), Bytes{0x80});
  const Bytes five = {0x82, 0xa1, 0x30, 0xc3, 0xa1, 0x31, 0x05};
  EXPECT_EQ(Encode(PeerPing{.Ok = true, .Latency = 5}), five);
  PeerPing p;
  ASSERT_TRUE(Decode(five, p).ok());
  EXPECT_EQ(p, (PeerPing{.Ok = true, .Latency = 5}));
}

TEST(RecordCodec, PeerToPeerExamples) {
  // This node's version offer: one range from 1 to 1.
  EXPECT_EQ(Encode(NetAsk_NegotiateProtocol{.Versions = {{1, 1}}}),
            (Bytes{0x81, 0xa1, 0x30, 0x91, 0x92, 0x01, 0x01}));
  // The challenge's payload.
  EXPECT_EQ(Encode(Net_Bytes{}), Bytes{0x80});
  // The first parcel of a dialled connection: Id, Hmac and Payload in key order.
  Net_SupParcel first{.Id = Bytes(64, 7), .Hmac = Bytes(32, 8), .Payload = {1, 2}};
  EXPECT_EQ(Encode(first),
            Concat({{0x83, 0xa1, 0x30, 0xc4, 64}, Bytes(64, 7), {0xa1, 0x31, 0xc4, 32},
                    Bytes(32, 8), {0xa1, 0x32, 0xc4, 2, 1, 2}}));
}

TEST(RecordCodec, NamedRecordsWriteZeroFieldsUnlessLeftOutWhenEmpty) {
  // PeerId and Text are always written; the rest only when set.
  EXPECT_EQ(Encode(WebDown_RoomMessage__Data{}),
            Concat({{0x82, 0xa6}, Text("PeerId"), {0xa0, 0xa4}, Text("Text"), {0xa0}}));
  EXPECT_EQ(Encode(WebDown_RoomMessage__Data{.FileSize = 5}),
            Concat({{0x83, 0xa6}, Text("PeerId"), {0xa0, 0xa4}, Text("Text"), {0xa0, 0xa8},
                    Text("FileSize"), {0x05}}));
  // A single value writes its hash even when empty; a list leaves an empty one out.
  EXPECT_EQ(Encode(WebDown_Notepad{}),
            Concat({{0x82, 0xa1}, Text("H"), {0xc4, 0x00, 0xa4}, Text("Data"), {0xa0}}));
  EXPECT_EQ(Encode(WebDown_Peer{}), Bytes{0x80});
  EXPECT_EQ(Encode(WebDown_RoomFile{.RoomId = "ab", .Clear = true}),
            Concat({{0x82, 0xa6}, Text("RoomId"), {0xa2}, Text("ab"), {0xa5}, Text("Clear"),
                    {0xc3}}));
}

TEST(RecordCodec, TextHeaderLength) {
  auto encodedText = [](size_t n) {
    Bytes e = Encode(WebDown_Ping{.Text = std::string(n, 'x')});
    return Bytes(e.begin() + 6, e.begin() + 8);  // after 0x81 and the key "Text"
  };
  EXPECT_EQ(encodedText(31), (Bytes{0xbf, 'x'}));
  EXPECT_EQ(encodedText(32), (Bytes{0xd9, 32}));
}

TEST(RecordCodec, UnknownKeysAreSkipped) {
  // A retired field of a stored record, holding nested values.
  PeerMeta meta;
  auto input = In().Map(3).Str("0").Str("ab").Str("1").Array(2).Uint(1).Map(1).Str("x")
                   .Raw({0xca, 0, 0, 0, 0}).Str("2").Uint(7).b;
  ASSERT_EQ(DecodeError(input, meta), "");
  EXPECT_EQ(meta, (PeerMeta{.Name = "ab", .Created = 7}));

  // A web parcel with its keys in another order and an extra key.
  Web_Parcel parcel;
  input = In().Map(3).Str("Pl").Bin({9}).Str("Ac").Uint(5).Str("Extra").Array(1).Nil().b;
  ASSERT_EQ(DecodeError(input, parcel), "");
  EXPECT_EQ(parcel, (Web_Parcel{.Ac = 5, .Pl = {9}}));
}

TEST(RecordCodec, KeyMayBeBin) {
  PeerPing p;
  ASSERT_EQ(DecodeError(In().Map(1).Bin({'1'}).Uint(5).b, p), "");
  EXPECT_EQ(p.Latency, 5u);
}

TEST(RecordCodec, SameKeyTwiceTakesTheSecond) {
  PeerMeta meta;
  ASSERT_EQ(DecodeError(In().Map(2).Str("0").Str("a").Str("0").Str("b").b, meta), "");
  EXPECT_EQ(meta.Name, "b");

  RoomMessage__Reacts react;
  auto input = In().Map(2).Str("0").Array(2).Bin({1}).Bin({2}).Str("0").Array(1).Bin({3}).b;
  ASSERT_EQ(DecodeError(input, react), "");
  EXPECT_EQ(react.PeerIds, std::vector<Bytes>{{3}});

  WebDown_Room rooms;
  input = In().Map(2).Str("Data").Map(2).Str("a").Map(0).Str("b").Map(0)
              .Str("Data").Map(1).Str("c").Map(0).b;
  ASSERT_EQ(DecodeError(input, rooms), "");
  ASSERT_EQ(rooms.Data.size(), 1u);
  EXPECT_TRUE(rooms.Data.contains("c"));
}

TEST(RecordCodec, UnsignedFieldForms) {
  const auto overflow = msgpack::OverflowError(70000, 16).text() + " at NetPort";
  const auto negative = msgpack::NegativeError(-1).text() + " at NetPort";
  const auto typeFloat = msgpack::TypeError(Type::Float64, Type::Uint).text() + " at NetPort";
  struct Case {
    const char* name;
    Bytes value;
    uint16_t want;
    std::string error;
  } cases[] = {
      {"positive fixint", {0x0a}, 10, ""},
      {"int 8", {0xd0, 0x0a}, 10, ""},
      {"int 16", {0xd1, 0x01, 0x2c}, 300, ""},
      {"uint 64 small", {0xcf, 0, 0, 0, 0, 0, 0, 0, 0x0a}, 10, ""},
      {"largest", {0xcd, 0xff, 0xff}, 65535, ""},
      {"uint 32 too wide", {0xce, 0x00, 0x01, 0x11, 0x70}, 0, overflow},
      {"int 32 too wide", {0xd2, 0x00, 0x01, 0x11, 0x70}, 0, overflow},
      {"int 8 negative", {0xd0, 0xff}, 0, negative},
      {"negative fixint", {0xff}, 0, negative},
      {"float64", {0xcb, 0x40, 0x24, 0, 0, 0, 0, 0, 0}, 0, typeFloat},
  };
  EXPECT_NE(overflow.find("70000"), std::string::npos);
  EXPECT_NE(overflow.find("16"), std::string::npos);
  EXPECT_NE(negative.find("-1"), std::string::npos);
  for (const auto& c : cases) {
    PeerNet net;
    auto input = In().Map(1).Str("0").b;
    input.insert(input.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(DecodeError(input, net), c.error) << c.name;
    EXPECT_EQ(net.NetPort, c.want) << c.name;
  }
}

TEST(RecordCodec, ErrorReasonsAndPaths) {
  const auto typeError = [](Type found, Type wanted, const std::string& path) {
    return msgpack::TypeError(found, wanted).text() + " at " + path;
  };
  // A stored message whose third reaction's first peer id is cut short.
  RoomMessage message;
  message.Reacts.resize(3);
  message.Reacts[2].PeerIds.push_back({1, 2});
  Bytes cut = Encode(message);
  cut.resize(cut.size() - 2);
  EXPECT_EQ(DecodeError(cut, message),
            std::string(msgpack::kErrShortBytes) + " at Reacts/2/PeerIds/0");
  EXPECT_EQ(message, RoomMessage{});  // nothing half-decoded is left

  // A float where a named record wants an integer.
  WebUp_PeerPing ping;
  auto input = In().Map(2).Str("PeerId").Str("ab").Str("Macro").Raw({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}).b;
  EXPECT_EQ(DecodeError(input, ping), typeError(Type::Float64, Type::Uint, "Macro"));
  EXPECT_NE(DecodeError(input, ping).find("float64"), std::string::npos);

  // Inside a nested group, a map entry and a list.
  WebUp_Room room;
  EXPECT_EQ(DecodeError(In().Map(1).Str("Create").Map(1).Str("Name").Uint(5).b, room),
            typeError(Type::Uint, Type::Str, "Create/Name"));
  WebDown_Room rooms;
  input = In().Map(1).Str("Data").Map(1).Str("ab").Map(1).Str("PeerIds").Array(2).Str("x").Uint(1).b;
  EXPECT_EQ(DecodeError(input, rooms), typeError(Type::Uint, Type::Str, "Data/ab/PeerIds/1"));
  WebUp_RoomMessage up;
  EXPECT_EQ(DecodeError(In().Map(1).Str("Create").Map(1).Str("FileData").Str("x").b, up),
            typeError(Type::Str, Type::Bin, "Create/FileData"));

  // Numbered records name the field, not its digit.
  Net_SupParcel outer;
  EXPECT_EQ(DecodeError(In().Map(1).Str("2").Str("x").b, outer),
            typeError(Type::Str, Type::Bin, "Payload"));
  PeerPing p;
  EXPECT_EQ(DecodeError(In().Map(1).Str("0").Nil().b, p),
            typeError(Type::Nil, Type::Bool, "Ok"));

  // A record that is not a map, or no input at all, has no path.
  EXPECT_EQ(DecodeError(In().Array(0).b, p), msgpack::TypeError(Type::Array, Type::Map).text());
  EXPECT_EQ(DecodeError(Bytes{}, p), std::string(msgpack::kErrShortBytes));
  // A known key whose value is missing.
  EXPECT_EQ(DecodeError(In().Map(1).Str("1").b, p),
            std::string(msgpack::kErrShortBytes) + " at Latency");
}

TEST(RecordCodec, TrailingBytesAreReturned) {
  Bytes input = Concat({Encode(PeerPing{.Ok = true}), {0x01, 0x02}});
  PeerPing p;
  auto rest = Decode(input, p);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(Bytes(rest->begin(), rest->end()), (Bytes{0x01, 0x02}));
}

}  // namespace
}  // namespace ferncask::types

#pragma once
// Records: plain structs whose fields are declared once, in a static table returned by
// `Fields()`. That one table drives the MessagePack encoder and decoder below, the names in
// decoding error paths and the cache hash (core/hashany).
//
//   struct PeerPing {
//     static constexpr std::string_view kTypeName = "PeerPing";
//     bool Ok = false;
//     uint32_t Latency = 0;
//     static constexpr auto Fields() {
//       return std::tuple{Num("0", "Ok", &PeerPing::Ok), Num("1", "Latency", &PeerPing::Latency)};
//     }
//   };
//
// Numbered records (stored and peer records) key each field by a digit and leave out every
// field at its zero value. Named records (web records) key fields by name and write every
// field unless it is marked to be left out when empty.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/util/error.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace ferncask::types {

using Bytes = std::vector<uint8_t>;
// The 8-byte cache hash of a value, or empty (core/hashany).
using CacheHash = Bytes;

template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;   // MessagePack key: a digit, or the field's name
  std::string_view name;  // the field's name, used in error paths
  M R::*member;
  bool omitEmpty;
};

// A field of a numbered record: left out when zero.
template <class R, class M>
constexpr Field<R, M> Num(std::string_view key, std::string_view name, M R::*member) {
  return {key, name, member, true};
}
// A field of a named record that is always written.
template <class R, class M>
constexpr Field<R, M> Named(std::string_view name, M R::*member) {
  return {name, name, member, false};
}
// A field of a named record that is left out when zero or empty.
template <class R, class M>
constexpr Field<R, M> NamedOmit(std::string_view name, M R::*member) {
  return {name, name, member, true};
}

template <class T>
concept Record = requires { T::Fields(); T::kTypeName; };

// Every record that can be encoded and sent.
template <class T>
concept MsgpMarshalable = Record<T>;

// Calls f(field) for each field of R, in table order.
template <Record R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, R::Fields());
}

// The path from the record being decoded to the value where decoding failed.
class DecodePath {
 public:
  void Push(std::string_view name) { segments_.push_back({name, {}}); }
  void PushIndex(size_t i) { segments_.push_back({{}, std::to_string(i)}); }
  void PushKey(std::string key) { segments_.push_back({{}, std::move(key)}); }
  void Pop() { segments_.pop_back(); }
  Error Wrap(const Error& reason) const;

 private:
  struct Segment {
    std::string_view name;
    std::string owned;
  };
  std::vector<Segment> segments_;
};

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type { using Element = E; };
template <class T> struct IsMap : std::false_type {};
template <class V> struct IsMap<std::map<std::string, V>> : std::true_type { using Value = V; };

template <class T>
constexpr bool kIsUnsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool> || kIsUnsigned<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    static_assert(Record<T>, "unsupported field type");
    bool zero = true;
    ForEachField<T>([&](const auto& f) { zero = zero && IsZero(v.*f.member); });
    return zero;
  }
}

template <class T>
size_t SizeBound(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (kIsUnsigned<T>) {
    return msgpack::kMaxUintSize;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return msgpack::kMaxHeaderSize + v.size();
  } else if constexpr (IsVector<T>::value) {
    size_t n = msgpack::kMaxHeaderSize;
    for (const auto& e : v) n += SizeBound(e);
    return n;
  } else if constexpr (IsMap<T>::value) {
    size_t n = msgpack::kMaxHeaderSize;
    for (const auto& [k, e] : v) n += msgpack::kMaxHeaderSize + k.size() + SizeBound(e);
    return n;
  } else {
    size_t n = msgpack::kMaxHeaderSize;
    ForEachField<T>([&](const auto& f) {
      n += msgpack::kMaxHeaderSize + f.key.size() + SizeBound(v.*f.member);
    });
    return n;
  }
}

template <class T>
void EncodeValue(const T& v, msgpack::Buffer& out) {
  if constexpr (std::is_same_v<T, bool>) {
    msgpack::AppendBool(out, v);
  } else if constexpr (kIsUnsigned<T>) {
    msgpack::AppendUint(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    msgpack::AppendStr(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    msgpack::AppendBin(out, v);
  } else if constexpr (IsVector<T>::value) {
    msgpack::AppendArrayHeader(out, uint32_t(v.size()));
    for (const auto& e : v) EncodeValue(e, out);
  } else if constexpr (IsMap<T>::value) {
    msgpack::AppendMapHeader(out, uint32_t(v.size()));
    for (const auto& [k, e] : v) {
      msgpack::AppendStr(out, k);
      EncodeValue(e, out);
    }
  } else {
    uint32_t count = 0;
    ForEachField<T>([&](const auto& f) { count += !(f.omitEmpty && IsZero(v.*f.member)); });
    msgpack::AppendMapHeader(out, count);
    ForEachField<T>([&](const auto& f) {
      if (f.omitEmpty && IsZero(v.*f.member)) return;
      msgpack::AppendStr(out, f.key);
      EncodeValue(v.*f.member, out);
    });
  }
}

// Decodes one value into `v`. On failure `path` is left pointing at the failed value.
template <class T>
Status DecodeValue(msgpack::Reader& in, T& v, DecodePath& path) {
  if constexpr (std::is_same_v<T, bool>) {
    auto r = in.ReadBool();
    if (!r) return r.error();
    v = *r;
  } else if constexpr (kIsUnsigned<T>) {
    auto r = in.ReadUint(int(sizeof(T) * 8));
    if (!r) return r.error();
    v = T(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = in.ReadStr();
    if (!r) return r.error();
    v = std::move(*r);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto r = in.ReadBin();
    if (!r) return r.error();
    v = std::move(*r);
  } else if constexpr (IsVector<T>::value) {
    auto n = in.ReadArrayHeader();
    if (!n) return n.error();
    v.clear();
    // Each element takes at least one byte: never reserve more than the input could hold.
    v.reserve(std::min<size_t>(*n, in.Remaining()));
    for (uint32_t i = 0; i < *n; ++i) {
      path.PushIndex(i);
      auto st = DecodeValue(in, v.emplace_back(), path);
      if (!st) return st;
      path.Pop();
    }
  } else if constexpr (IsMap<T>::value) {
    auto n = in.ReadMapHeader();
    if (!n) return n.error();
    v.clear();
    for (uint32_t i = 0; i < *n; ++i) {
      auto key = in.ReadStr();
      if (!key) return key.error();
      path.PushKey(*key);
      typename IsMap<T>::Value value{};
      auto st = DecodeValue(in, value, path);
      if (!st) return st;
      path.Pop();
      v.insert_or_assign(std::move(*key), std::move(value));
    }
  } else {
    auto n = in.ReadMapHeader();
    if (!n) return n.error();
    for (uint32_t i = 0; i < *n; ++i) {
      auto key = in.ReadKey();
      if (!key) return key.error();
      Status st;
      bool known = false;
      ForEachField<T>([&](const auto& f) {
        if (known || f.key != *key) return;
        known = true;
        path.Push(f.name);
        st = DecodeValue(in, v.*f.member, path);
        if (st) path.Pop();
      });
      if (!known) st = in.Skip();
      if (!st) return st;
    }
  }
  return Ok();
}

}  // namespace detail

// Appends the record's encoding to `out`, reserving room for it once.
template <Record R>
void EncodeTo(const R& record, msgpack::Buffer& out) {
  out.reserve(out.size() + detail::SizeBound(record));
  detail::EncodeValue(record, out);
}

template <Record R>
Bytes Encode(const R& record) {
  Bytes out;
  EncodeTo(record, out);
  return out;
}

// Decodes one record from the front of `in` into `record` (reset to zero first) and returns
// the bytes that follow it. On failure the error names the reason and the path of the value,
// e.g. "too few bytes left to read object at Reacts/2/PeerIds/0".
template <Record R>
Result<std::span<const uint8_t>> Decode(std::span<const uint8_t> in, R& record) {
  record = R{};
  msgpack::Reader reader(in);
  DecodePath path;
  auto st = detail::DecodeValue(reader, record, path);
  if (!st) {
    record = R{};
    return path.Wrap(st.error());
  }
  return reader.Rest();
}

// Collects the names of failed checks of an incoming record into one error:
// "<type name> validation failed: name, name".
class Validation {
 public:
  explicit Validation(std::string_view typeName) : typeName_(typeName) {}
  void Check(bool ok, std::string_view name) {
    if (ok) return;
    if (!failed_.empty()) failed_ += ", ";
    failed_ += name;
  }
  Status Result() const {
    if (failed_.empty()) return Ok();
    return Error(std::string(typeName_) + " validation failed: " + failed_);
  }

 private:
  std::string_view typeName_;
  std::string failed_;
};

}  // namespace ferncask::types

// Encode and decode throughput of a typical stored chat message: a 200-byte text, three
// reactions from a few peers, a reply id and a file id.
#include <benchmark/benchmark.h>

#include "core/hashany/hashany.h"
#include "types/stored.h"

namespace {

using namespace ferncask::types;

// Builds one fixed message: three 64-byte peer ids of distinct fill bytes, three reactions naming
// two, one and three peers, a 32-byte file id and a 9-byte reply id.
RoomMessage SampleMessage() {
  const Bytes peerA(64, 0xa1), peerB(64, 0xb2), peerC(64, 0xc3);
  RoomMessage m;
  m.PeerId = peerA;
  m.Text = std::string(200, 'x');
  m.Updated = 1'765'000'000;
  m.Reacts = {{.PeerIds = {peerA, peerB}, .Text = "\xf0\x9f\x91\x8d"},
              {.PeerIds = {peerC}, .Text = "\xe2\x9d\xa4\xef\xb8\x8f"},
              {.PeerIds = {peerB, peerC, peerA}, .Text = "\xf0\x9f\x98\x82"}};
  m.FileId = Bytes(32, 0x5f);
  m.ReplyId = Bytes(9, 0x01);
  return m;
}

void BM_EncodeRoomMessage(benchmark::State& state) {
  const RoomMessage m = SampleMessage();
  Bytes out;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations reuse the storage from the first
    // encoding.
    out.clear();
    EncodeTo(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // After the loop, out holds the last encoding, so its size is the bytes of one message. That
  // size also feeds the encoded_bytes counter.
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
  state.counters["encoded_bytes"] = double(out.size());
}
BENCHMARK(BM_EncodeRoomMessage);

void BM_DecodeRoomMessage(benchmark::State& state) {
  // The message is encoded once before timing, and each iteration decodes the same bytes into the
  // same object.
  const Bytes encoded = Encode(SampleMessage());
  RoomMessage m;
  for (auto _ : state) {
    auto rest = Decode(encoded, m);
    benchmark::DoNotOptimize(rest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(encoded.size()));
}
BENCHMARK(BM_DecodeRoomMessage);

void BM_CacheHashRoomMessage(benchmark::State& state) {
  const RoomMessage m = SampleMessage();
  // Times the hashany hash of the whole message, one item per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(ferncask::core::hashany::Hash(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHashRoomMessage);

}  // namespace

BENCHMARK_MAIN();

// Feeds arbitrary bytes to the decoder of every record type: it must return an error or a
// record, never crash, hang or read out of bounds. A record that decodes must encode again and
// decode to the same value.
#include <cstdlib>
#include <tuple>

#include "types/all.h"

namespace {

template <class R>
void DecodeAs(std::span<const uint8_t> input) {
  R record;
  auto rest = ferncask::types::Decode(input, record);
  if (!rest.ok()) return;
  auto again = ferncask::types::Encode(record);
  R copy;
  if (!ferncask::types::Decode(again, copy).ok() || !(copy == record)) std::abort();
}

template <class... R>
void DecodeAll(std::span<const uint8_t> input, std::tuple<R...>*) {
  (DecodeAs<R>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeAll(std::span(data, size), static_cast<ferncask::types::AllRecords*>(nullptr));
  return 0;
}

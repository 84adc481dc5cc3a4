// Feeds arbitrary bytes, arriving in two pieces, to the scanner that finds where one
// MessagePack object of a peer connection ends: it must give the same answer however the bytes
// arrive, never read past them, and what it delimits must be safe to decode as the outer and
// inner parcels.
#include <cstdlib>

#include "core/conn/stream.h"
#include "types/net_parcel.h"

using ferncask::core::conn::detail::ScanValues;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const size_t split = in.empty() ? 0 : data[0] % (in.size() + 1);

  size_t pos = 0;
  uint64_t pending = 1;
  const int whole = ScanValues(in, pos, pending);
  if (whole == 1 && pos > in.size()) std::abort();

  // The same bytes in two reads, as a socket may deliver them.
  size_t pos2 = 0;
  uint64_t pending2 = 1;
  int pieces = ScanValues(in.first(split), pos2, pending2);
  if (pieces == 0) pieces = ScanValues(in, pos2, pending2);
  if (pieces != whole || (whole == 1 && pos2 != pos)) std::abort();

  if (whole == 1) {
    ferncask::types::Net_SupParcel sup;
    (void)ferncask::types::Decode(in.first(pos), sup);
    ferncask::types::Net_Parcel parcel;
    (void)ferncask::types::Decode(in.first(pos), parcel);
  }
  return 0;
}

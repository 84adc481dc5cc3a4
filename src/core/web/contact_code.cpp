/*
 * Handles contact codes, where a code is the hex text of an encoded Candidate. Generate fills a
 * candidate from the active config's addresses and port, the newest stored public key and the
 * current time. Import parses a code, stores the candidate in the candidates bucket keyed by its
 * public key, and then starts a handshake with it on a detached thread. Decode only parses a code
 * and returns its fields for display. The handler tries Import, then Decode, then Generate, and
 * answers only the calling connection.
 */
#include <system_error>
#include <thread>

#include "core/config/config.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/handshake/handshake.h"
#include "core/log/log.h"
#include "core/util/util.h"
#include "core/web/contacts.h"

namespace ferncask::core::web {
namespace {

constexpr uint16_t kActionContactCode = 4;
// A name hint longer than this many bytes is not generated; the request is then answered with
// nothing set.
constexpr size_t kMaxNameHint = 128;

// Hex decoding comes first, then record decoding; either failure is returned unchanged.
Result<types::Candidate> ParseCode(const std::string& code) {
  auto bytes = util::HexDecode(code);
  if (!bytes) return bytes.error();
  types::Candidate candidate;
  if (auto r = types::Decode(*bytes, candidate); !r) return r.error();
  return candidate;
}

// The newest key pair's public key: the last entry of the key pairs bucket.
Result<Bytes> NewestPublicKey() {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::Ed25519KeyPair pair;
  auto st = store->View([&](kv::Tx& tx) -> Status {
    auto pairs = db::BucketPath(tx, {db::kKeyPairsBucket});
    if (!pairs) return pairs.error();
    // "Newest" rests on the cursor's key order. A nested bucket in the last position counts as not
    // found.
    auto last = (*pairs)->Cursor().Last();
    if (!last || last->bucket) return Error("public key not found");
    if (auto r = types::Decode(last->value, pair); !r) return r.error();
    return Ok();
  });
  if (!st) return st.error();
  // A stored pair with an empty public key is rejected instead of producing a code that Import
  // would refuse.
  if (pair.PublicKey.empty()) return Error("invalid public key");
  return pair.PublicKey;
}

Result<std::string> Generate(const std::string& nameHint) {
  auto publicKey = NewestPublicKey();
  if (!publicKey) return publicKey.error();
  const config::Config active = config::Active().Get();
  // The configured port is narrowed to 16 bits; Created is the current Unix time.
  const types::Candidate candidate{.NetPort = static_cast<uint16_t>(active.NetPort),
                                   .Ipv4Public = active.Ipv4Public,
                                   .Ipv4Private = active.Ipv4Private,
                                   .Ipv6Public = active.Ipv6Public,
                                   .Ipv6Private = active.Ipv6Private,
                                   .Name = nameHint,
                                   .PublicKey = *publicKey,
                                   .Created = datetime::ToUnix(datetime::Now())};
  return util::HexEncode(types::Encode(candidate));
}

// Stores the code's candidate, replacing one stored under the same public key.
Result<types::Candidate> Import(const std::string& code) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::Candidate candidate;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    // Parsing inside the transaction makes a bad code abort it before anything is written.
    // `candidate` is captured by reference so the parsed value can be returned.
    auto parsed = ParseCode(code);
    if (!parsed) return parsed.error();
    candidate = std::move(*parsed);
    if (candidate.PublicKey.empty()) return Error("invalid public key");
    auto candidates = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!candidates) return candidates.error();
    // Keying by public key makes a second import of the same peer replace the first entry.
    return (*candidates)->Put(candidate.PublicKey, types::Encode(candidate));
  });
  if (!st) return st.error();
  return candidate;
}

void StartHandshake(const types::Candidate& candidate) {
  try {
    // The lambda holds its own copy of the candidate, so it outlives the caller. std::thread
    // throws std::system_error when no thread can start; that is logged and not returned.
    std::thread([candidate] { handshake::FromSender(candidate); }).detach();
  } catch (const std::system_error& e) {
    log::Error("handshake sender", {{"err", e.what()}});
  }
}

}  // namespace

Status Fn_WebUp_ContactCode(WebContext&, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_ContactCode up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  types::WebDown_ContactCode down;
  if (!up.Import.empty()) {
    auto candidate = Import(up.Import);
    if (!candidate) {
      down.ImportMsg = "Error parsing ContactCode";
      (void)SendParcelToOne(conn, kActionContactCode, down);
      return candidate.error();
    }
    down.ImportOk = true;
    down.ImportMsg = "Successfully imported ContactCode";
    // The answer is sent before the handshake starts, and starting the handshake does not change
    // the returned status.
    auto sent = SendParcelToOne(conn, kActionContactCode, down);
    StartHandshake(*candidate);
    return sent;
  }
  if (!up.Decode.empty()) {
    auto candidate = ParseCode(up.Decode);
    if (!candidate) return candidate.error();
    // The public key is hex-encoded for the web; the other fields are copied as decoded.
    down.Decoded = {.NetPort = candidate->NetPort,
                    .Ipv4Public = candidate->Ipv4Public,
                    .Ipv4Private = candidate->Ipv4Private,
                    .Ipv6Public = candidate->Ipv6Public,
                    .Ipv6Private = candidate->Ipv6Private,
                    .Name = candidate->Name,
                    .PublicKey = util::HexEncode(candidate->PublicKey),
                    .Created = candidate->Created};
    return SendParcelToOne(conn, kActionContactCode, down);
  }
  // An empty or too long hint falls through and the client receives an empty answer.
  if (!up.Generate.empty() && up.Generate.size() <= kMaxNameHint) {
    auto code = Generate(up.Generate);
    if (!code) return code.error();
    down.Generated = std::move(*code);
  }
  return SendParcelToOne(conn, kActionContactCode, down);
}

}  // namespace ferncask::core::web

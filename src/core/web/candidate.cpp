#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/util/util.h"
#include "core/web/contacts.h"

namespace ferncask::core::web {
namespace {

constexpr uint16_t kActionCandidate = 3;

// Renames the candidate stored under the key; true when it was there and the name was put.
Result<bool> RenameCandidate(const std::string& hexKey, const std::string& name) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  bool renamed = false;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto key = util::HexDecode(hexKey);
    if (!key) return key.error();
    auto candidates = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!candidates) return candidates.error();
    auto value = (*candidates)->Get(*key);
    if (!value) return Ok();
    types::Candidate candidate;
    if (auto r = types::Decode(*value, candidate); !r) return r.error();
    candidate.Name = name;
    // Back under the key it was found at, so a rename never adds a second entry.
    if (auto put = (*candidates)->Put(*key, types::Encode(candidate)); !put) return put;
    renamed = true;
    return Ok();
  });
  if (!st) return st.error();
  return renamed;
}

Status DeleteCandidate(const std::string& hexKey) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  return store->Update([&](kv::Tx& tx) -> Status {
    auto key = util::HexDecode(hexKey);
    if (!key) return key.error();
    auto candidates = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!candidates) return candidates.error();
    return (*candidates)->Delete(*key);
  });
}

Status ListCandidates(const ConnPtr& conn, const types::CacheHash& known) {
  types::WebDown_Candidate down;
  if (kv::Db* store = db::Store(); store != nullptr) {
    // A record that does not decode ends the walk; what was read before it is still answered.
    (void)store->View([&](kv::Tx& tx) -> Status {
      auto candidates = db::BucketPath(tx, {db::kCandidatesBucket});
      if (!candidates) return candidates.error();
      return (*candidates)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> value) -> Status {
        if (!value) return Error("candidate is a bucket");
        types::Candidate candidate;
        if (auto r = types::Decode(*value, candidate); !r) return r.error();
        down.Data[util::HexEncode(candidate.PublicKey)] = {.Name = candidate.Name};
        return Ok();
      });
    });
  }
  down.H = hashany::Hash(down.Data);
  if (!known.empty() && known == down.H) return Ok();
  return SendParcelToOne(conn, kActionCandidate, down);
}

}  // namespace

Status Fn_WebUp_Candidate(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_Candidate up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  // Changes go to every session whatever their outcome; the entry or the deletion is set only
  // when it was stored.
  if (!up.Update.PublicKey.empty()) {
    types::WebDown_Candidate down;
    auto renamed = RenameCandidate(up.Update.PublicKey, up.Update.Name);
    if (renamed && *renamed) down.Data[up.Update.PublicKey] = {.Name = up.Update.Name};
    return SendParcelToAll(web.sessions, kActionCandidate, down);
  }
  if (!up.Delete.empty()) {
    types::WebDown_Candidate down;
    if (DeleteCandidate(up.Delete)) down.Delete = up.Delete;
    return SendParcelToAll(web.sessions, kActionCandidate, down);
  }
  return ListCandidates(conn, up.H);
}

}  // namespace ferncask::core::web

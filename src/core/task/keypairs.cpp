/*
 * Rotates the node's Ed25519 key pairs. One write transaction deletes the pairs whose key time is
 * seven or more days old. A second transaction stores a fresh pair under the index of today's
 * start. The result of the cleanup is discarded, so the new pair is stored even when the cleanup
 * fails, and only a failed generation or store is returned.
 */
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/task/task.h"
#include "types/stored.h"

namespace ferncask::core::task {

Status AsymmetricKeyPairs() { return AsymmetricKeyPairsAt(datetime::Now()); }

Status AsymmetricKeyPairsAt(const datetime::DateTime& now) {
  kv::Db* db = db::Store();
  if (db == nullptr) return Error("database not open");
  const uint64_t nowSeconds = datetime::ToUnix(now);

  // Expired pairs go first; a failure here only leaves them for the next run.
  (void)db->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kKeyPairsBucket});
    if (!bucket) return bucket.error();
    std::vector<Bytes> expired;
    Status walk = (*bucket)->ForEach([&](kv::Bytes key, std::optional<kv::Bytes>) -> Status {
      // A key shorter than 8 bytes counts as made now.
      datetime::DateTime made = key.size() < 8
                                    ? now
                                    : datetime::ToTimezone(datetime::FromUnixMsByte(key), now.zone());
      // The key's leading bytes are read as Unix milliseconds. A pair keyed at a day's start is
      // deleted by any run seven days later at that time or after. A short key counts as made now,
      // and now plus 7 days is never reached, so that pair stays.
      if (nowSeconds >= datetime::ToUnix(made.AddDays(7))) expired.emplace_back(key.begin(), key.end());
      return Ok();
    });
    if (!walk) return walk;
    for (const Bytes& key : expired) {
      if (auto st = (*bucket)->Delete(key); !st) return st;
    }
    return Ok();
  });

  auto keys = crypto::Ed25519Generate();
  if (!keys) return keys.error();
  const types::Ed25519KeyPair pair{.PublicKey = keys->public_key, .PrivateKey = keys->private_key};
  return db->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kKeyPairsBucket});
    if (!bucket) return bucket.error();
    return (*bucket)->Put(datetime::ToIndex(datetime::StartOfDay(now)), types::Encode(pair));
  });
}

}  // namespace ferncask::core::task

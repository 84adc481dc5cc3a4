/*
 * Deletes candidates that are expired or do not decode in one write transaction. Only when that
 * transaction succeeds does it start a detached handshake thread for each candidate that stayed.
 * The survivors are collected during the walk and handed out after the transaction ends, so no
 * handshake starts while the bucket is being changed.
 */
#include "core/task/candidates.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/db/db.h"
#include "core/handshake/handshake.h"
#include "core/log/log.h"
#include "types/stored.h"

namespace ferncask::core::task {
namespace {

constexpr int kCandidateDays = 60;

}  // namespace

void Candidates() { CandidatesAt(datetime::Now()); }

void CandidatesAt(const datetime::DateTime& now) {
  kv::Db* store = db::Store();
  if (store == nullptr) return;

  std::vector<types::Candidate> remaining;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!bucket) return bucket.error();
    // Keys are copied out and deleted only after ForEach has finished, so the bucket is never
    // changed during its own walk.
    std::vector<Bytes> stale;
    Status walk = (*bucket)->ForEach([&](kv::Bytes key, std::optional<kv::Bytes> value) -> Status {
      if (!value) return Ok();  // a nested bucket is no candidate
      types::Candidate candidate;
      bool expired = true;  // undecodable records go too
      if (types::Decode(*value, candidate)) {
        // The creation time is stored in Unix seconds and moved into now's zone so that AddDays
        // counts calendar days there. A candidate created exactly 60 days before now is not Before
        // now, so it stays until a later run.
        const datetime::DateTime created =
            datetime::ToTimezone(datetime::FromUnix(candidate.Created), now.zone());
        expired = created.AddDays(kCandidateDays).Before(now);
      }
      if (expired) {
        stale.emplace_back(key.begin(), key.end());
      } else {
        remaining.push_back(std::move(candidate));
      }
      return Ok();
    });
    if (!walk) return walk;
    for (const Bytes& key : stale) {
      if (auto del = (*bucket)->Delete(key); !del) return del;
    }
    return Ok();
  });
  if (!st) return;

  for (const types::Candidate& candidate : remaining) {
    try {
      std::thread([candidate] { handshake::FromSender(candidate); }).detach();
    } catch (const std::system_error& e) {
      log::Error("handshake sender", {{"err", e.what()}});
    }
  }
}

}  // namespace ferncask::core::task

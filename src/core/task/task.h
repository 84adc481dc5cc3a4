#pragma once
// Background jobs. The scheduler that runs them daily, hourly and weekly comes separately.

#include "core/datetime/datetime.h"
#include "core/util/error.h"

namespace ferncask::core::task {

// Gives the node a new Ed25519 signing key pair, keyed by the start of today, and forgets the
// pairs made seven or more calendar days ago.
Status AsymmetricKeyPairs();
// The same as of `now` (tests).
Status AsymmetricKeyPairsAt(const datetime::DateTime& now);

}  // namespace ferncask::core::task

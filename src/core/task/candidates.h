#pragma once
// The daily candidate job: forgets candidates (imported contact codes) after 60 days and
// retries the handshake with every other one.

#include "core/datetime/datetime.h"

namespace ferncask::core::task {

// Deletes the candidates that do not decode or were created more than 60 calendar days ago,
// then starts one handshake per remaining candidate without waiting for it.
void Candidates();
// The same as of `now` (tests).
void CandidatesAt(const datetime::DateTime& now);

}  // namespace ferncask::core::task

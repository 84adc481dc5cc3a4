#pragma once
// Protocol versions: the ranges this node supports and the choice of the version two nodes
// share.

#include <cstdint>
#include <vector>

#include "core/util/error.h"
#include "types/net_peer.h"

namespace ferncask::core::protocol {

// This node's supported version ranges: version 1 only.
const types::VersionRanges& SupportedVersions();

// Expands ranges into versions, highest first. A range is bounded by its smallest and largest
// entries; ranges with fewer than two entries give nothing; duplicates stay.
std::vector<uint16_t> resolveVersions(types::VersionRanges ranges);

// The highest version in both this node's and their expanded lists, or the error
// "no mutual supported protocol version found. We support [..], they support [..]."
Result<uint16_t> MutualVersion(const types::VersionRanges& theirs);

// The same against a given list of ours (for tests and for other lists of ranges).
Result<uint16_t> MutualVersion(const types::VersionRanges& ours, const types::VersionRanges& theirs);

// The highest version this node supports (1 when its list is empty).
uint16_t HighestVersion();

}  // namespace ferncask::core::protocol

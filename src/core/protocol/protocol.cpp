/*
 * Turns version ranges into lists and picks the highest version that both sides support.
 * resolveVersions expands a set of ranges, highest first. MutualVersion walks this node's expanded
 * list and tests each version against the peer's ranges without expanding them. When nothing
 * matches, it builds an error text with both lists; TheirListText counts the peer's versions first
 * and shows only the count when the list would be long.
 */
#include "core/protocol/protocol.h"

#include <algorithm>
#include <string>

namespace ferncask::core::protocol {
namespace {


// Space-separated in brackets, for example "[3 2 1]"; an empty list gives "[]".
std::string ListText(const std::vector<uint16_t>& versions) {
  std::string out = "[";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

// Their list for the error text, expanded only while it stays short.
std::string TheirListText(const types::VersionRanges& theirs) {
  constexpr uint64_t kMaxListed = 1024;
  uint64_t total = 0;
  for (const auto& range : theirs) {
    if (range.size() < 2) continue;
    auto [lo, hi] = std::minmax_element(range.begin(), range.end());
    // Counts each range from its smallest to its largest entry; duplicates count again. For
    // example, {{1,5},{3,4}} gives 5 + 2 = 7, so the list "[5 4 4 3 3 2 1]" is shown.
    total += uint64_t(*hi - *lo) + 1;
  }
  if (total <= kMaxListed) return ListText(resolveVersions(theirs));
  return "[" + std::to_string(total) + " versions]";
}

}  // namespace

const types::VersionRanges& SupportedVersions() {
  static const types::VersionRanges kSupported = {{1, 1}};
  return kSupported;
}

std::vector<uint16_t> resolveVersions(types::VersionRanges ranges) {
  std::vector<uint16_t> out;
  for (auto& range : ranges) {
    if (range.size() < 2) continue;
    // The ranges are taken by value, so sorting leaves the caller's ranges unchanged. The uint32_t
    // counter lets a range ending at 65535 stop instead of wrapping around.
    std::sort(range.begin(), range.end());
    for (uint32_t v = range.front(); v <= range.back(); ++v) out.push_back(uint16_t(v));
  }
  std::sort(out.begin(), out.end());
  // Highest first, so MutualVersion returns the first match it finds.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<uint16_t> MutualVersion(const types::VersionRanges& ours, const types::VersionRanges& theirs) {
  // Their ranges come from an unauthenticated peer: test membership range by range instead of
  // expanding them, which for many wide ranges would take gigabytes.
  auto theyHave = [&](uint16_t v) {
    for (const auto& range : theirs) {
      if (range.size() < 2) continue;
      auto [lo, hi] = std::minmax_element(range.begin(), range.end());
      if (*lo <= v && v <= *hi) return true;
    }
    return false;
  };
  const std::vector<uint16_t> a = resolveVersions(ours);
  for (uint16_t v : a) {
    if (theyHave(v)) return v;
  }
  return Error("no mutual supported protocol version found. We support " + ListText(a) +
               ", they support " + TheirListText(theirs) + ".");
}

Result<uint16_t> MutualVersion(const types::VersionRanges& theirs) {
  return MutualVersion(SupportedVersions(), theirs);
}

uint16_t HighestVersion() {
  auto versions = resolveVersions(SupportedVersions());
  // An empty supported list yields 1.
  return versions.empty() ? 1 : versions.front();
}

}  // namespace ferncask::core::protocol

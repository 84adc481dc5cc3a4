#pragma once

#include <cstdint>
#include <vector>

namespace ferncask {

using Bytes = std::vector<uint8_t>;

}  // namespace ferncask

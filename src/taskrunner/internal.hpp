// Shared between the runner's source files only.
#pragma once

#include <cstddef>

namespace drovane::taskrunner {

// Bytes read from a pipe at a time: a whole default pipe buffer.
inline constexpr std::size_t kReadBufferSize = std::size_t{64} * 1024;

}  // namespace drovane::taskrunner

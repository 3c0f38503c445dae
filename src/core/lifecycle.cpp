#include "core/lifecycle.hpp"

#include <system_error>

namespace drovane {

Result<std::jthread> StartThread(std::move_only_function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail("cannot start a thread: " + e.code().message());
  }
}

}  // namespace drovane

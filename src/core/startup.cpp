#include "core/startup.hpp"

namespace drovane {
namespace {

sigset_t CaptureMask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// Initialised during static initialisation, before main() and before any thread.
const sigset_t startup_mask = CaptureMask();

}  // namespace

const sigset_t& StartupSignalMask() { return startup_mask; }

}  // namespace drovane

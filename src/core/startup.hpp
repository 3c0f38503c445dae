// Facts about the process as it was started, captured before main() runs and
// never changed afterwards.
#pragma once

#include <signal.h>

namespace drovane {

// The signal mask that the process started with (child processes get it back,
// whatever the service's own threads block).
const sigset_t& StartupSignalMask();

}  // namespace drovane

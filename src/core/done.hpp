// DoneSignal: a one-shot signal, the `Done` of the service, the node and each
// worker. Raised once by its owner; any number of threads may wait for it, and a
// wait after it was raised returns at once. Copies share one signal.
#pragma once

#include <chrono>
#include <memory>

namespace drovane {

class DoneSignal {
 public:
  DoneSignal();
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when raised within the time.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drovane

// Wake-up messages from the listener to the queue workers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/bounded_queue.hpp"

namespace drovane::listener {

struct Message {
  std::string Queue;
  std::string Data;
};

inline constexpr std::size_t kMessageChanCapacity = 1024;

using MessageChan = BoundedQueue<Message>;
using MessageChanPtr = std::shared_ptr<MessageChan>;

}  // namespace drovane::listener

// What the listener hands on. Each queue has a Doorbell (core/doorbell.hpp)
// that a notification on its channel rings; no payload travels with it. A
// channel whose payloads are read (the cancel channel, whose payload names a
// task) gets a Mailbox instead: its notifications as Messages, in order,
// with a message of its own for each (re)connection and for the end.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/doorbell.hpp"

namespace drovane::listener {

// What came on a channel whose payloads are read.
struct Message {
  enum class Kind {
    // Nothing more comes: the listener has ended. A closed mailbox, once
    // drained, hands out this (value-initialised) message.
    kClosed,
    // A notification; Data is its payload, which anyone may have sent.
    kNotified,
    // The listener has (re)connected and listens on the channel again:
    // notifications sent meanwhile may have been lost.
    kConnected,
  };
  Kind kind = Kind::kClosed;
  std::string Queue;  // the channel
  std::string Data;   // kNotified: the payload; empty otherwise
};

// A full mailbox drops the next notification (logged).
inline constexpr std::size_t kMailboxCapacity = 1024;

using Mailbox = BoundedQueue<Message>;
using MailboxPtr = std::shared_ptr<Mailbox>;

// Queue name to its bells: one per time the name was given (a queue listed
// twice in the configuration has two claimers, each with its own bell), all
// rung together.
using BellMap = std::map<std::string, std::vector<DoorbellPtr>>;
// Channel name to its mailbox.
using MailboxMap = std::map<std::string, MailboxPtr>;

// Everything the listener listens for, filled before its thread starts and
// never changed afterwards. A name has a bell or a mailbox, never both.
struct Channels {
  BellMap bells;
  MailboxMap mailboxes;
};

}  // namespace drovane::listener

// The pieces of the node: the machine's host name, its addresses, the choice
// of one of them and its text, the row in the node table, and the heartbeat's
// ticker.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "node/node.hpp"

namespace drovane::node {

// One resolved address: AF_INET (4 bytes used) or AF_INET6 (16 bytes).
struct IpAddress {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
};

// The kernel's node name.
Result<std::string> HostName();

// Every address of the name through the system resolver (IPv4 and IPv6), in
// the resolver's order. A name without any address is an error.
Result<std::vector<IpAddress>> LookupHost(const std::string& name);

// For a host name containing ':' the first address that is not IPv4,
// otherwise the first IPv4 address; the first address when none qualifies.
// addrs must not be empty.
const IpAddress& ChooseAddress(std::string_view hostname, std::span<const IpAddress> addrs);

// Dotted decimal for IPv4; for IPv6 the canonical form (lower-case hex, the
// longest run of zero groups as "::"), never with a zone.
std::string AddressText(const IpAddress& addr);

// The identity of the named host: its name and the text of its chosen address.
Result<Identity> ResolveNodeIdentityOf(const std::string& hostname);
// The identity of this machine.
Result<Identity> resolveNodeIdentity();

// Upserts the node row on a connection from pool and returns its node_id.
Result<std::int64_t> registerNodeInDB(db::Pool& pool, const Scope& dbCtx, const std::string& hostname,
                                      const std::string& ip);

// Registers this process run as an instance of the node and returns its
// instance_id.
Result<std::int64_t> RegisterInstanceInDb(db::Pool& pool, const Scope& dbCtx, std::int64_t nodeID, std::int32_t pid,
                                          std::int32_t leaseSeconds, const std::vector<std::string>& queues);

// A registration error that comes from a schema older than this program (a
// missing table or column) gets a hint that names the migrate command.
Error SchemaHint(Error cause);

// A ticker on a fixed grid: given the time of the next tick and the time now,
// whether a tick is due and when the following one falls. A tick that fell due
// while nobody waited is delivered once; the ticks missed meanwhile are not
// accumulated, and the grid stays where it was.
struct TickStep {
  bool due = false;
  std::chrono::steady_clock::time_point next;
};
TickStep TickAt(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point now,
                std::chrono::nanoseconds period);

}  // namespace drovane::node

/*
 * Works out the host name and address under which this machine registers, and writes the
 * registration rows. The kernel's node name goes through the resolver, one address is picked from
 * the result and turned into text, and the first failing step ends the chain with its error. Each
 * of the two database functions borrows a pool connection for a single query. The node must be
 * registered before the instance, whose row takes the node id.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "db/queries.hpp"
#include "node/internal.hpp"

namespace drovane::node {

Result<std::string> HostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(ErrnoError("uname", errno));
  return std::string(u.nodename);
}

Result<std::vector<IpAddress>> LookupHost(const std::string& name) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type; the order of the
  // addresses is the resolver's either way.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, so it is read before another call can overwrite
    // it.
    if (rc == EAI_SYSTEM) return Fail(ErrnoError("lookup " + name, errno));
    return Fail("lookup " + name + ": " + ::gai_strerror(rc));
  }
  // Frees the resolver's list on every return below; out holds copies, so nothing points into the
  // list afterwards.
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);

  std::vector<IpAddress> out;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      // Copying avoids reading the generic sockaddr through a pointer of another type. The address
      // bytes stay in network order, which inet_ntop expects.
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      a.family = AF_INET;
      std::memcpy(a.bytes.data(), &sin.sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &sin6.sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  // Also reached when the resolver succeeded but each entry was skipped; a successful result is
  // therefore never empty, as ChooseAddress requires.
  if (out.empty()) return Fail("lookup " + name + ": no such host");
  return out;
}

const IpAddress& ChooseAddress(std::string_view hostname, std::span<const IpAddress> addrs) {
  const bool wantV6 = hostname.find(':') != std::string_view::npos;
  for (const auto& a : addrs) {
    // For "web1" wantV6 is false: an IPv4 entry gives true != false and is returned, an IPv6 entry
    // gives false != false and is passed over. The returned reference points into addrs.
    if ((a.family == AF_INET) != wantV6) return a;
  }
  return addrs.front();
}

std::string AddressText(const IpAddress& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(addr.family, addr.bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

Result<Identity> ResolveNodeIdentityOf(const std::string& hostname) {
  auto addrs = LookupHost(hostname);
  if (!addrs) return Fail(addrs.error());
  return Identity{hostname, AddressText(ChooseAddress(hostname, *addrs))};
}

Result<Identity> resolveNodeIdentity() {
  auto host = HostName();
  if (!host) return Fail(host.error());
  return ResolveNodeIdentityOf(*host);
}

Result<std::int64_t> registerNodeInDB(db::Pool& pool, const Scope& dbCtx, const std::string& hostname,
                                      const std::string& ip) {
  auto conn = pool.Acquire(dbCtx);
  if (!conn) return Fail(conn.error());
  db::Queries q(*conn);
  auto row = q.UpsertNode(dbCtx, db::UpsertNodeParams{hostname, ip});
  if (!row) return Fail(row.error());
  return row->NodeID;
}

Result<std::int64_t> RegisterInstanceInDb(db::Pool& pool, const Scope& dbCtx, std::int64_t nodeID, std::int32_t pid,
                                          std::int32_t leaseSeconds, const std::vector<std::string>& queues) {
  auto conn = pool.Acquire(dbCtx);
  if (!conn) return Fail(conn.error());
  db::Queries q(*conn);
  return q.RegisterInstance(dbCtx, db::RegisterInstanceParams{nodeID, pid, leaseSeconds, queues});
}

Error SchemaHint(Error cause) {
  // Read before cause is moved into the wrapper; an error with another code passes through
  // unchanged.
  const std::string code = cause.FindCode();
  // undefined_table, undefined_column, invalid_schema_name
  if (code != "42P01" && code != "42703" && code != "3F000") return cause;
  return Error::Wrap(
      "the database schema is older than this version of drovane; run \"drovane migrate <connection_string>\" "
      "first",
      std::move(cause));
}

}  // namespace drovane::node

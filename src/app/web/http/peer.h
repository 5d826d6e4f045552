// Which local account a TCP connection comes from.
//
// Loopback is shared by every account on the machine, and the service acts
// on its user's files: a connection from another account must not be served.
// The kernel knows the owner of the client's end of a local connection; this
// asks it by the connection's four-tuple, through the socket-diagnostics
// netlink interface, with /proc/net/tcp and tcp6 as a fallback. No network
// library types here: plain socket addresses in, a uid or an error out.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "app/util/error.h"

namespace http {

/// No socket has the connection's four-tuple: the client's end is gone (or
/// lives on another machine).
inline constexpr std::string_view kErrPeerNotFound = "no socket with the connection's addresses";
/// The client's end exists but no process holds it any more (closed, waiting
/// out its last packets): nobody can be named as its owner.
inline constexpr std::string_view kErrPeerClosed = "the client's end of the connection is closed";
/// Prefix of the start-up self-check's failure: "<this>: <reason>".
inline constexpr std::string_view kErrPeerLookup = "cannot tell which account a local connection comes from";

/// Looks up the effective uid owning the client's end of a TCP connection
/// whose client address is `client` and server address is `server` (as the
/// server's accepted socket reports them: its peer and its own name). IPv4,
/// IPv6 and IPv4 mapped into IPv6 (either side, in any mix) are accepted.
/// Asks the socket-diagnostics interface first (about 6 µs) and reads
/// /proc/net/tcp{,6} (milliseconds where sockets are many) only when that
/// fails, or answers "no such socket" without ever having found one (a
/// kernel without TCP diagnostics answers so too). On success stores the
/// uid in *uid. Only a socket that a
/// process still holds counts: returns kErrPeerClosed for one already closed,
/// kErrPeerNotFound when none has the four-tuple, or a text naming why both
/// ways of asking failed.
[[nodiscard]] util::Error PeerUid(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid);

/// PeerUid's two ways of asking, each alone (for tests). The same contract;
/// their other errors name the call that failed.
[[nodiscard]] util::Error PeerUidBySockDiag(const sockaddr_storage& client, const sockaddr_storage& server,
                                            uid_t* uid);
[[nodiscard]] util::Error PeerUidByProcNet(const sockaddr_storage& client, const sockaddr_storage& server,
                                           uid_t* uid);

/// What the account check makes of a connection (JudgePeer).
enum class PeerVerdict {
  kAdmit,    // the service's own account, or exempt: it comes from another machine
  kRefuse,   // another account, or one that cannot be told: it gets the 403
  kPending,  // JudgePeerNow only: telling needs a call that may wait; ask JudgePeer
};

/// Judges the connection on the accepted socket `fd`, whose client is
/// `client`, accepted on a socket listening on `listening` (a listener on
/// one address is the server end of its connections; only a wildcard one
/// costs asking the socket). Every connection from this machine is checked,
/// whatever its addresses:
/// - on a listener bound to a loopback address every connection is checked:
///   only this machine can reach it;
/// - on any other, a connection is from this machine when the kernel's
///   lookup finds its client end, or when its source address is one of the
///   machine's (IsMachineAddress, asked per connection).
/// kAdmit when the lookup names the service's effective uid, or when a
/// working lookup answers "no such socket" (kErrPeerNotFound) on a
/// non-loopback listener and the address is not the machine's. Any other
/// outcome is kRefuse: another uid, a lookup that fails, a client end that
/// no process holds any more (kErrPeerClosed). On refusal logs a WARNING of
/// module "web" the first time each other uid is seen ("connection from uid
/// N refused: the service serves only uid M"), or, when the owner cannot be
/// determined, one saying why (once per reason); a closed client end is
/// refused silently (a port probe that has gone is nobody to warn about).
/// May wait: up to a second for the kernel's answer, milliseconds reading
/// /proc/net where that answer cannot be had.
PeerVerdict JudgePeer(int fd, const sockaddr_storage& client, const sockaddr_storage& listening);

/// JudgePeer without anything that can wait, for the accepting thread: only
/// the socket-diagnostics lookup, sent and read without waiting. Returns
/// kPending when that does not settle it (no answer queued yet, the lookup
/// failed and /proc/net is to be read, or "no such socket" on a listener
/// that is not loopback-bound, where the machine's addresses are to be
/// asked); JudgePeer then decides, warning as it does.
PeerVerdict JudgePeerNow(int fd, const sockaddr_storage& client, const sockaddr_storage& listening);

/// JudgePeer(...) == kAdmit.
bool AdmitPeer(int fd, const sockaddr_storage& client, const sockaddr_storage& listening);

/// Returns true iff `addr` is one of this machine's addresses right now: a
/// loopback address, or one an interface has (asked of the kernel at each
/// call: addresses come and go), or the list cannot be had (then nothing
/// says it is another machine's). An IPv4 address mapped into IPv6 is
/// compared as IPv4; an IPv6 address's scope is not compared.
bool IsMachineAddress(const sockaddr_storage& addr);

/// Forgets which uids and reasons AdmitPeer has reported (tests only: each
/// test sees its own first warnings).
void ForgetReportedRefusalsForTesting();

/// Connects to `listening` (a listening socket's own address; a wildcard
/// stands for loopback) and looks up the owner of that connection. Returns
/// an error starting with kErrPeerLookup unless PeerUid works and names the
/// service's effective uid: at start-up this tells whether AdmitPeer can
/// ever admit anyone.
[[nodiscard]] util::Error CheckPeerLookup(const sockaddr_storage& listening);

}  // namespace http

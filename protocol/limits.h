#pragma once

#include <cstddef>

// Limits that two programs must agree on. Each is used on both sides of the wire, so changing one here
// changes every program that links this library at once.
namespace protocol::limits {

// The host API takes no request body above this (a pairing or proof body is well under 1 KiB). The host
// server refuses larger bodies, the relay's default --max-body-bytes is this, and the host's tunnel
// client refuses a streamed body beyond it.
inline constexpr std::size_t maxRequestBody = 64 * 1024;

// Requests the relay lets one host have in flight at once (its default --max-requests-per-host); 503
// beyond. The host's tunnel client serves this many at the same time.
inline constexpr std::size_t requestsInFlightPerHost = 32;

// Of those, what one client address (an IPv6 address: its /64) may hold, so one client cannot take
// every slot of a host (the relay's default --max-requests-per-client).
inline constexpr std::size_t requestsPerClient = 8;

// The host server's connections from loopback (programs on this machine), a larger share than one LAN
// address gets. Relayed requests don't come through the listener and take none of them.
inline constexpr int loopbackConnections = 48;

// The largest body slice per "chunk" message or data frame. The relay reserves memory for queued slices
// of this size and refuses a data frame that carries more.
inline constexpr std::size_t sliceBytes = 64 * 1024;

// The first answer window the relay grants under the tunnel extension (its default --answer-window).
inline constexpr std::size_t answerWindow = 256 * 1024;

// A request head the relay passes on is at most this (431 beyond); the host server takes heads of the
// same size, so a relayed request the relay accepted is never refused by the host for its size.
inline constexpr std::size_t maxHeaderBytes = 16 * 1024;

} // namespace protocol::limits

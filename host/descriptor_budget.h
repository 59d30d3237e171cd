// The host's file descriptors: at start-up the soft limit is raised to the
// hard one, and the connection limits are lowered when both fronts'
// connections, the workers' mail server sockets and the host's own files
// would not fit in it. Main thread, before anything starts.
#pragma once

#include <cstddef>

namespace larkpost {

// Held by a worker while it sends: its mail server's socket and, while the
// server's name is looked up, the resolver's.
constexpr size_t kDescriptorsPerWorker = 2;
// The host's own: standard streams, listeners, epoll and wake-up descriptors,
// the module and policy files while they load, and room to spare.
constexpr size_t kReservedDescriptors = 32;

// How many connections each of `fronts` fronts may hold when each runs up to
// `workers` requests at once within `limit` descriptors: `connections` when
// they fit, else fewer. False when not even one connection per front fits.
bool FitConnections(size_t limit, size_t workers, size_t fronts, size_t connections,
                    size_t* fitted);

// Raises the soft limit on open descriptors to the hard limit, as far as the
// system allows; returns the soft limit now in force.
size_t RaiseDescriptorLimit();

}  // namespace larkpost

#pragma once

#include <cstddef>

namespace server {

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force.
std::size_t raiseDescriptorLimit();

// How many connections a server may serve at once, with `descriptors` descriptors (the socket, and
// any file a request may hold open) and a thread each: what the descriptor limit, the thread limits
// of the user, the system and the control group, and the address-space limit (a stack of
// `stackSize` bytes each) allow, less the descriptors and threads kept back for the rest of the
// program (pools, the cache, logs). At least 1.
std::size_t deriveConnectionCap(std::size_t descriptors, std::size_t stackSize,
                                std::size_t reservedDescriptors, std::size_t reservedThreads);

}  // namespace server

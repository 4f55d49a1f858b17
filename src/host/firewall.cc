/*
 * Defines the adapter pointer, null until set, and a cleared staleness flag.
 */
#include "host/firewall.h"

namespace vo {
Firewall* firewall = nullptr;
std::atomic<bool> firewall_stale{false};
}  // namespace vo

// Console actions outside the protocol's table, for programs other than the
// server (a benchmark's own action). The server never registers one;
// FindConsoleAction finds them after the table's rows.
#pragma once

#include <string_view>

#include "server/request.h"

namespace vo {

// Call only at start-up, before the listeners start.
void RegisterUnlistedConsoleAction(std::string_view name, ConsoleAction action);

}  // namespace vo

// The fault-injection kit for tests and test drivers: ScopedSwap installs a
// fake into a process-wide pointer for one scope; the Unfaked bases raise
// "not faked" from every operation a fake does not override; Faulty<X> wraps a
// real (or fake) adapter and makes the Nth call of a chosen operation fail.
#pragma once

#include "kit/faulty.h"
#include "kit/returned.h"
#include "kit/swap.h"
#include "kit/unfaked.h"

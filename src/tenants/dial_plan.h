// The dial plan rebuilds of the DID routing actions, the DID import and the
// tenant operations: the rows are made from the stored DID routes and tenants
// by plan/dial_plan.h and written by the SIP proxy adapter (`vo::kamailio`).
//
// Thread-safe: the routes and tenants are read inside the adapter's MySQL
// transaction (the store lock is taken there), after the old dial plan was
// emptied, as the adapter read them itself before. No caller may hold the
// store lock.
#pragma once

namespace vo {

// `kamailio->ApplyDID`: the dial plan of every stored DID route whose tenant
// exists when the setting "did_routes_enabled" is "1", an empty one otherwise,
// then the reload. Raises.
void RebuildDialPlan();

}  // namespace vo

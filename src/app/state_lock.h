// The state folder's lock: one server per state folder.
//
// A second server on the same folder would settle the running server's live
// tenant task rows as a killed server's and sweep its helpers. The server
// takes an exclusive flock on the folder itself before it reads any row and
// holds it for the life of the process; the kernel lets it go however the
// process ends. The descriptor is closed on exec, so a helper that outlives a
// killed server never holds it. The client modes neither take nor check it.
#pragma once

#include <string>

namespace vo {

// Takes the lock on `folder` (made when missing). Empty when it is held now;
// otherwise the reason, "another server runs on the state folder FOLDER" when
// a live process holds it.
std::string LockStateFolder(const std::string& folder);

}  // namespace vo

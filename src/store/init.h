// The shape of the database and the start-up transaction: the schema and seed
// rows of a new database, the initial password file, the per-installation
// administration key, the numbered schema patches 100 to 113 and `Init`, which
// runs all of that and fills the store's caches.
//
// Files (in `DB::state_dir`, /var/lib/vo-didize unless a test moves it; the
// directory must exist):
//   init_password  the generated administrator password and a newline, 0600,
//                  written through `vo::fs` (temporary file + rename) when the
//                  database is created; nothing reads it.
//   admin.key      the administration key: 32 raw random bytes, 0600, created
//                  exclusively through `vo::fs` when the database is created,
//                  or by `Init` when an existing database has none. An existing
//                  key file is kept.
//
// Neither value is written to a log or anywhere else.
//
// Thread-safe: `Init` takes the store lock; it runs once before any listener.
#pragma once

#include <cstdint>
#include <string>

#include "core/util.h"
#include "store/db.h"

namespace vo {

// Start-up: sets db->fname, then one transaction that creates the schema when
// `settings` is missing, applies the patches, loads the user, RADIUS server and
// API key caches and the second host domain, and has the web front adapter
// (`vo::apache`) regenerate its alias file. Raises the first failure, after the
// rollback (an initial password file already written stays).
void Init(const std::string& fname);

// The second host domain as read at start; takes no lock.
const std::string& Fqdn2();

// The administration key file and its reader (start-up and the client modes),
// through `vo::fs`: raises when the file is missing, unreadable, not a regular
// file or not exactly 32 bytes.
std::string AdminKeyPath();
AdminKey ReadAdminKey(const std::string& path);

// ---- inside the start-up transaction ----

bool table_exists(Tx& tx, const std::string& name);
// Schema, seed rows, the initial password file and the administration key.
void initialize_database(Tx& tx);
// Creates the administration key file unless something is at the path already
// (which is left as it is; start-up checks it when it reads the key).
void ensure_admin_key(const std::string& path);
// The stored schema level: 100 when absent or empty, -1 when not a decimal integer.
int64_t version(Tx& tx);
// Runs the patches from the stored level upward, writing the level after each.
void apply_patches(Tx& tx);

// Cache loaders: each reads its rows now and replaces its cache after commit.
void load_users(Tx& tx);
void load_radius_servers(Tx& tx);
void LoadApiKeys(Tx& tx);
// Returns the setting "fqdn2"; `DB::fqdn2` takes it after commit.
std::string LoadFQDN2(Tx& tx);

}  // namespace vo

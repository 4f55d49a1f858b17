// A store of a driver's own, for the operations that read one (a tenant's
// configuration asks it which tenants and task rows hold a name): a fresh
// database in a private temporary directory, with the schema, seed rows and
// patches of a new installation and no tenant, and the second host domain
// the driver has already put into the store's cache (`DB::fqdn2`). Its
// initial password file and administration key go into that directory, and
// nothing else on the host is touched (the start-up transaction's alias file
// is not written). The directory goes when the object does.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "store/db.h"
#include "store/init.h"
#include "store/settings.h"

namespace vo::drivers {

class DriverStore {
 public:
  // Call once the host adapters are installed (the store writes its files
  // through `vo::fs`); raises what the store raised.
  DriverStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vo-driver-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw NewError("driver store: cannot make a temporary directory");
    dir_ = pattern;
    db->state_dir = dir_;
    db->fname = dir_ + "/vo.db";
    db->begin([](Tx& tx) {
      initialize_database(tx);
      apply_patches(tx);
      set_setting(tx, "fqdn2", tx.db().fqdn2);
    });
  }
  ~DriverStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  DriverStore(const DriverStore&) = delete;
  DriverStore& operator=(const DriverStore&) = delete;

 private:
  std::string dir_;
};

}  // namespace vo::drivers

// The start-up transaction and the cache loaders.
#include "store/init.h"
#include "host/apache.h"
#include "store/settings.h"

namespace vo {

void load_users(Tx& tx) {
  using UserMap = std::map<std::string, std::shared_ptr<User>>;
  // The maps are held through shared pointers so that the after-commit callback can own them once
  // this function has returned.
  auto by_id = std::make_shared<UserMap>();
  auto by_username = std::make_shared<UserMap>();
  auto by_displayname = std::make_shared<UserMap>();
  query(tx,
        "select uuid, is_system_owner, is_auto_created, username, coalesce(email, ''), coalesce(displayname, ''), "
        "coalesce(company_name, ''), coalesce(contact_name, ''), coalesce(phone, ''), coalesce(address, ''), "
        "coalesce(notes, ''), password from users",
        {},
        [&](std::string id, bool is_system_owner, bool is_auto_created, std::string username, std::string email,
            std::string displayname, std::string company_name, std::string contact_name, std::string phone,
            std::string address, std::string notes, std::string password) {
          auto u = std::make_shared<User>();
          u->id = id;
          // Only two role values come from this table: 1 for the System Owner, 2 for every other
          // user.
          u->role = is_system_owner ? 1 : 2;
          u->username = username;
          u->passwordhash = password;
          u->displayname = displayname;
          u->company_name = company_name;
          u->contact_name = contact_name;
          u->phone_number = phone;
          u->contact_address = address;
          u->email_address = email;
          u->notes = notes;
          u->is_auto_created = is_auto_created;
          (*by_id)[u->id] = u;
          (*by_username)[u->username] = u;
          (*by_displayname)[u->displayname.empty() ? u->username : u->displayname] = u;
        });
  // The live caches change only after the commit, so a failed start-up leaves them as they were.
  tx.AfterCommit([&d = tx.db(), by_id, by_username, by_displayname] {
    d.users_by_id = std::move(*by_id);
    d.users_by_username = std::move(*by_username);
    d.users_by_displayname = std::move(*by_displayname);
  });
}

void load_radius_servers(Tx& tx) {
  auto servers = std::make_shared<std::vector<RadiusServer>>();
  // Lets the second query attach each VSA to its server without a join.
  std::map<int64_t, size_t> position;  // stored id -> index in the list
  query(tx, "select id, name, address, shared_secret, authentication from radius_servers order by id", {},
        [&](int64_t id, std::string name, std::string address, std::string shared_secret, std::string authentication) {
          position[id] = servers->size();
          servers->push_back(RadiusServer{name, address, shared_secret, authentication, {}});
        });
  query(tx, "select server_id, key, value from radius_vsas", {},
        [&](int64_t server_id, std::string key, std::string value) {
          auto it = position.find(server_id);
          // VSAs whose server id matches no stored server are dropped.
          if (it != position.end()) (*servers)[it->second].vsas[key] = value;
        });
  tx.AfterCommit([&d = tx.db(), servers] { d.radius_servers = std::move(*servers); });
}

void LoadApiKeys(Tx& tx) {
  auto keys = std::make_shared<std::map<std::string, ApiKey>>();
  // The map is keyed by the key text, so a duplicated key keeps the row read last.
  query(tx, "select name, key, role from api_keys", {}, [&](std::string name, std::string key, Role role) {
    (*keys)[key] = ApiKey{name, key, role};
  });
  tx.AfterCommit([&d = tx.db(), keys] { d.api_keys_by_key = std::move(*keys); });
}

std::string LoadFQDN2(Tx& tx) {
  std::string fqdn2 = get_setting(tx, "fqdn2");
  tx.AfterCommit([&d = tx.db(), fqdn2] { d.fqdn2 = fqdn2; });
  return fqdn2;
}

void Init(const std::string& fname) {
  db->fname = fname;
  db->begin([](Tx& tx) {
    // A missing `settings` table means a new database, and `initialize_database` creates the key
    // itself; an existing database only gets a key file when none is there yet.
    if (!table_exists(tx, "settings")) {
      initialize_database(tx);
    } else {
      ensure_admin_key(tx.db().state_dir + "/admin.key");
    }
    // The patches run in both cases, before any cache is loaded, so the loaders see the current
    // schema.
    apply_patches(tx);
    load_users(tx);
    load_radius_servers(tx);
    LoadApiKeys(tx);
    std::string fqdn2 = LoadFQDN2(tx);
    // This raises inside the transaction, so everything rolls back and none of the after-commit
    // cache updates runs.
    if (!apache) throw NewError("no web front adapter");
    apache->GenerateAliasConfig(fqdn2);
  });
}

// Returns a reference to the shared field without taking the store lock; it is set once by the
// start-up commit.
const std::string& Fqdn2() { return db->fqdn2; }

}  // namespace vo

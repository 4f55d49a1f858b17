/*
 * Opens the session of a provider login inside a store transaction. create_oidc_session finds or
 * creates the user, puts the session, appends events and queues log records with AfterCommit, so a
 * rolled-back operation logs nothing. CreateOidcSession wraps it in db->begin. Its Client overload
 * holds the connection's mutex around that call and binds the session id only on success, taking
 * the connection lock before the store's.
 */
#include "auth/oidc_login.h"

#include "auth/auth_settings.h"
#include "auth/oidc_client.h"
#include "auth/permissions.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/events.h"
#include "store/users.h"

namespace vo {

using nlohmann::ordered_json;

ordered_json OidcRecord(ordered_json extra) {
  ordered_json record{{"category", "SECURITY"}, {"event", "login"}, {"method", "oidc"}};
  // Members of `extra` are added after the base three. A repeated key replaces the base value in
  // place.
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

std::optional<Session> create_oidc_session(Tx& tx, Role role, const OidcUserInfo& info,
                                           const std::string& remote_address) {
  std::string user_id;
  const auto& users = tx.db().users_by_username;
  if (auto it = users.find(info.username); it != users.end()) {
    // A matching role links the user. A System Owner with a differently stored role goes on with
    // an empty user_id, while a Reseller gets no session.
    if (it->second->role == role) user_id = it->second->id;
    // A user stored as System Owner cannot log in as a Reseller this way.
    else if (role != kRoleSystemOwner)
      return std::nullopt;
  } else if (role == kRoleReseller) {
    User reseller;
    reseller.role = kRoleReseller;
    reseller.username = TrimSpace(info.username);
    reseller.displayname = TrimSpace(info.display_name);
    reseller.email_address = TrimSpace(info.email);
    reseller.company_name = "N/A";
    reseller.is_auto_created = true;
    // Only the provider can log this account in: nobody ever sees its password.
    user_id = insert_user(tx, reseller, Util::CreateUUID());
    EventData data{{"uuid", user_id}, {"name", reseller.username}};
    create_event(tx, "reseller-created", "admin", remote_address, data);
    // Logged only once the insert has committed.
    tx.AfterCommit(
        [record = ordered_json{{"category", "CONFIGURATION"},
                               {"event", "reseller-created"},
                               {"user", "admin"},
                               {"host", remote_address},
                               {"reseller", {{"uuid", user_id}, {"name", reseller.username}}}}] { log::Info(record); });
  }
  // Expired sessions are pruned before a new one is added.
  prune_sessions(tx, session_now());
  Session s;
  s.id = make_session_id(tx);
  s.user_id = user_id;
  // Created and last accessed share one timestamp.
  s.created = s.accessed = session_now();
  s.role = role;
  s.username = info.username;
  s.displayname = info.display_name;
  put_session(tx, s);
  create_event(tx, "client-authenticated", info.username, remote_address);
  tx.AfterCommit([record = OidcRecord({{"user", info.username}, {"host", remote_address}})] { log::Info(record); });
  return s;
}

std::map<std::string, std::string> GetOidcSettings() {
  std::map<std::string, std::string> rows;
  db->begin([&](Tx& tx) { rows = oidc_settings(tx); });
  return rows;
}

std::optional<Session> CreateOidcSession(Role role, const OidcUserInfo& info, const std::string& remote_address) {
  std::optional<Session> s;
  db->begin([&](Tx& tx) { s = create_oidc_session(tx, role, info, remote_address); });
  return s;
}

std::optional<Session> CreateOidcSession(Client& client, Role role, const OidcUserInfo& info) {
  // Held through the whole store operation, so the binding below matches the committed session.
  std::unique_lock lock(client.mutex);
  std::optional<Session> s = CreateOidcSession(role, info, client.remote_address());
  if (s) client.session_id = s->id;
  return s;
}

}  // namespace vo

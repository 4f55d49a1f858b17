/*
 * Implements the console's reseller and own-profile actions. Each action first asks the access
 * layer for a caller (PermittedUser or Admit). That layer answers a refusal itself, so the action
 * just returns. Account requests are decoded whole by decode_account into an AccountItem.
 * set_account_fields copies it onto a User before CreateUser or ModifyUser, and checked_password
 * supplies the password to store. Lookups by uuid go through stored_reseller, so a user of another
 * role reads as absent. Creation and removal reply first, then record_reseller_change writes the
 * log record, the event row and the push.
 */
#include "console/resellers.h"

#include <map>
#include <string>

#include "console/access.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "server/hub.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/events.h"
#include "store/tenants.h"
#include "store/users.h"

namespace vo {
namespace {

// The members of a request's "item" that set an account, decoded whole
// before anything is checked.
struct AccountItem {
  // decode_account trims every field but password, so spaces around a password are part of it.
  std::string uuid, name, displayname, company_name, contact_name, phone, address, email, notes, password;
};

AccountItem decode_account(const json& message) {
  // member_object and member_text raise on a member of the wrong JSON type, so a malformed request
  // fails here, before any lookup or store change.
  json item = member_object(message, "item");
  AccountItem a;
  a.uuid = TrimSpace(member_text(item, "uuid"));
  a.name = TrimSpace(member_text(item, "name"));
  a.displayname = TrimSpace(member_text(item, "displayname"));
  a.company_name = TrimSpace(member_text(item, "company_name"));
  a.contact_name = TrimSpace(member_text(item, "contact_name"));
  a.phone = TrimSpace(member_text(item, "phone"));
  a.address = TrimSpace(member_text(item, "address"));
  a.email = TrimSpace(member_text(item, "email"));
  a.notes = TrimSpace(member_text(item, "notes"));
  // Kept untrimmed: the strength check and the stored value see the password exactly as sent, and
  // only given() trims, for its blank test.
  a.password = member_text(item, "password");
  return a;
}

// Every field of the item replaces the record's: a missing one becomes empty.
void set_account_fields(User& user, const AccountItem& a) {
  // id and role are not touched here. Create sets role before this call and takes id from
  // CreateUser; update keeps the stored ones.
  user.username = a.name;
  user.displayname = a.displayname;
  user.company_name = a.company_name;
  user.contact_name = a.contact_name;
  user.phone_number = a.phone;
  user.contact_address = a.address;
  user.email_address = a.email;
  user.notes = a.notes;
}

// A password of only spaces counts as not given, e.g. "   " gives false.
bool given(const std::string& password) { return !TrimSpace(password).empty(); }

// The password to store: "" (keep the stored one) when not given; a given one
// must be strong enough.
std::string checked_password(const std::string& password) {
  if (!given(password)) return "";
  // Scored on the untrimmed text, so " abc " is scored with its spaces.
  if (Util::CheckStrength(password) < kMinPasswordStrength) throw NewError("Password is not strong enough");
  return password;
}

// A stored reseller, or none for a missing user and one of another role.
std::optional<User> stored_reseller(const std::string& id) {
  std::optional<User> user = GetUser(id);
  // A missing user is already nullopt, and a found user of another role is turned into one.
  // Callers therefore answer both cases with the same error, whether or not the id exists.
  if (user && user->role != kRoleReseller) return std::nullopt;
  return user;
}

// The shape of a reseller shared by the single and list actions; no password or role is included.
ordered_json reseller_fields(const User& u) {
  return ordered_json{{"uuid", u.id},
                      {"name", u.username},
                      {"displayname", u.displayname},
                      {"company_name", u.company_name},
                      {"contact_name", u.contact_name},
                      {"phone", u.phone_number},
                      {"address", u.contact_address},
                      {"email", u.email_address},
                      {"notes", u.notes}};
}

// The audit record, the event row and the push of a reseller's creation or
// removal; the request has been answered already.
void record_reseller_change(const Request& request, const User& caller, const std::string& event,
                            const User& reseller) {
  log::Info(ordered_json{{"category", "CONFIGURATION"},
                         {"event", event},
                         {"user", caller.username},
                         {"host", request.RemoteAddress()},
                         {"reseller", {{"uuid", reseller.id}, {"name", reseller.username}}}});
  EventData data{{"uuid", reseller.id}, {"name", reseller.username}};
  // The success reply has already been sent, so this failure is only logged; returning here also
  // skips the push.
  if (Error e = AsError([&] { CreateEvent(event, caller.username, request.RemoteAddress(), data); })) {
    log::DebugAlways("Error invoking action \"%s\": %v", request.action(), *e);
    return;
  }
  hub().NotifySystemOwners(event, ordered_json{{"name", reseller.username}, {"uuid", reseller.id}});
}

}  // namespace

void ActionCreateReseller(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermCreateReseller);
  if (!caller) return;
  AccountItem item = decode_account(request.parse_message());
  // Create requires a password, while update treats a blank one as keep-the-stored-one;
  // checked_password then enforces the strength.
  if (!given(item.password)) throw NewError("Password empty");
  std::string password = checked_password(item.password);
  User reseller;
  reseller.role = kRoleReseller;
  set_account_fields(reseller, item);
  // The new id is set on the local record so the audit record and the push carry it.
  reseller.id = CreateUser(reseller, password);
  // Replying before recording means a failure while recording cannot turn a completed creation
  // into an error reply.
  request.ReplyWithSuccess();
  record_reseller_change(request, *caller, "reseller-created", reseller);
}

void ActionRemoveReseller(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermRemoveReseller);
  if (!caller) return;
  // Read from the top of the message, not from "item" as create and update do.
  std::string id = TrimSpace(member_text(request.parse_message(), "uuid"));
  std::optional<User> reseller = stored_reseller(id);
  if (!reseller) throw NewError("No such reseller");
  // The stored record's id is used after the role check, so only a reseller account can be removed
  // here.
  DeleteUser(reseller->id);
  request.ReplyWithSuccess();
  record_reseller_change(request, *caller, "reseller-removed", *reseller);
}

void ActionReseller(Request& request) {
  // Any authenticated session may ask; the check below decides whether it may see this record.
  if (!Admit(request, request.Authenticated())) return;
  std::string id = TrimSpace(member_text(request.parse_message(), "uuid"));
  std::optional<User> reseller = stored_reseller(id);
  if (!reseller) throw NewError("No such reseller");
  User caller = ConnectionUser(*request.client());
  // Another reseller's record is refused exactly like a missing one.
  if (reseller->id != caller.id && !HasPermission(caller.role, PermViewResellers)) throw NewError("No such reseller");
  ordered_json record = reseller_fields(*reseller);
  // Only the single view adds is_auto_created; the list omits it.
  record["is_auto_created"] = reseller->is_auto_created;
  request.ReplyWithData(record);
}

void ActionResellers(Request& request) {
  if (!PermittedUser(request, PermViewResellers)) return;
  std::map<std::string, ordered_json> tenants_of;
  for (const Tenant& c : ListTenants()) {
    // Tenants are grouped by reseller_id in one pass. try_emplace creates the empty array only for
    // a reseller's first tenant, and later tenants append to it.
    ordered_json& list = tenants_of.try_emplace(c.reseller_id, ordered_json::array()).first->second;
    list.push_back(ordered_json{{"uuid", c.id}, {"name", c.name}});
  }
  ordered_json list = ordered_json::array();
  for (const User& u : Users()) {
    if (u.role != kRoleReseller) continue;
    ordered_json record = reseller_fields(u);
    auto owned = tenants_of.find(u.id);
    // A reseller with no tenants gets [] rather than a missing member.
    record["containers"] = owned == tenants_of.end() ? ordered_json::array() : owned->second;
    list.push_back(std::move(record));
  }
  request.ReplyWithData(list);
}

void ActionUpdateReseller(Request& request) {
  if (!PermittedUser(request, PermUpdateReseller)) return;
  AccountItem item = decode_account(request.parse_message());
  std::optional<User> reseller = stored_reseller(item.uuid);
  // Both a missing uuid and one of another role give "Reseller not found".
  if (!reseller) throw NewError("Reseller not found");
  std::string password = checked_password(item.password);
  // Every field is overwritten, so a client must send each field it wants to keep.
  set_account_fields(*reseller, item);
  // password is "" when none was given, and that is what ModifyUser receives.
  ModifyUser(*reseller, password);
  request.ReplyWithSuccess();
}

void ActionProfile(Request& request) {
  std::optional<User> user = PermittedUser(request, PermEditProfile);
  if (!user) return;
  // Answers from the record PermittedUser returned, with only uuid, username and email.
  request.ReplyWithData(ordered_json{{"uuid", user->id}, {"username", user->username}, {"email", user->email_address}});
}

void ActionUpdateProfile(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermEditProfile);
  if (!caller) return;
  json item = member_object(request.parse_message(), "item");
  member_text(item, "uuid");  // decoded for its type only: the profile changed is always the caller's own
  std::string username = TrimSpace(member_text(item, "username"));
  std::string email = TrimSpace(member_text(item, "email"));
  // The strength check runs before the stored user is looked up, so a weak password fails even for
  // a session with no stored account.
  std::string password = checked_password(member_text(item, "password"));
  // A session without a stored user has no profile to change.
  std::optional<User> stored = caller->id.empty() ? std::nullopt : GetUser(caller->id);
  // stored is dereferenced below only after this admission succeeds.
  if (!Admit(request, stored.has_value())) return;
  // Without PermChangeUsername the sent username is ignored, not refused.
  if (HasPermission(caller->role, PermChangeUsername)) {
    if (username.empty()) throw NewError("Name is empty");
    stored->username = username;
  }
  // The email is always replaced, so an empty one clears it.
  stored->email_address = email;
  ModifyUser(*stored, password);
  request.ReplyWithSuccess();
}

void RegisterResellerActions() {
  RegisterConsoleAction("create-reseller", ActionCreateReseller);
  RegisterConsoleAction("reseller", ActionReseller);
  RegisterConsoleAction("resellers", ActionResellers);
  RegisterConsoleAction("update-reseller", ActionUpdateReseller);
  RegisterConsoleAction("remove-reseller", ActionRemoveReseller);
  RegisterConsoleAction("profile", ActionProfile);
  RegisterConsoleAction("update-profile", ActionUpdateProfile);
}

}  // namespace vo

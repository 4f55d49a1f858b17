#include "local/local_lxc.h"

#include <charconv>
#include <cstdlib>

#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/shell.h"
#include "local/lxc_internal.h"

namespace vo {

namespace {

const char kHelper[] = "qorn-lxc";
const char kAlreadyRunning[] = "The container is already running";
const char kAlreadyStopped[] = "The container is already stopped";
const char kNotFound[] = "not found";
const char kPool[] = "default";

// A member's text; empty when it is missing, null or not a text.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool flag_of(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const json& member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The limit arguments shared by create and limit changes.
Args limit_args(double disk, double memory, double cpu) {
  return {"--cpu", Format("%.1f", cpu), "--hd", Format("%.0fGiB", disk), "--mem", Format("%.0fMiB", memory * 1024)};
}

// A zfs property of the pool's dataset in bytes, or nothing.
std::optional<int64_t> zfs_property(const std::string& property) {
  auto [out, err] = shell->Output(std::nullopt, "zfs", {"get", "-H", "-p", "-o", "value", property, kPool});
  if (err) return std::nullopt;
  return parse_decimal(TrimSpace(out));
}

// The end-to-end tests shorten the time limits of commands inside containers
// (so that a command that never ends costs them seconds) through these
// environment variables, durations such as "3s". Only a positive duration
// shorter than the limit is taken: the environment never lengthens a limit.
const char kCommandTimeVariable[] = "VO_TEST_TENANT_COMMAND_TIME";
const char kPackageTimeVariable[] = "VO_TEST_TENANT_PACKAGE_TIME";

std::chrono::milliseconds shortened(const char* variable, std::chrono::milliseconds limit) {
  const char* text = std::getenv(variable);
  if (!text) return limit;
  auto [value, err] = ParseDuration(text);
  auto shorter = std::chrono::duration_cast<std::chrono::milliseconds>(value);
  if (err || shorter <= shorter.zero() || shorter >= limit) return limit;
  return shorter;
}

}  // namespace

void refuse_option_like(const char* what, const std::string& text) {
  if (text.empty() || text[0] == '-') throw NewError("invalid %s %q", what, text);
}

std::string command_line(const std::vector<std::string>& command) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i) line += ' ';
    line += command[i];
  }
  return line;
}

LxdInstance InstanceFromLxd(const json& instance, const json& state) {
  LxdInstance c;
  c.name = text_of(instance, "name");
  c.status = text_of(instance, "status");
  const json& network = member(state, "network");
  if (network.is_object()) {
    for (const auto& [iface, info] : network.items()) {
      LxdInstanceInterface& entry = c.state.network[iface];
      const json& addresses = member(info, "addresses");
      if (!addresses.is_array()) continue;
      for (const auto& a : addresses) {
        entry.addresses.push_back({text_of(a, "family"), text_of(a, "address"), text_of(a, "scope")});
      }
    }
  }
  const json& config = member(instance, "expanded_config");
  c.config.cpu_allowance = text_of(config, "limits.cpu.allowance");
  c.config.memory = text_of(config, "limits.memory");
  c.config.created_for = text_of(config, kCreatedForKey);
  c.config.task_under_way = text_of(config, kTaskUnderWayKey);
  const json& devices = member(instance, "expanded_devices");
  if (devices.is_object()) {
    for (const auto& [device, fields] : devices.items()) {
      const std::string type = text_of(fields, "type");
      if (type == "disk") c.devices[device] = {text_of(fields, "path"), text_of(fields, "size")};
      if (type != "nic" || !c.nic.device.empty()) continue;
      std::string inside = text_of(fields, "name");
      if ((inside.empty() ? device : inside) != "eth0") continue;
      c.nic.device = device;
      for (const auto& [key, value] : fields.items()) {
        if (value.is_string()) c.nic.config[key] = value.get<std::string>();
      }
      c.nic.network = text_of(fields, "network");
      if (c.nic.network.empty()) c.nic.network = text_of(fields, "parent");
      // A NIC that names an LXD network is on a managed one.
      c.nic.managed_network = !text_of(fields, "network").empty();
      c.nic.hwaddr = text_of(config, ("volatile." + device + ".hwaddr").c_str());
      c.given_ip4 = text_of(fields, "ipv4.address");
    }
  }
  return c;
}

std::string LeaseAddress(const json& leases, const std::string& hwaddr) {
  if (!leases.is_array() || hwaddr.empty()) return "";
  for (const auto& lease : leases) {
    std::string address = text_of(lease, "address");
    if (LowerAscii(text_of(lease, "hwaddr")) != LowerAscii(hwaddr)) continue;
    if (address.find('.') != std::string::npos && address.find(':') == std::string::npos) return address;
  }
  return "";
}

std::map<std::string, LxdImage> ImagesFromLxd(const json& images) {
  std::map<std::string, LxdImage> by_alias;
  if (!images.is_array()) return by_alias;
  for (const auto& i : images) {
    LxdImage image;
    image.architecture = text_of(i, "architecture");
    image.auto_update = flag_of(i, "auto_update");
    image.cached = flag_of(i, "cached");
    image.created = text_of(i, "created_at");
    image.description = text_of(member(i, "properties"), "description");
    image.expires = text_of(i, "expires_at");
    image.fingerprint = text_of(i, "fingerprint");
    image.last_used = text_of(i, "last_used_at");
    image.public_ = flag_of(i, "public");
    image.kind = text_of(i, "type");
    const json& size = member(i, "size");
    image.size = size.is_number_integer() ? size.get<int64_t>() : 0;
    image.uploaded = text_of(i, "uploaded_at");
    image.version = text_of(member(i, "properties"), "version");
    const json& aliases = member(i, "aliases");
    if (!aliases.is_array()) continue;
    for (const auto& alias : aliases) {
      std::string name = text_of(alias, "name");
      if (!name.empty()) by_alias[name] = image;
    }
  }
  return by_alias;
}

LocalLXC::LocalLXC(std::shared_ptr<LxdClient> client, std::string reason)
    : client_(std::move(client)), reason_(std::move(reason)) {}

// Every exchange dials the daemon afresh, so a daemon that comes back is
// reached by the next exchange. While the last one could not reach it, a
// short probe goes first: every operation then fails at once and says why,
// and the first one after the daemon is back proves it again.
LxdClient& LocalLXC::client() {
  if (!client_) {
    if (reason_.empty()) throw NewError("no connection to LXD");
    throw NewError("no connection to LXD (%s)", reason_);
  }
  if (!client_->Reached()) {
    if (Error e = AsError([&] { client_->GetServer(kLxdRequestReadLimit); })) {
      throw NewError("no connection to LXD (failed to connect to LXD: %v)", *e);
    }
  }
  return *client_;
}

void LocalLXC::run_helper(const Args& args, const std::string& success_text) {
  ShellResult err = shell->Exec(std::nullopt, kHelper, args);
  if (!err) return;
  if (!success_text.empty() && err->Stderr().find(success_text) != std::string::npos) return;
  throw *err;
}

LxdInstance LocalLXC::Instance(const std::string& name) {
  LxdClient& c = client();
  json instance = c.GetInstance(name);
  json state = c.GetInstanceState(name);
  LxdInstance record = InstanceFromLxd(instance, state);
  read_network(record);
  return record;
}

// Whether the NIC's network is one LXD manages and, without a configured
// address, the container's lease on it. A network LXD cannot tell of (a
// parent it does not know) is an unmanaged one.
void LocalLXC::read_network(LxdInstance& record) {
  LxdInstanceNic& nic = record.nic;
  if (nic.network.empty()) return;
  LxdClient& c = client();
  const std::string path = "/1.0/networks/" + LxdClient::EscapeSegment(nic.network);
  json network;
  if (AsError([&] { network = c.Get(path); })) return;
  nic.managed_network = nic.managed_network || flag_of(network, "managed");
  if (!nic.managed_network || !record.given_ip4.empty()) return;
  json leases;
  if (Error e = AsError([&] { leases = c.Get(path + "/leases"); })) {
    log::Debug("The leases of network %s cannot be read: %v", nic.network, *e);
    return;
  }
  record.given_ip4 = LeaseAddress(leases, nic.hwaddr);
}

std::vector<std::string> LocalLXC::FilterNic(const std::string& name) {
  LxdInstance record = Instance(name);
  std::vector<std::string> keys = record.nic.MissingFiltering();
  if (keys.empty()) return {};
  std::map<std::string, std::string> device = record.nic.config;
  for (const std::string& key : keys) device[key] = "true";
  // PATCH replaces each device it names whole, and a device of the
  // container's own overrides a profile's of the same name.
  json body{{"devices", {{record.nic.device, device}}}};
  LxdClient& c = client();
  LxdResponse reply = c.Query("PATCH", LxdClient::InstancePath(name), &body);
  if (reply.type == "async") c.WaitOperation(reply.operation, 60);
  return keys;
}

std::vector<LxdInstance> LocalLXC::Instances() {
  std::vector<LxdInstance> all;
  for (const auto& name : client().GetInstanceNames()) all.push_back(Instance(name));
  return all;
}

void LocalLXC::Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) {
  refuse_option_like("image name", image);
  refuse_option_like("container name", name);
  Args args = {"init", image, name};
  for (auto& a : limit_args(disk, memory, cpu)) args.push_back(std::move(a));
  run_helper(args);
}

void LocalLXC::SetResourceLimit(const std::string& name, double disk, double memory, double cpu) {
  refuse_option_like("container name", name);
  Args args = {"res", "cfg", name};
  for (auto& a : limit_args(disk, memory, cpu)) args.push_back(std::move(a));
  run_helper(args);
}

void LocalLXC::Start(const std::string& name) {
  refuse_option_like("container name", name);
  run_helper({"start", name}, kAlreadyRunning);
}

void LocalLXC::Stop(const std::string& name) {
  refuse_option_like("container name", name);
  run_helper({"stop", name}, kAlreadyStopped);
}

void LocalLXC::Remove(const std::string& name) {
  refuse_option_like("container name", name);
  run_helper({"delete", name}, kNotFound);
}

void LocalLXC::SetUserKey(const std::string& name, const std::string& key, const std::string& value) {
  if (!key.starts_with("user.") || key.size() == 5) throw NewError("Not a user configuration key: %s", key);
  // PATCH merges the keys given into the container's own configuration; LXD
  // drops a key whose value is empty.
  json body{{"config", {{key, value}}}};
  LxdClient& c = client();
  LxdResponse reply = c.Query("PATCH", LxdClient::InstancePath(name), &body);
  if (reply.type == "async") c.WaitOperation(reply.operation, 60);
}

std::string LocalLXC::IP4Address(const std::string& name) { return Instance(name).IP4Address(); }

bool LocalLXC::IsRunning(const std::string& name) { return Instance(name).status == "Running"; }

// Read on a request's own thread (the image lists, a creation's check): the
// short limit.
std::map<std::string, LxdImage> LocalLXC::Images() { return ImagesFromLxd(client().GetImages(kLxdRequestReadLimit)); }

bool LocalLXC::ValidImage(const std::string& image) {
  if (!image.empty() && image[0] == '-') return false;
  return Images().count(image) > 0;
}

int64_t LocalLXC::PhysicalDiskspace() {
  int64_t bytes = 0;
  Try([&] {
    // Read on a request's own thread too (resources, settings), under the store lock.
    json pool = client().GetStoragePool(kPool, kLxdRequestReadLimit);
    if (text_of(pool, "driver") == "zfs") {
      std::optional<int64_t> available = zfs_property("available");
      if (!available) return;
      std::optional<int64_t> used = zfs_property("used");
      bytes = used ? *available + *used : *available;
      return;
    }
    std::string size = text_of(member(pool, "config"), "size");
    if (size.empty()) return;
    bytes = static_cast<int64_t>(Util::ParseSize(size)) * 1073741824;
  }).Catch([&](const WrappedError& e) {
    log::Debug("PhysicalDiskspace: %v", e);
    bytes = 0;
  });
  return bytes;
}

Error InitLXC() {
  auto client = std::make_shared<LxdClient>(LxdClient::DefaultSocketPath());
  // A daemon away now is its WARN record; the adapter reaches it again
  // once it is back.
  Error err = AsError([&] { client->GetServer(kLxdRequestReadLimit); });
  if (err) err = NewError("failed to connect to LXD: %v", *err);
  // Called once at start; the adapter lives as long as the process.
  static std::unique_ptr<LocalLXC> adapter;
  adapter = std::make_unique<LocalLXC>(std::move(client));
  adapter->set_command_times(shortened(kCommandTimeVariable, adapter->command_time()),
                             shortened(kPackageTimeVariable, adapter->package_time()));
  lxc = adapter.get();
  return err;
}

}  // namespace vo

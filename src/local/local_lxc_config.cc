// LocalLXC: the container's part of a tenant's first configuration (its
// outbound SIP proxy file, its provisioning host) and of renaming a tenant's
// container.
#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/system.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"
#include "local/tenant_output.h"

namespace vo {

namespace {

const char kProxyFile[] = "/etc/asterisk/drevane/sip__35-1-proxycfg.conf";
const char kApiGet[] = "/usr/share/drevane/scripts/api_get";
const char kApplyConfig[] = "/usr/share/drevane/scripts/apply_config";

// An ERE matching the text literally.
std::string regex_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') out += '\\';
    out += c;
  }
  return out;
}

// A sed replacement inserting the text literally.
std::string replacement_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '&' || c == '/') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string LocalLXC::wait_for_address(const std::string& name) {
  // LXD tells of no address as it comes (its DHCP lease), so the state is
  // read again at short intervals: the creation goes on soon after it has one.
  constexpr std::chrono::steady_clock::duration kPoll = std::chrono::milliseconds(50);
  auto deadline = std::chrono::steady_clock::now() + address_wait_;
  for (;;) {
    std::string address = IP4Address(name);
    if (!address.empty()) return address;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw NewError("container '%s' has no IPv4 address %d seconds after its start", name,
                     std::chrono::duration_cast<std::chrono::seconds>(address_wait_).count());
    }
    std::this_thread::sleep_for(std::min(kPoll, deadline - now));
  }
}

std::string LocalLXC::Configure(const std::string& name, const std::string& domain) {
  Start(name);
  PBXProxyCfg(name, domain);
  return wait_for_address(name);
}

void LocalLXC::PBXProxyCfg(const std::string& name, const std::string& domain) {
  std::vector<std::string> addresses;
  if (Error err = AsError([&] { addresses = host_system->GetIPAddresses(bridge_); })) {
    throw NewError("PBXProxyCfg: failed to get lxdbr0 IP address: %v", *err);
  }
  std::string text = Format("[general](+)\noutboundproxy=%s,force\nfromdomain=%s.%s\n[proxy-cfg](!)\n",
                            ToText(addresses), name, domain);
  if (Error pushed = AsError([&] { client().PushFile(name, kProxyFile, text, 0, 0, 0644); })) {
    throw NewError("PushFile: failed to push file to container: %v", *pushed);
  }
}

void LocalLXC::UpdateProvisionHost(const std::string& name, const std::string& domain) {
  const std::string host = name + "." + domain;
  auto returned_error = [&](const std::vector<std::string>& command, const std::string& answer) {
    log::DebugAlways("Warning: running '%s' in container '%s' returned error: %v", command_line(command), name,
                     log::Bounded(answer));
  };
  // Runs one look-up; its JSON answer and the trimmed text, or nothing after a
  // warning.
  auto look_up = [&](const std::vector<std::string>& command) -> std::optional<std::pair<json, std::string>> {
    ExecResult r = ExecCommand(name, command);
    if (r.error) {
      log::DebugAlways("Warning: error executing '%s' in container '%s': %v", command_line(command), name,
                       log::Bounded(r.error->message()));
      return std::nullopt;
    }
    std::string answer = TrimSpace(r.output);
    std::optional<json> value = ProvisionLookUpAnswer(answer);
    if (!value) {
      returned_error(command, answer);
      return std::nullopt;
    }
    return std::make_pair(std::move(*value), std::move(answer));
  };
  // The answer's id, or nothing: an id of the wrong shape counts as missing,
  // with the warning of an answer that is not JSON.
  auto id_of = [&](const std::vector<std::string>& command, const std::pair<json, std::string>& answer,
                   const char* key) {
    ProvisionId id = ProvisionLookUpId(answer.first, key);
    if (id.wrong_shape) returned_error(command, answer.second);
    return id.text;
  };

  // A step whose result is not looked at still ends the provisioning when it
  // ran past its time, with the warning of a failed look-up: the steps after
  // it would likely wait as long.
  auto step = [&](const std::vector<std::string>& command) {
    ExecResult r = ExecCommand(name, command);
    if (!r.timed_out) return true;
    log::DebugAlways("Warning: error executing '%s' in container '%s': %v", command_line(command), name,
                     log::Bounded(r.error->message()));
    return false;
  };

  const std::vector<std::string> find_host = {kApiGet, "find_endpoint_host", "-s", "default=1", "-s", "label=Default"};
  auto hosts = look_up(find_host);
  if (!hosts) return;
  if (auto id = id_of(find_host, *hosts, "host_id")) {
    if (!step({kApiGet, "modify_endpoint_host", *id, "-s", "hostname=" + host})) return;
  }
  const std::vector<std::string> find_profile = {kApiGet, "find_device_profile",  "-s", "default=1",
                                                 "-s",    "technology=cloudphone"};
  auto profiles = look_up(find_profile);
  if (!profiles) return;
  if (auto id = id_of(find_profile, *profiles, "profile_id")) {
    if (!step({kApiGet, "modify_device_profile", *id, "-s", "external_hostname=" + host})) return;
  }
  step({kApplyConfig});
}

void LocalLXC::rename_instance(const std::string& old_name, const std::string& new_name) {
  LxdClient& c = client();
  if (Error e = AsError([&] { c.GetInstance(old_name); })) throw NewError("source container not found: %v", *e);
  if (!AsError([&] { c.GetInstance(new_name); })) throw NewError("target name '%s' already exists", new_name);
  json body = {{"name", new_name}};
  LxdResponse started;
  if (Error e = AsError([&] { started = c.Query("POST", LxdClient::InstancePath(old_name), &body); })) {
    throw NewError("failed to rename container: %v", *e);
  }
  if (started.type != "async") return;
  if (Error e = AsError([&] { c.WaitOperation(started.operation, -1); })) {
    throw NewError("error while renaming container: %v", *e);
  }
}

void LocalLXC::Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) {
  refuse_option_like("container name", old_name);
  refuse_option_like("container name", new_name);
  Stop(old_name);
  rename_instance(old_name, new_name);
  Start(new_name);
  NameInside(new_name, old_name, domain);
}

void LocalLXC::NameInside(const std::string& name, const std::string& former_name, const std::string& domain) {
  refuse_option_like("container name", name);
  if (Error e = AsError([&] { client().PushFile(name, "/etc/hostname", name, 0, 0, 0644); })) {
    throw NewError("Rename: failed to set hostname: %v", *e);
  }
  // Whole host names only: the former name after the line start or white
  // space and before white space, a dot or the line end ("host" leaves
  // "localhost" alone). The loop catches neighbours that share a blank. A
  // hosts file that names the container already is left as it is.
  if (former_name != name) {
    std::string script =
        "s/(^|[[:space:]])" + regex_literal(former_name) + "([[:space:].]|$)/\\1" + replacement_literal(name) + "\\2/";
    ExecResult hosts = ExecCommand(name, {"sed", "-i", "-E", "-e", ":a", "-e", script, "-e", "ta", "/etc/hosts"});
    if (hosts.error && hosts.code != 0) throw NewError("Rename: failed to update /etc/hosts: %v", *hosts.error);
  }
  UpdateProvisionHost(name, domain);
  PBXProxyCfg(name, domain);
}

}  // namespace vo

// LocalLXC: commands inside a container, the tenant facts they read, the
// system name and the tenant's API key file.
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"

namespace vo {

namespace {

const char kKeyFile[] = "/etc/qorn/qz.conf";
const char kUsageService[] = "http://127.0.0.1:8089/license-status";

// The operation's exit code: its metadata's "return" when that is a number
// (a fraction dropped), else -1.
int exit_code_of(const LxdOperation& op) {
  if (!op.metadata.is_object()) return -1;
  auto it = op.metadata.find("return");
  if (it == op.metadata.end() || !it->is_number()) return -1;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      return v > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                         : static_cast<int>(v);
    }
    int64_t v = it->get<int64_t>();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
  }
  double v = std::trunc(it->get<double>());
  if (!(v < 2147483647.0)) return std::numeric_limits<int>::max();
  if (!(v > -2147483648.0)) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The usage service's reply: {"licenses": [{"used_seconds": N}, ...]}. The
// total of used seconds, or nothing when the reply has another form.
std::optional<int64_t> used_seconds(const std::string& reply) {
  json doc = json::parse(reply, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return 0;
  if (!doc.is_object()) return std::nullopt;
  auto licenses = doc.find("licenses");
  if (licenses == doc.end() || licenses->is_null()) return 0;
  if (!licenses->is_array()) return std::nullopt;
  int64_t total = 0;
  for (const auto& license : *licenses) {
    if (license.is_null()) continue;
    if (!license.is_object()) return std::nullopt;
    auto seconds = license.find("used_seconds");
    if (seconds == license.end() || seconds->is_null()) continue;
    if (!seconds->is_number_integer()) return std::nullopt;
    if (seconds->is_number_unsigned() &&
        seconds->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    if (__builtin_add_overflow(total, seconds->get<int64_t>(), &total)) return std::nullopt;
  }
  return total;
}

}  // namespace

ExecResult LocalLXC::ExecCommand(const std::string& name, const std::vector<std::string>& command) {
  const std::string line = command_line(command);
  const std::string prefix = Format("Error while executing command '%s' in container '%s' - ", line, name);
  auto audit = [&](const std::string& detail) {
    log::Error(ordered_json{{"category", "LXC"},
                            {"event", "exec_command"},
                            {"error", prefix + detail},
                            {"container", name},
                            {"command", line}});
  };

  LxdExecOutcome outcome;
  if (Error offline = AsError([&] { client(); })) {
    outcome.failed = LxdExecOutcome::Stage::kRequest;
    outcome.error = offline->message();
  } else {
    outcome = RunExec(*client_, name, command, exec_limits_);
  }
  switch (outcome.failed) {
    case LxdExecOutcome::Stage::kRequest:
      audit("Error executing command: " + outcome.error + "\n");
      return {-1, "", NewError("%s", outcome.error)};
    case LxdExecOutcome::Stage::kWait:
      audit("Error waiting for operation: " + outcome.error + "\n");
      return {-1, "", NewError("%s", outcome.error)};
    case LxdExecOutcome::Stage::kNone:
      break;
  }
  if (outcome.operation.status_code != 200) {
    std::string text = Format("Operation failed with status code %d\n", outcome.operation.status_code);
    audit(text);
    return {-1, "", NewError("%s", text)};
  }
  int code = exit_code_of(outcome.operation);
  if (outcome.err.empty()) {
    if (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
    return {code, std::move(outcome.out), std::nullopt};
  }
  // The tenant's own output: bounded and escaped.
  audit(log::Bounded(outcome.err));
  return {code, "", NewError("%s", outcome.err)};
}

std::string LocalLXC::output_of(const std::string& name, const std::vector<std::string>& command) {
  ExecResult r = ExecCommand(name, command);
  return r.error ? std::string() : std::move(r.output);
}

std::string LocalLXC::SystemName(const std::string& name) { return output_of(name, {"trelk", "system-name"}); }

std::string LocalLXC::SerialNumber(const std::string& name) {
  return output_of(name, {"cat", "/etc/qorn/serial"});
}

std::string LocalLXC::VersionNumber(const std::string& name) {
  return output_of(name, {"cat", "/etc/qorn/qorn-version"});
}

int64_t LocalLXC::Extensions(const std::string& name) {
  ExecResult r = ExecCommand(name, {"mysql", "drevane", "-BNe", "select count(1) from drev_extensions"});
  if (r.error) return 0;
  return parse_decimal(r.output).value_or(0);
}

int64_t LocalLXC::GetMetric(const std::string& name, const std::string& metric) {
  ExecResult r = ExecCommand(name, {"trelk", "metric", metric});
  if (r.error) return 0;
  return parse_decimal(r.output).value_or(0);
}

int64_t LocalLXC::GetVADurationMinutes(const std::string& name) {
  ExecResult r = ExecCommand(name, {"curl", "-s", "-X", "POST", kUsageService});
  if (r.error || r.output.empty()) return 0;
  return used_seconds(r.output).value_or(0) / 60;
}

bool LocalLXC::TenantHasLocalAuth(const std::string& name) {
  ExecResult r = ExecCommand(name, {"cat", "/etc/qorn/auth.conf"});
  if (r.error) return true;
  size_t start = 0;
  while (start <= r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    if (TrimSpace(r.output.substr(start, end - start)) == "local") return true;
    start = end + 1;
  }
  return false;
}

void LocalLXC::SetSystemName(const std::string& name, const std::string& system_name) {
  if (!system_name.empty() && system_name[0] == '-') throw NewError("invalid system name %q", system_name);
  Start(name);
  ExecResult r = ExecCommand(name, {"trelk", "set-system-name", system_name});
  if (!r.error) return;
  std::string text = r.error->message();
  for (size_t at = text.find("System"); at != std::string::npos; at = text.find("System", at + 8)) {
    text.replace(at, 6, "Customer");
  }
  throw NewError("%s", text);
}

void LocalLXC::PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) {
  auto [text, err] = EncryptedApiKeyString(key_name, key);
  if (err) throw *err;
  // Written through LXD's file API rather than a shell, so the key never
  // appears in a command line; a new file is root's alone (0600), an existing
  // one keeps its owner and mode.
  client().PushFile(name, kKeyFile, text, 0, 0, 0600);
}

}  // namespace vo

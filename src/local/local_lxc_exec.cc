// LocalLXC: commands inside a container, the local authentication test, the
// system name and the tenant's API key file (the facts: local_lxc_facts.cc).
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"
#include "local/tenant_output.h"

namespace vo {

namespace {

const char kKeyFile[] = "/etc/qorn/qz.conf";

}  // namespace

// Reads the exit code from the operation's "return" metadata, or -1 when it is missing or not a
// number; values outside int are clamped, e.g. an unsigned 5000000000 gives INT_MAX and a double
// -2.7 truncates to -2.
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
  // The negated comparisons send NaN to INT_MAX too, as no comparison with NaN holds.
  if (!(v < 2147483647.0)) return std::numeric_limits<int>::max();
  if (!(v > -2147483648.0)) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Logs one structured error record per failed exec; `detail` ends with its own line break and
// follows the fixed prefix in the "error" text.
void audit_exec_failure(const std::string& name, const std::string& line, const std::string& detail) {
  log::Error(
      ordered_json{{"category", "LXC"},
                   {"event", "exec_command"},
                   {"error", Format("Error while executing command '%s' in container '%s' - ", line, name) + detail},
                   {"container", name},
                   {"command", line}});
}

ExecResult LocalLXC::ExecCommand(const std::string& name, const std::vector<std::string>& command) {
  return exec(name, command, command_time_);
}

// Copies the limits and replaces only the run time, so calls with different limits never write the
// shared `exec_limits_` field.
LxdExecOutcome LocalLXC::run_exec(const std::string& name, const std::vector<std::string>& command,
                                  std::chrono::milliseconds limit) {
  LxdExecLimits limits = exec_limits_;
  limits.run_time = limit;
  return RunExec(client(), name, command, limits);
}

ExecResult LocalLXC::exec(const std::string& name, const std::vector<std::string>& command,
                          std::chrono::milliseconds limit) {
  const std::string line = command_line(command);
  auto audit = [&](const std::string& detail) { audit_exec_failure(name, line, detail); };

  LxdExecOutcome outcome;
  // client() raises without a connection; turning that into a request-stage failure makes
  // ExecCommand return an error instead of raising.
  if (Error offline = AsError([&] { client(); })) {
    outcome.failed = LxdExecOutcome::Stage::kRequest;
    outcome.error = offline->message();
  } else {
    outcome = run_exec(name, command, limit);
  }
  switch (outcome.failed) {
    case LxdExecOutcome::Stage::kTimeout:
      audit(outcome.error + "\n");
      // The fourth field marks the timeout, which exec_each and the upgrade steps read to stop
      // further commands.
      return {-1, "", NewError("%s", outcome.error), true};
    case LxdExecOutcome::Stage::kRequest:
      audit("Error executing command: " + outcome.error + "\n");
      return {-1, "", NewError("%s", outcome.error)};
    case LxdExecOutcome::Stage::kWait:
      audit("Error waiting for operation: " + outcome.error + "\n");
      return {-1, "", NewError("%s", outcome.error)};
    case LxdExecOutcome::Stage::kNone: break;
  }
  // A non-200 operation status yields code -1 and no output, whatever the command printed.
  if (outcome.operation.status_code != 200) {
    std::string text = Format("Operation failed with status code %d\n", outcome.operation.status_code);
    audit(text);
    return {-1, "", NewError("%s", text)};
  }
  int code = exit_code_of(outcome.operation);
  // With no standard error the result has no error even for a non-zero code; one trailing line end
  // is stripped, so "abc\n\n" becomes "abc\n".
  if (outcome.err.empty()) {
    if (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
    return {code, std::move(outcome.out), std::nullopt};
  }
  // The tenant's own output: bounded and escaped, but for its final line end,
  // which is a line break like that of every other detail.
  std::string_view err = outcome.err;
  // `err` is non-empty here, so back() is valid.
  if (err.back() == '\n') err.remove_suffix(1);
  audit(log::Bounded(err) + "\n");
  // Any standard error makes an error even with exit code 0, and standard output is dropped;
  // callers that tolerate warnings also check the code.
  return {code, "", NewError("%s", outcome.err)};
}

bool LocalLXC::TenantHasLocalAuth(const std::string& name) {
  ExecResult r = ExecCommand(name, {"cat", "/etc/qorn/auth.conf"});
  // A file that cannot be read counts as local authentication.
  return r.error || TenantNamesLocalAuth(r.output);
}

void LocalLXC::SetSystemName(const std::string& name, const std::string& system_name) {
  // A leading '-' is refused so trelk cannot take the name as an option.
  if (!system_name.empty() && system_name[0] == '-') throw NewError("invalid system name %q", system_name);
  Start(name);
  ExecResult r = ExecCommand(name, {"trelk", "set-system-name", system_name});
  if (!r.error) return;
  std::string text = r.error->message();
  // Each "System" becomes "Customer"; the search resumes 8 characters on, just past the inserted
  // word, so "System name System" becomes "Customer name Customer".
  for (size_t at = text.find("System"); at != std::string::npos; at = text.find("System", at + 8)) {
    text.replace(at, 6, "Customer");
  }
  throw NewError("%s", text);
}

void LocalLXC::PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) {
  std::string text = EncryptedApiKeyString(key_name, key);
  // Written through LXD's file API rather than a shell, so the key never
  // appears in a command line; a new file is root's alone (0600), an existing
  // one keeps its owner and mode.
  client().PushFile(name, kKeyFile, text, 0, 0, 0600);
}

}  // namespace vo

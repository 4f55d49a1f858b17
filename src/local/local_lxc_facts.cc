// LocalLXC: the tenant facts read by commands inside a container, one command
// per fact or all of a scan's facts through one shell run.
#include "core/duration.h"
#include "core/util.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"
#include "local/tenant_output.h"

namespace vo {

namespace {

using Command = std::vector<std::string>;

const char kUsageService[] = "http://127.0.0.1:8089/license-status";

Command system_name_command() { return {"trelk", "system-name"}; }
Command serial_command() { return {"cat", "/etc/qorn/serial"}; }
Command version_command() { return {"cat", "/etc/qorn/qorn-version"}; }
Command extensions_command() { return {"mysql", "drevane", "-BNe", "select count(1) from drev_extensions"}; }
Command metric_command(const std::string& metric) { return {"trelk", "metric", metric}; }
Command usage_command() { return {"curl", "-s", "-X", "POST", kUsageService}; }

// One word for the shell: in single quotes, a quote inside as '\''.
std::string shell_word(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The shell run of `commands`: each command, then on standard output a line
// "MARKER CODE" (its exit code) and on standard error a line "MARKER", each
// after a line end of its own, so that the output before it ends where the
// command's own ended.
std::string batch_script(const std::vector<Command>& commands, const std::string& marker) {
  std::string script;
  for (const Command& command : commands) {
    for (const std::string& word : command) script += shell_word(word) + ' ';
    script += "\nprintf '\\n%s %d\\n' " + marker + " \"$?\"; printf '\\n%s\\n' " + marker + " >&2\n";
  }
  return script;
}

}  // namespace

std::vector<ExecResult> LocalLXC::exec_each(const std::string& name, const std::vector<Command>& commands) {
  std::vector<std::optional<ExecResult>> split;
  // Set once a command ran past its time: the commands not read by then are
  // not run again, so that one tenant's facts take at most about one command
  // time more than the shell run.
  bool timed_out = false;
  (void)AsError([&] {
    const std::string marker = "vo-fact-" + Util::RandomString();
    LxdExecOutcome run = run_exec(name, {"sh", "-c", batch_script(commands, marker)}, command_time_);
    if (run.failed == LxdExecOutcome::Stage::kTimeout) {
      // The commands that ended before it keep what they told; the first one
      // without its markers is the one that did not end.
      split = SplitEndedBatchOutput(run.out, run.err, marker, commands.size());
      if (split.size() < commands.size()) {
        audit_exec_failure(name, command_line(commands[split.size()]), run.error + "\n");
        split.push_back(ExecResult{-1, "", NewError("%s", run.error), true});
      }
      timed_out = true;
      return;
    }
    // A stream cut at the cap may have lost a command's own output.
    if (run.failed != LxdExecOutcome::Stage::kNone || run.operation.status_code != 200 ||
        run.out.size() >= exec_limits_.cap || run.err.size() >= exec_limits_.cap) {
      return;
    }
    split = SplitBatchOutput(run.out, run.err, marker, commands.size());
  });
  std::vector<ExecResult> results;
  results.reserve(commands.size());
  for (size_t k = 0; k < commands.size(); ++k) {
    // What the shell run did not tell is read by the command's own exec,
    // failures and their records included, unless a command ran past its time.
    if (k < split.size() && split[k]) {
      results.push_back(std::move(*split[k]));
    } else if (timed_out) {
      results.push_back(
          {-1, "",
           NewError("not run: a command before it in the container did not end within %s", DurationText(command_time_)),
           true});
    } else {
      results.push_back(ExecCommand(name, commands[k]));
      timed_out = results.back().timed_out;
    }
  }
  return results;
}

std::string LocalLXC::SystemName(const std::string& name) {
  return TenantTextFact(ExecCommand(name, system_name_command()));
}

std::string LocalLXC::SerialNumber(const std::string& name) {
  return TenantTextFact(ExecCommand(name, serial_command()));
}

std::string LocalLXC::VersionNumber(const std::string& name) {
  return TenantTextFact(ExecCommand(name, version_command()));
}

int64_t LocalLXC::Extensions(const std::string& name) {
  return TenantNumberFact(ExecCommand(name, extensions_command()));
}

int64_t LocalLXC::GetMetric(const std::string& name, const std::string& metric) {
  return TenantNumberFact(ExecCommand(name, metric_command(metric)));
}

int64_t LocalLXC::GetVADurationMinutes(const std::string& name) {
  return TenantMinutesFact(ExecCommand(name, usage_command()));
}

RunningTenantFacts LocalLXC::TenantFacts(const std::string& name, const std::vector<std::string>& metrics,
                                         bool va_minutes) {
  std::vector<Command> commands = {system_name_command(), serial_command(), version_command(), extensions_command()};
  for (const std::string& metric : metrics) commands.push_back(metric_command(metric));
  if (va_minutes) commands.push_back(usage_command());
  std::vector<ExecResult> results = exec_each(name, commands);
  RunningTenantFacts facts;
  facts.system_name = TenantTextFact(std::move(results[0]));
  facts.serial = TenantTextFact(std::move(results[1]));
  facts.version = TenantTextFact(std::move(results[2]));
  facts.extensions = TenantNumberFact(results[3]);
  for (size_t k = 0; k < metrics.size(); ++k) facts.metrics.push_back(TenantNumberFact(results[4 + k]));
  if (va_minutes) facts.va_minutes = TenantMinutesFact(results.back());
  return facts;
}

}  // namespace vo

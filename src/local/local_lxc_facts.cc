// LocalLXC: the tenant facts read by commands inside a container, one command
// per fact or all of a scan's facts through one shell run.
#include <charconv>
#include <limits>

#include "core/util.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"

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

// Each fact from its command's result: empty or 0 when the command failed.
std::string text_fact(ExecResult r) { return r.error ? std::string() : std::move(r.output); }

int64_t number_fact(const ExecResult& r) {
  if (r.error) return 0;
  return parse_decimal(r.output).value_or(0);
}

int64_t minutes_fact(const ExecResult& r) {
  if (r.error || r.output.empty()) return 0;
  return used_seconds(r.output).value_or(0) / 60;
}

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

// Cuts the next piece of `stream` from `at`: the text up to "\n" + marker +
// `tail`, where it moves `at` to. Nothing when the marker is not there.
std::optional<std::string> next_piece(const std::string& stream, size_t& at, const std::string& marker,
                                      char tail) {
  const std::string cut = "\n" + marker + tail;
  size_t found = stream.find(cut, at);
  if (found == std::string::npos) return std::nullopt;
  std::string piece = stream.substr(at, found - at);
  at = found + cut.size();
  return piece;
}

// Each command's result from the shell run's two streams, as ExecCommand
// would give it, or nothing where the run does not tell: a command that wrote
// to standard error, or whose code LXD reads as a failure of the exec itself
// (127 "Command not found", 126 "Command not executable"). Empty when the
// streams do not hold exactly one marker line per command.
std::vector<std::optional<ExecResult>> split_results(const LxdExecOutcome& run, const std::string& marker,
                                                     size_t count) {
  std::vector<std::optional<ExecResult>> results;
  size_t out_at = 0, err_at = 0;
  for (size_t k = 0; k < count; ++k) {
    std::optional<std::string> out = next_piece(run.out, out_at, marker, ' ');
    std::optional<std::string> err = next_piece(run.err, err_at, marker, '\n');
    size_t line_end = out ? run.out.find('\n', out_at) : std::string::npos;
    if (!err || line_end == std::string::npos) return {};
    int code = 0;
    const char* first = run.out.data() + out_at;
    const char* last = run.out.data() + line_end;
    auto [end, failed] = std::from_chars(first, last, code);
    if (failed != std::errc() || end != last) return {};
    out_at = line_end + 1;
    if (!err->empty() || code == 126 || code == 127) {
      results.emplace_back();
      continue;
    }
    if (!out->empty() && out->back() == '\n') out->pop_back();
    results.emplace_back(ExecResult{code, std::move(*out), std::nullopt});
  }
  if (out_at != run.out.size() || err_at != run.err.size()) return {};
  return results;
}

}  // namespace

std::vector<ExecResult> LocalLXC::exec_each(const std::string& name, const std::vector<Command>& commands) {
  std::vector<std::optional<ExecResult>> split;
  (void)AsError([&] {
    const std::string marker = "vo-fact-" + Util::RandomString();
    LxdExecOutcome run = RunExec(client(), name, {"sh", "-c", batch_script(commands, marker)}, exec_limits_);
    // A stream cut at the cap may have lost a command's own output.
    if (run.failed != LxdExecOutcome::Stage::kNone || run.operation.status_code != 200 ||
        run.out.size() >= exec_limits_.cap || run.err.size() >= exec_limits_.cap) {
      return;
    }
    split = split_results(run, marker, commands.size());
  });
  std::vector<ExecResult> results;
  results.reserve(commands.size());
  for (size_t k = 0; k < commands.size(); ++k) {
    // What the shell run did not tell is read by the command's own exec,
    // failures and their records included.
    if (k < split.size() && split[k]) {
      results.push_back(std::move(*split[k]));
    } else {
      results.push_back(ExecCommand(name, commands[k]));
    }
  }
  return results;
}

std::string LocalLXC::SystemName(const std::string& name) {
  return text_fact(ExecCommand(name, system_name_command()));
}

std::string LocalLXC::SerialNumber(const std::string& name) { return text_fact(ExecCommand(name, serial_command())); }

std::string LocalLXC::VersionNumber(const std::string& name) {
  return text_fact(ExecCommand(name, version_command()));
}

int64_t LocalLXC::Extensions(const std::string& name) { return number_fact(ExecCommand(name, extensions_command())); }

int64_t LocalLXC::GetMetric(const std::string& name, const std::string& metric) {
  return number_fact(ExecCommand(name, metric_command(metric)));
}

int64_t LocalLXC::GetVADurationMinutes(const std::string& name) {
  return minutes_fact(ExecCommand(name, usage_command()));
}

RunningTenantFacts LocalLXC::TenantFacts(const std::string& name, const std::vector<std::string>& metrics,
                                   bool va_minutes) {
  std::vector<Command> commands = {system_name_command(), serial_command(), version_command(),
                                   extensions_command()};
  for (const std::string& metric : metrics) commands.push_back(metric_command(metric));
  if (va_minutes) commands.push_back(usage_command());
  std::vector<ExecResult> results = exec_each(name, commands);
  RunningTenantFacts facts;
  facts.system_name = text_fact(std::move(results[0]));
  facts.serial = text_fact(std::move(results[1]));
  facts.version = text_fact(std::move(results[2]));
  facts.extensions = number_fact(results[3]);
  for (size_t k = 0; k < metrics.size(); ++k) facts.metrics.push_back(number_fact(results[4 + k]));
  if (va_minutes) facts.va_minutes = minutes_fact(results.back());
  return facts;
}

}  // namespace vo

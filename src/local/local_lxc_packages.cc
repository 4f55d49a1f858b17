// LocalLXC: the container's distribution, and upgrades and add-on packages
// through LXD's exec API, each step within the package time. A command inside
// the container returns its result (exit code, output, error), the shape the
// container adapter's contract fixes for command execution: each step here
// reads the exit code and the time limit, then raises the command's error.
#include "core/log.h"
#include "core/text.h"
#include "local/local_lxc.h"
#include "local/lxc_internal.h"

namespace vo {

namespace {

const char kYumAdvice[] = "Check the tenant logs in the /var/log/yum.log file for more details.";
const char kAptAdvice[] = "Check the tenant logs in the /var/log/apt folder for more details.";

// A step fails only with an error and a non-zero exit code: package managers
// print warnings on standard error and still exit 0.
bool failed(const ExecResult& r) { return r.error && r.code != 0; }

// One run inside the container asks whichever package manager it has about
// the package ($1), folding the manager's standard error into its output, and
// ends with a line naming the manager and its exit code ("dpkg 1"), or "none".
// CentOS first, as the distribution tests. The tools are run by their path
// (usr/bin, else bin): a shell with built-in tools of the same names (busybox)
// would otherwise answer in their place.
const char kPackageQuery[] =
    "tool() { for d in /usr/bin /bin; do [ -x \"$d/$1\" ] && { echo \"$d/$1\"; return; }; done; echo \"$1\"; }; "
    "if [ -d /etc/yum ]; then \"$(tool rpm)\" -q \"$1\" 2>&1; echo \"rpm $?\"; "
    "elif [ -d /etc/apt ]; then \"$(tool dpkg-query)\" -W -f='${Status}\\n' \"$1\" 2>&1; echo \"dpkg $?\"; "
    "else echo none; fi";

PackageRead unreadable(const std::string& package, const std::string& why) {
  return {PackageRead::State::kUnreadable, NewError("package %s could not be read: %s", package, why)};
}

// rpm -q exits 0 for an installed package and 1 with "package P is not
// installed"; dpkg-query -W exits 0 with the package's status ("install ok
// installed"; any other status is not installed) and 1 when it knows no such
// package. A tool the shell cannot find or run means no package manager.
// Anything else (the database locked or broken) tells nothing.
PackageRead package_answer(const std::string& package, const std::string& output) {
  const size_t cut = output.find_last_of('\n');
  const std::string last = TrimSpace(cut == std::string::npos ? output : output.substr(cut + 1));
  const std::string said = cut == std::string::npos ? "" : TrimSpace(output.substr(0, cut));
  if (last == "none") return {PackageRead::State::kUnmanaged, std::nullopt};
  if (last == "rpm 0") return {PackageRead::State::kInstalled, std::nullopt};
  if (last == "rpm 1" && said == "package " + package + " is not installed")
    return {PackageRead::State::kAbsent, std::nullopt};
  if (last == "dpkg 0") {
    const bool installed = said.ends_with(" installed");  // not "not-installed", "half-installed"
    return {installed ? PackageRead::State::kInstalled : PackageRead::State::kAbsent, std::nullopt};
  }
  if (last == "dpkg 1") return {PackageRead::State::kAbsent, std::nullopt};
  // The shell found no such tool (127) or could not run it (126): nothing
  // manages packages there.
  if (last == "rpm 127" || last == "dpkg 127" || last == "rpm 126" || last == "dpkg 126")
    return {PackageRead::State::kUnmanaged, std::nullopt};
  return unreadable(package, said.empty() ? last : log::Bounded(said));
}

}  // namespace

bool LocalLXC::has_directory(const std::string& name, const char* directory) {
  ExecResult r = ExecCommand(name, {"sh", "-c", std::string("[ -d ") + directory + " ] && echo 1"});
  if (r.error) {
    log::DebugAlways("%s", log::Bounded(r.error->message()));
    throw *r.error;
  }
  return TrimSpace(r.output) == "1";
}

bool LocalLXC::IsCentOS(const std::string& name) {
  bool centos = false;
  (void)AsError([&] { centos = has_directory(name, "/etc/yum"); });
  return centos;
}

bool LocalLXC::IsDebian(const std::string& name) {
  bool debian = false;
  (void)AsError([&] { debian = has_directory(name, "/etc/apt"); });
  return debian;
}

LocalLXC::Distribution LocalLXC::distribution(const std::string& name) {
  if (has_directory(name, "/etc/yum")) return Distribution::kCentOS;
  return has_directory(name, "/etc/apt") ? Distribution::kDebian : Distribution::kOther;
}

void LocalLXC::upgrade_centos(const std::string& name) {
  ExecResult clean = exec(name, {"yum", "clean", "all"}, package_time_);
  if (failed(clean)) throw *clean.error;
  ExecResult upgrade = exec(name, {"yum", "upgrade", "-y"}, package_time_);
  // A step ended at its time limit says so rather than pointing to the log.
  if (upgrade.timed_out) throw *upgrade.error;
  if (failed(upgrade)) throw NewError("%s", kYumAdvice);
}

void LocalLXC::upgrade_debian(const std::string& name) {
  ExecResult update = exec(name, {"apt-get", "update"}, package_time_);
  if (failed(update)) throw *update.error;
  ExecResult upgrade = exec(
      name,
      {"apt", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "full-upgrade", "-y"},
      package_time_);
  if (upgrade.timed_out) throw *upgrade.error;
  if (failed(upgrade)) throw NewError("%s", kAptAdvice);
}

void LocalLXC::Upgrade(const std::string& name) {
  switch (distribution(name)) {
    case Distribution::kCentOS: upgrade_centos(name); return;
    case Distribution::kDebian: upgrade_debian(name); return;
    case Distribution::kOther: return;
  }
}

void LocalLXC::run_package_manager(const std::string& name, const std::vector<std::string>& command) {
  log::Debug("%s", [&] { return command_line(command); });
  LxdExecOutcome run = run_exec(name, command, package_time_);
  switch (run.failed) {
    case LxdExecOutcome::Stage::kNone: break;
    case LxdExecOutcome::Stage::kTimeout:
      audit_exec_failure(name, command_line(command), run.error + "\n");
      [[fallthrough]];
    default: throw NewError("%s", run.error);
  }
  if (run.operation.status_code != 200) {
    throw NewError("Operation failed with status code %d", run.operation.status_code);
  }
  // Only the exit code tells a failure: package managers warn on standard
  // error and still succeed. A failure without standard error says its code.
  const int code = exit_code_of(run.operation);
  if (code != 0) throw NewError("%s", run.err.empty() ? Format("exit status %d", code) : run.err);
  log::Debug("%s", [&] { return log::Bounded(run.out + run.err); });
}

void LocalLXC::package_action(const std::string& name, const std::string& package, bool install) {
  refuse_option_like("container name", name);
  refuse_option_like("package name", package);
  switch (distribution(name)) {
    case Distribution::kCentOS:
      run_package_manager(name, {"yum", "-y", install ? "install" : "remove", package});
      return;
    case Distribution::kDebian:
      if (install) {
        run_package_manager(name, {"apt-get", "-o", "Dpkg::Options::=--force-confold", "-o",
                                   "Dpkg::Options::=--force-confdef", "-y", "install", package});
      } else {
        run_package_manager(name, {"apt-get", "-y", "remove", package});
      }
      return;
    case Distribution::kOther: return;
  }
}

PackageRead LocalLXC::ReadPackage(const std::string& name, const std::string& package) {
  if (package.empty() || package[0] == '-') return unreadable(package, "not a package name");
  ExecResult r = ExecCommand(name, {"sh", "-c", kPackageQuery, "sh", package});
  if (r.error) return unreadable(package, r.error->message());
  return package_answer(package, r.output);
}

void LocalLXC::InstallPackage(const std::string& name, const std::string& package) {
  package_action(name, package, true);
}

void LocalLXC::RemovePackage(const std::string& name, const std::string& package) {
  package_action(name, package, false);
}

}  // namespace vo

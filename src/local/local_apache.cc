#include "local/local_apache.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "host/fs.h"
#include "host/shell.h"
#include "plan/site.h"

namespace vo {
namespace {

constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// Runs a file operation; its failure is written to the debug log as
// FORMAT (NAME, the error) and raised.
template <class F>
void logged(std::string_view format, const std::string& name, F&& operation) {
  try {
    operation();
  } catch (const std::exception& e) {
    log::Debug(format, name, e);
    throw;
  }
}

// The tenant name is part of two file names and of the site text.
void check_name(const std::string& name) {
  if (!Valid::ContainerName(name)) throw NewError("invalid tenant name %q", name);
}

}  // namespace

LocalApache::LocalApache(std::string config_dir) : dir_(std::move(config_dir)) {}

std::string LocalApache::site_path(const std::string& name) const {
  return dir_ + "/sites-available/container-" + name + ".conf";
}

std::string LocalApache::link_path(const std::string& name) const {
  return dir_ + "/sites-enabled/container-" + name + ".conf";
}

void LocalApache::make_includes_dir() {
  std::string includes = dir_ + "/includes";
  fs->Mkdir(includes, kDirMode);
  auto [st, error] = fs->Stat(includes);
  if (error) throw *error;
  // Apache's workers cannot enter a directory without search permission (one made with 0644).
  if (S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) fs->Chmod(includes, kDirMode);
}

void LocalApache::Apply() {
  ShellResult failed = shell->Exec(std::nullopt, "systemctl", {"reload", "apache2"});
  if (!failed) return;
  // The error's text ("exit status 1") is what callers reply with; why Apache
  // refused (the file and line of the fault) is only in its standard error.
  log::Error(ordered_json{{"category", "CONFIGURATION"},
                          {"event", "web-front-reload-failed"},
                          {"error", failed->message()},
                          {"stderr", log::Bounded(failed->Stderr())}},
             "Failed to reload Apache");
  throw *failed;
}

bool LocalApache::HasSite(const std::string& name) {
  auto [st, error] = fs->Stat(link_path(name));
  (void)st;
  if (!error) return true;
  if (IsNotExist(error)) return false;
  throw *error;
}

void LocalApache::DisableSite(const std::string& name) {
  check_name(name);
  logged("Error disabling virtual host for %s: %v", name, [&] { fs->Remove(link_path(name)); });
}

void LocalApache::EnableSite(const std::string& name) {
  DisableSite(name);
  std::string link = link_path(name);
  std::string target = "../sites-available/container-" + name + ".conf";
  log::Debug("Creating symlink %s -> %s", link, target);
  Error error = fs->Symlink(target, link);
  if (error && !IsExist(error)) {
    log::Debug("Error enabling virtual host for %s: %v", name, error);
    throw *error;
  }
}

void LocalApache::RemoveSite(const std::string& name) {
  DisableSite(name);
  logged("Error removing virtual host for %s: %v", name, [&] { fs->Remove(site_path(name)); });
}

void LocalApache::GenerateAliasConfig(const std::string& domain) {
  CheckSecondHostDomain(domain);
  make_includes_dir();
  std::string path = dir_ + "/includes/000-qorn-alias.conf";
  if (domain.empty()) {
    fs->Remove(path);
  } else {
    fs->WriteFile(path, "ServerAlias " + domain + "\n", kFileMode);
  }
}

void LocalApache::GenerateHostWhitelist(const std::optional<std::string>& text) {
  std::string path = dir_ + "/includes/000-qorn-whitelist.conf";
  if (!text) {
    fs->Remove(path);
    return;
  }
  make_includes_dir();
  fs->WriteFile(path, *text, kFileMode);
}

void LocalApache::GenerateVirtualHost(const VirtualHost& site) {
  if (!site.text) {
    log::Debug("No address for %s: its virtual host is removed", site.name);
    RemoveSite(site.name);
    return;
  }
  logged("Error generating virtual host for %s: %v", site.name, [&] {
    check_name(site.name);
    fs->WriteFile(site_path(site.name), *site.text, kFileMode);
  });
  EnableSite(site.name);
}

}  // namespace vo

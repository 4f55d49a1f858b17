// KamailioRows: the SIP proxy's domain rows kept in a JSON file, for the
// container adapter's driver until the real SIP proxy database serves the
// end-to-end tests. The file holds [{"domain": TEXT, "did": N}, ...]; a missing
// file is no rows. Look-ups follow the real adapter: the longest row that
// begins with the name, read after "NAME.".
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/kamailio.h"

namespace vo {

class KamailioRows : public Kamailio {
 public:
  explicit KamailioRows(std::string path) : path_(std::move(path)) {}

  void ApplyDID() override { throw NewError("not faked"); }

  Error CreateKamailioDomain(const std::string& name, const std::string& domain,
                             const std::string& address) override {
    nlohmann::json rows = load();
    int did = 1;
    for (const auto& r : rows) did = std::max(did, r["did"].get<int>() + 1);
    for (const auto& text : {name, name + "." + domain, address}) {
      for (const auto& r : rows) {
        if (r["domain"] == text) return NewError("Duplicate entry '%s' for key 'domain_idx'", text);
      }
      rows.push_back({{"domain", text}, {"did", did}});
    }
    save(rows);
    return std::nullopt;
  }

  KamailioDomain KamailioGetDomain(const std::string& name) override {
    std::string longest;
    for (const auto& r : load()) {
      std::string d = r["domain"];
      if (d.rfind(name, 0) == 0 && d.size() > longest.size()) longest = d;
    }
    if (longest.size() <= name.size()) {
      return {"", NewError("'%s' is not configured in Kamailio database", name)};
    }
    return {longest.substr(name.size() + 1), std::nullopt};
  }

  Error KamailioRenameDomain(const std::string& old_name, const std::string& new_name,
                             const std::string& domain) override {
    nlohmann::json rows = load();
    for (auto& r : rows) {
      if (r["domain"] == old_name) r["domain"] = new_name;
      if (r["domain"] == old_name + "." + domain) r["domain"] = new_name + "." + domain;
    }
    save(rows);
    return std::nullopt;
  }

  Error RemoveKamailioDomain(const std::string&) override { return NewError("not faked"); }

 private:
  nlohmann::json load() {
    std::ifstream in(path_);
    if (!in) return nlohmann::json::array();
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }
  void save(const nlohmann::json& rows) { std::ofstream(path_) << rows.dump(); }

  std::string path_;
};

}  // namespace vo

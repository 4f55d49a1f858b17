// The readers of a tenant container's output over any bytes, as root in the
// tenant may print them: each fact, the authentication file, the usage reply,
// the provisioning look-ups and the scan's one shell run. None may crash or
// recurse as deep as the input nests; a text fact is the output itself or
// nothing, and a split command's output is a piece of the run's own.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "local/tenant_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vo::fuzz::text_of(data, size));
  const vo::ExecResult printed{0, text, std::nullopt};

  std::string fact = vo::TenantTextFact(printed);
  if (!fact.empty() && (fact != text || fact.size() > vo::kMaxTenantTextFact)) std::abort();
  (void)vo::TenantNumberFact(printed);
  (void)vo::TenantNamesLocalAuth(text);
  std::optional<int64_t> seconds = vo::TenantUsedSeconds(text);
  if (vo::TenantMinutesFact(printed) != (text.empty() ? 0 : seconds.value_or(0) / 60)) std::abort();

  if (std::optional<nlohmann::json> answer = vo::ProvisionLookUpAnswer(text)) {
    for (const char* key : {"host_id", "profile_id"}) {
      vo::ProvisionId id = vo::ProvisionLookUpId(*answer, key);
      if (id.wrong_shape && id.text) std::abort();
    }
  }

  // The shell run: standard output up to the first NUL, standard error after
  // it, as many commands as standard output holds marker lines (at least one).
  const std::string marker = "vo-fact-M";
  size_t cut = text.find('\0');
  std::string out = text.substr(0, cut);
  std::string err = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  size_t count = 0;
  for (size_t at = out.find("\n" + marker + " "); at != std::string::npos; at = out.find("\n" + marker + " ", at + 1)) {
    ++count;
  }
  count = std::max<size_t>(count, 1);
  auto split = vo::SplitBatchOutput(out, err, marker, count);
  if (!split.empty() && split.size() != count) std::abort();
  for (const auto& r : split) {
    if (r && out.find(r->output) == std::string::npos) std::abort();
  }
  // A run ended part way tells at most every command, and a whole run's
  // commands the same way.
  auto ended = vo::SplitEndedBatchOutput(out, err, marker, count);
  if (ended.size() > count || (!split.empty() && ended.size() != split.size())) std::abort();
  for (size_t k = 0; k < split.size(); ++k) {
    if (split[k].has_value() != ended[k].has_value() || (split[k] && split[k]->output != ended[k]->output))
      std::abort();
  }
  return 0;
}

// The readers of what commands inside a tenant container print: the facts,
// the local authentication file, the usage service's reply, the provisioning
// look-ups' answers and the scan's one shell run. The container's root writes
// all of it, so every byte is outside input: JSON is decoded within the
// console's nesting limit (core/json_depth.h), a value of the wrong shape
// counts as missing, and no tenant value is turned into text by recursion.
// LocalLXC runs the commands; these functions only read their results.
//
// Thread-safe: pure functions. None raises for any output (only for lack of
// memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/lxc.h"

namespace vo {

// The longest text fact (system name, serial, version) kept: the store holds
// it and every console's tenant list carries it.
inline constexpr size_t kMaxTenantTextFact = 4096;

// A text fact from its command's result: the output, or empty when the
// command failed, the output is longer than kMaxTenantTextFact or is not
// well-formed UTF-8 (a console could not be sent it).
std::string TenantTextFact(ExecResult r);

// A number fact: the output read as a base-10 signed 64-bit number filling the
// whole text, else 0 (also when the command failed).
int64_t TenantNumberFact(const ExecResult& r);

// The usage service's reply {"licenses": [{"used_seconds": N}, ...]}: the
// total of used seconds (0 for null or an empty reply's missing members), or
// nothing when the reply does not decode or has another form.
std::optional<int64_t> TenantUsedSeconds(std::string_view reply);

// The virtual-agent minutes from the usage command's result: the used seconds
// over 60, 0 when the command failed or the reply does not tell.
int64_t TenantMinutesFact(const ExecResult& r);

// The authentication file names local authentication: one of its lines, blanks
// trimmed, is "local".
bool TenantNamesLocalAuth(std::string_view file);

// A provisioning look-up's trimmed answer, decoded; nothing when it is not
// JSON or is nested deeper than the limit.
std::optional<nlohmann::json> ProvisionLookUpAnswer(std::string_view answer);

// The member `key` of the first element of a look-up's answer (a list of
// objects), as a command argument: a number in its shortest general form
// (1234567 is "1.234567e+06"), a text as it is, "true"/"false", "<nil>" for
// null.
struct ProvisionId {
  std::optional<std::string> text;  // nothing: no such member, or a wrong shape
  bool wrong_shape = false;         // the member is a list or an object
};
ProvisionId ProvisionLookUpId(const nlohmann::json& answer, const char* key);

// The scan's one shell run over several commands: its two streams, where each
// command's output is followed on standard output by a line "MARKER CODE" and
// on standard error by a line "MARKER" (each after a line end of its own).
// Each command's result as ExecCommand would give it, or nothing where the run
// does not tell: a command that wrote to standard error, or whose code LXD
// reads as a failure of the exec itself (126, 127). Empty when the streams do
// not hold exactly one marker line per command.
std::vector<std::optional<ExecResult>> SplitBatchOutput(const std::string& out, const std::string& err,
                                                        const std::string& marker, size_t count);

// The same for a run that was ended part way (at its time limit): the results
// of the leading commands whose output and both marker lines the streams hold,
// in order, at most `count`; what follows the last of them is not looked at.
std::vector<std::optional<ExecResult>> SplitEndedBatchOutput(const std::string& out, const std::string& err,
                                                             const std::string& marker, size_t count);

}  // namespace vo

#include "local/tenant_output.h"

#include <charconv>
#include <limits>

#include "core/format.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "local/lxc_internal.h"

namespace vo {

using json = nlohmann::json;

namespace {

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form,
// no surrogate, nothing above U+10FFFF (what a JSON text may carry).
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Cuts the next piece of `stream` from `at`: the text up to "\n" + marker +
// `tail`, where it moves `at` to. Nothing when the marker is not there.
std::optional<std::string> next_piece(const std::string& stream, size_t& at, const std::string& marker, char tail) {
  const std::string cut = "\n" + marker + tail;
  size_t found = stream.find(cut, at);
  if (found == std::string::npos) return std::nullopt;
  std::string piece = stream.substr(at, found - at);
  at = found + cut.size();
  return piece;
}

}  // namespace

std::string TenantTextFact(ExecResult r) {
  if (r.error || r.output.size() > kMaxTenantTextFact || !valid_utf8(r.output)) return std::string();
  return std::move(r.output);
}

std::optional<int64_t> parse_decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A sign is allowed ("+12", "-3"); from_chars takes only the minus.
  if (*first == '+' && last - first > 1 && first[1] != '-') ++first;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

int64_t TenantNumberFact(const ExecResult& r) {
  if (r.error) return 0;
  return parse_decimal(r.output).value_or(0);
}

std::optional<int64_t> TenantUsedSeconds(std::string_view reply) {
  json doc = ParseJsonOrDiscarded(reply);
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

int64_t TenantMinutesFact(const ExecResult& r) {
  if (r.error || r.output.empty()) return 0;
  return TenantUsedSeconds(r.output).value_or(0) / 60;
}

bool TenantNamesLocalAuth(std::string_view file) {
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    if (TrimSpace(file.substr(start, end - start)) == "local") return true;
    start = end + 1;
  }
  return false;
}

std::optional<json> ProvisionLookUpAnswer(std::string_view answer) {
  json value = ParseJsonOrDiscarded(answer);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

ProvisionId ProvisionLookUpId(const json& answer, const char* key) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return {};
  auto it = answer[0].find(key);
  if (it == answer[0].end()) return {};
  const json& value = *it;
  if (value.is_number()) return {ToText(value.get<double>())};
  if (value.is_string()) return {value.get<std::string>()};
  if (value.is_boolean()) return {ToText(value.get<bool>())};
  if (value.is_null()) return {"<nil>"};
  // A list or an object has no argument form; its text would be a recursion
  // as deep as the tenant made it.
  return {std::nullopt, true};
}

namespace {

// The results of the leading commands whose pieces the streams hold whole, up
// to `count`; stops at the first one they do not hold, or whose code line is
// not a number. `out_at` and `err_at` end where the last whole piece ended.
std::vector<std::optional<ExecResult>> split_batch(const std::string& out, const std::string& err,
                                                   const std::string& marker, size_t count, size_t& out_at,
                                                   size_t& err_at) {
  std::vector<std::optional<ExecResult>> results;
  out_at = err_at = 0;
  for (size_t k = 0; k < count; ++k) {
    size_t out_next = out_at, err_next = err_at;
    std::optional<std::string> piece = next_piece(out, out_next, marker, ' ');
    std::optional<std::string> err_piece = next_piece(err, err_next, marker, '\n');
    size_t line_end = piece ? out.find('\n', out_next) : std::string::npos;
    if (!err_piece || line_end == std::string::npos) break;
    int code = 0;
    const char* first = out.data() + out_next;
    const char* last = out.data() + line_end;
    auto [end, failed] = std::from_chars(first, last, code);
    if (failed != std::errc() || end != last) break;
    out_at = line_end + 1;
    err_at = err_next;
    if (!err_piece->empty() || code == 126 || code == 127) {
      results.emplace_back();
      continue;
    }
    if (!piece->empty() && piece->back() == '\n') piece->pop_back();
    results.emplace_back(ExecResult{code, std::move(*piece), std::nullopt});
  }
  return results;
}

}  // namespace

std::vector<std::optional<ExecResult>> SplitBatchOutput(const std::string& out, const std::string& err,
                                                        const std::string& marker, size_t count) {
  size_t out_at = 0, err_at = 0;
  std::vector<std::optional<ExecResult>> results = split_batch(out, err, marker, count, out_at, err_at);
  if (results.size() != count || out_at != out.size() || err_at != err.size()) return {};
  return results;
}

std::vector<std::optional<ExecResult>> SplitEndedBatchOutput(const std::string& out, const std::string& err,
                                                             const std::string& marker, size_t count) {
  size_t out_at = 0, err_at = 0;
  return split_batch(out, err, marker, count, out_at, err_at);
}

}  // namespace vo

// Masking of secrets in the hub's frame debug lines.
//
// A JSON frame is rewritten while it is parsed (nlohmann's SAX parser keeps its
// own stack on the heap), so no frame, however deeply nested, recurses here or
// builds a document; a frame that is not JSON is masked by pattern.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/format.h"
#include "core/text.h"
#include "server/send.h"

namespace vo {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 10> secret_members = {
    "password", "key", "token", "nonce", "session_id", "session", "shared_secret", "client_secret", "code", "string",
};

bool is_secret_member(std::string_view name) {
  std::string lower = LowerAscii(name);
  return std::find(secret_members.begin(), secret_members.end(), lower) != secret_members.end();
}

// Writes the parsed frame in compact form, each secret value replaced whole
// by the mask.
class MaskingWriter {
 public:
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit MaskingWriter(const std::string& secret_member) : secret_member_(secret_member) {}
  std::string& text() { return out_; }

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(int64_t value) { return scalar(std::to_string(value)); }
  bool number_unsigned(uint64_t value) { return scalar(std::to_string(value)); }
  bool number_float(double value, const string_t&) { return scalar(ordered_json(value).dump()); }
  bool string(string_t& value) {
    if (skipped_ > 0) return true;
    return scalar(ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  bool binary(binary_t&) { return scalar("null"); }
  bool start_object(std::size_t) { return open('{'); }
  bool key(string_t& name) {
    if (skipped_ > 0) return true;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += ordered_json(name).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    out_ += ':';
    mask_next_ = is_secret_member(name) || (first_.size() == 1 && !secret_member_.empty() && name == secret_member_);
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at_ = position;
    return false;
  }
  size_t error_at() const { return error_at_; }

 private:
  // Starts a value: false when it is not written (inside or in place of a mask).
  bool begin_value() {
    if (skipped_ > 0) return false;
    if (!in_object_.empty() && !in_object_.back()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
    if (mask_next_) {
      mask_next_ = false;
      out_ += '"';
      out_ += secret_mask;
      out_ += '"';
      return false;
    }
    return true;
  }
  bool scalar(const std::string& text) {
    if (begin_value()) out_ += text;
    return true;
  }
  bool open(char bracket) {
    bool masked = skipped_ == 0 && mask_next_;
    if (!begin_value()) {
      if (skipped_ > 0 || masked) ++skipped_;
      return true;
    }
    out_ += bracket;
    in_object_.push_back(bracket == '{');
    first_.push_back(true);
    return true;
  }
  bool close(char bracket) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    out_ += bracket;
    in_object_.pop_back();
    first_.pop_back();
    return true;
  }

  const std::string& secret_member_;
  std::string out_;
  std::vector<bool> in_object_;  // per open container written: an object (else an array)
  std::vector<bool> first_;      // per open container written: nothing in it yet
  size_t skipped_ = 0;           // containers open inside a masked value
  bool mask_next_ = false;       // the next value belongs to a secret member
  size_t error_at_ = 0;          // where the parser stopped, counted in bytes read
};

// A frame that is not JSON may still carry "name": value pairs.
std::string mask_text(std::string_view text) {
  static const RE2 pair(
      R"re((?i)("(?:password|key|token|nonce|session_id|session|shared_secret|client_secret|code|string)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"?|[^,}\]\s]*))re");
  std::string out(text);
  RE2::GlobalReplace(&out, pair, "\\1\"" + std::string(secret_mask) + "\"");
  return out;
}

}  // namespace

std::string masked_frame_text(std::string_view text, const std::string& secret_member) {
  MaskingWriter writer(secret_member);
  if (text.size() <= max_logged_frame_bytes) {
    if (!ordered_json::sax_parse(text, &writer)) return mask_text(text);
    return std::move(writer.text());
  }
  // The first part of a longer frame is never whole JSON: when the parser ran
  // out of text, what it wrote is the part masked (a value cut off, a secret
  // among them, is left out); when it stopped earlier the part is not JSON.
  std::string_view part = text.substr(0, max_logged_frame_bytes);
  std::string shown = ordered_json::sax_parse(part, &writer) || writer.error_at() >= part.size()
                          ? std::move(writer.text())
                          : mask_text(part);
  return shown + Format("... (%d bytes in all)", text.size());
}

}  // namespace vo

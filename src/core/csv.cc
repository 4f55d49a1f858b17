#include "core/csv.h"

#include <cstdint>

namespace vo {
namespace {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  CsvReadResult read() {
    CsvReadResult result;
    while (pos_ < text_.size()) {
      if (skip_line_end()) continue;  // a blank line
      int record_line = line_;
      CsvRecord record;
      if (Error e = read_record(record)) {
        result.error = e;
        break;
      }
      if (!result.records.empty() && record.size() != result.records.front().size()) {
        result.error = NewError("record on line %d: wrong number of fields", record_line);
        break;
      }
      result.records.push_back(std::move(record));
    }
    if (result.error) result.records.clear();
    return result;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  int column() const { return static_cast<int>(pos_ - line_start_) + 1; }

  // Consumes a line end ("\n", "\r\n", or "\r" as the last byte of the text).
  bool skip_line_end() {
    if (text_[pos_] == '\n') {
      ++pos_;
    } else if (text_[pos_] == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n')) {
      pos_ += pos_ + 1 == text_.size() ? 1 : 2;
    } else {
      return false;
    }
    new_line();
    return true;
  }
  void new_line() {
    ++line_;
    line_start_ = pos_;
  }

  // Reads the fields up to the record's end (its line end consumed).
  Error read_record(CsvRecord& record) {
    for (;;) {
      std::string field;
      Error e = !at_end() && text_[pos_] == '"' ? read_quoted(field) : read_plain(field);
      if (e) return e;
      record.push_back(std::move(field));
      if (at_end()) return std::nullopt;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // Both readers stop only at a comma, a line end or the end of the text.
      skip_line_end();
      return std::nullopt;
    }
  }

  Error read_plain(std::string& field) {
    size_t start = pos_;
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ',' || c == '\n') break;
      if (c == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n')) break;
      if (c == '"') return NewError("parse error on line %d, column %d: bare \" in non-quoted field", line_, column());
      ++pos_;
    }
    field.assign(text_.substr(start, pos_ - start));
    return std::nullopt;
  }

  Error read_quoted(std::string& field) {
    int open_line = line_;
    int open_column = column();
    ++pos_;
    for (;;) {
      if (at_end())
        return NewError("parse error on line %d, column %d: extraneous or missing \" in quoted-field", open_line,
                        open_column);
      char c = text_[pos_];
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (at_end() || text_[pos_] == ',' || text_[pos_] == '\n' ||
            (text_[pos_] == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n')))
          return std::nullopt;
        return NewError("parse error on line %d, column %d: extraneous or missing \" in quoted-field", line_, column());
      }
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        field += '\n';
        pos_ += 2;
        new_line();
        continue;
      }
      field += c;
      ++pos_;
      if (c == '\n') new_line();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

// The first code point of a UTF-8 text, or -1 when it does not decode.
int32_t first_code_point(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(0);
  if (b < 0x80) return b;
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || text.size() < n) return -1;
  int32_t cp = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool needs_quotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return is_white_space(first_code_point(field));
}

}  // namespace

CsvReadResult ReadCsv(std::string_view text) { return CsvReader(text).read(); }

std::string WriteCsvRecord(const CsvRecord& record) {
  std::string out;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& field = record[i];
    if (!needs_quotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace vo

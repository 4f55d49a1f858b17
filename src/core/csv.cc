/*
 * Reads and writes CSV text. CsvReader::Next skips blank lines, notes the line the record starts
 * on, then read_record takes fields through read_plain or read_quoted; these advance pos_ and call
 * new_line so lines and columns stay counted across quoted line breaks. The first fault is stored
 * and ends all further reading. ReadCsv drains a reader, requires every record to have the first
 * record's field count, and drops all records on any error. WriteCsvRecord quotes only the fields
 * needs_quotes picks.
 */
#include "core/csv.h"

#include <cstdint>

namespace vo {
namespace {

// The first code point of a UTF-8 text, or -1 when it does not decode.
int32_t first_code_point(std::string_view text) {
  // The text must not be empty; needs_quotes checks that first.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(0);
  if (b < 0x80) return b;
  // The lead byte gives the sequence length; a continuation byte (0x80 to 0xBF) gives 0 and so -1.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || text.size() < n) return -1;
  // The mask keeps the lead byte's payload bits: for the bytes C3 A9, n is 2, cp starts at 0x03
  // and becomes (0x03 << 6) | 0x29 = 0xE9.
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
  // A field that does not decode gives -1, which is not white space, so it is not quoted.
  return is_white_space(first_code_point(field));
}

}  // namespace

bool CsvReader::Next(CsvRecord& record) {
  record.clear();
  // Once a fault is stored, every later call returns false.
  if (fault_) return false;
  while (!at_end() && skip_line_end()) {
  }  // blank lines
  if (at_end()) return false;
  // Set before the fields are read, so a fault names the record's first line even when a quoted
  // field spans lines.
  record_line_ = line_;
  return read_record(record);
}

bool CsvReader::fail(CsvFault::Kind kind, int line, int column) {
  fault_ = CsvFault{kind, record_line_, line, column};
  return false;
}

// At a line end: "\n", "\r\n", or "\r" as the last byte of the text.
bool CsvReader::at_line_end() const {
  if (text_[pos_] == '\n') return true;
  // A "\r" followed by anything else is ordinary field data.
  return text_[pos_] == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n');
}

// Consumes a line end.
bool CsvReader::skip_line_end() {
  if (!at_line_end()) return false;
  // "\r\n" takes two bytes; "\n" or a final "\r" takes one.
  pos_ += text_[pos_] == '\r' && pos_ + 1 < text_.size() ? 2 : 1;
  new_line();
  return true;
}

void CsvReader::new_line() {
  ++line_;
  line_start_ = pos_;
}

// Reads the fields up to the record's end (its line end consumed).
bool CsvReader::read_record(CsvRecord& record) {
  for (;;) {
    std::string field;
    if (!(!at_end() && text_[pos_] == '"' ? read_quoted(field) : read_plain(field))) return false;
    record.push_back(std::move(field));
    // A comma as the last byte has already yielded the trailing empty field: "a," reads as ["a",
    // ""].
    if (at_end()) return true;
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    // Both field readers stop only at a comma, a line end or the end of the text.
    skip_line_end();
    return true;
  }
}

bool CsvReader::read_plain(std::string& field) {
  size_t start = pos_;
  while (!at_end() && text_[pos_] != ',' && !at_line_end()) {
    // The column is that of the quote itself.
    if (text_[pos_] == '"') return fail(CsvFault::Kind::BareQuote, line_, column());
    ++pos_;
  }
  field.assign(text_.substr(start, pos_ - start));
  return true;
}

bool CsvReader::read_quoted(std::string& field) {
  int open_line = line_;
  int open_column = column();
  // Steps past the opening quote; its position was saved for the UnclosedQuote fault.
  ++pos_;
  for (;;) {
    if (at_end()) return fail(CsvFault::Kind::UnclosedQuote, open_line, open_column);
    char c = text_[pos_];
    if (c == '"') {
      // A doubled quote inside quotes adds one quote to the field.
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
        field += '"';
        pos_ += 2;
        continue;
      }
      ++pos_;
      // The closing quote is consumed; the comma or line end after it is left for read_record.
      if (at_end() || text_[pos_] == ',' || at_line_end()) return true;
      return fail(CsvFault::Kind::AfterClosedQuote, line_, column());
    }
    // Handled apart so the pair counts as one new line and becomes one line feed.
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

CsvReadResult ReadCsv(std::string_view text) {
  CsvReadResult result;
  CsvReader reader(text);
  CsvRecord record;
  while (reader.Next(record)) {
    // A count mismatch breaks without a reader fault, so the fault check below cannot replace this
    // error.
    if (!result.records.empty() && record.size() != result.records.front().size()) {
      result.error = NewError("record on line %d: wrong number of fields", reader.record_line());
      break;
    }
    result.records.push_back(std::move(record));
  }
  if (const std::optional<CsvFault>& f = reader.fault()) {
    // Both quoted-field faults share one message.
    const char* what = f->kind == CsvFault::Kind::BareQuote ? "bare \" in non-quoted field"
                                                            : "extraneous or missing \" in quoted-field";
    // The position is the fault's own line and column, not the record's first line.
    result.error = NewError("parse error on line %d, column %d: %s", f->line, f->column, what);
  }
  if (result.error) result.records.clear();
  return result;
}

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
      // A quote is written twice inside the quoted field.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace vo

// CSV text: a strict reader and the matching writer, for the DID route import
// and export; the command line's list options read their values with the same
// reader.
//
// The form both sides agree on: fields separated by commas, records ended by
// a line feed (the reader also accepts a carriage return before it), a field
// optionally enclosed in double quotes with a double quote inside written
// twice. The reader is strict: a quote inside an unquoted field, or anything
// but a comma or a line end after a closing quote, is a fault; blank lines are
// skipped; leading blanks of a field are kept. It has no comment lines.
//
// Thread-safe: pure functions; a CsvReader is used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vo {

using CsvRecord = std::vector<std::string>;

// Where and why the reader stopped short of a record. Lines and columns count
// from 1; columns count bytes.
struct CsvFault {
  enum class Kind {
    BareQuote,         // a double quote inside an unquoted field: at the quote
    AfterClosedQuote,  // neither a comma nor a line end after a closing quote: at that byte
    UnclosedQuote,     // the text ends inside quotes: at the opening quote
  };
  Kind kind;
  int record_line;  // the line the record starts on
  int line;
  int column;
};

// Reads the records of a text one at a time. A quoted field may span lines; a
// carriage return and line feed inside it read as one line feed.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record, the blank lines before it skipped. False at the end of
  // the text, and at a fault, which `fault()` then describes.
  bool Next(CsvRecord& record);
  const std::optional<CsvFault>& fault() const { return fault_; }
  // The line the record last read starts on.
  int record_line() const { return record_line_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  int column() const { return static_cast<int>(pos_ - line_start_) + 1; }
  bool at_line_end() const;
  bool skip_line_end();
  void new_line();
  bool read_record(CsvRecord& record);
  bool read_plain(std::string& field);
  bool read_quoted(std::string& field);
  bool fail(CsvFault::Kind kind, int line, int column);

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  int record_line_ = 0;
  std::optional<CsvFault> fault_;
};

// Every record of the text, or the description of the first fault:
// "record on line N: wrong number of fields" (every record must have as many
// fields as the first one),
// "parse error on line N, column C: bare \" in non-quoted field",
// "parse error on line N, column C: extraneous or missing \" in quoted-field"
// (a record's line is the one it starts on).
struct CsvReadResult {
  std::vector<CsvRecord> records;
  Error error;
};
CsvReadResult ReadCsv(std::string_view text);

// One record as the writer writes it, line feed included. A field is enclosed
// in double quotes when it contains a comma, a double quote, a carriage return
// or a line feed, or begins with white space; other fields are written as
// they are.
std::string WriteCsvRecord(const CsvRecord& record);

}  // namespace vo

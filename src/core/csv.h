// CSV text: a strict reader and the matching writer, for the DID route import
// and export.
//
// The form both sides agree on: fields separated by commas, records ended by
// a line feed (the reader also accepts a carriage return before it), a field
// optionally enclosed in double quotes with a double quote inside written
// twice. The reader is strict: a quote inside an unquoted field, or anything
// but a comma or a line end after a closing quote, is a fault; blank lines are
// skipped; leading blanks of a field are kept; every record must have as many
// fields as the first one. It has no comment lines.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vo {

using CsvRecord = std::vector<std::string>;

// Every record of the text, or the reader's description of the first fault:
// "record on line N: wrong number of fields",
// "parse error on line N, column C: bare \" in non-quoted field",
// "parse error on line N, column C: extraneous or missing \" in quoted-field"
// (N and C count from 1; C counts bytes; a record's line is the one it starts
// on). A quoted field may span lines; a carriage return and line feed inside
// it read as one line feed.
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

// The strict CSV reader and its writer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/csv.h"

namespace vo {
namespace {

using Records = std::vector<CsvRecord>;

// Each case pairs a text with the records ReadCsv must return; gtest evaluates the streamed
// message only when the check fails, so r.error->message() is reached only when an error is
// present.
TEST(CsvReader, ReadsWhatTheFormatAllows) {
  struct Case {
    std::string text;
    Records records;
  };
  for (const Case& c : {
           // Empty text is not an error: it yields no records at all.
           Case{"", {}},
           Case{"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
           Case{"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
           Case{"\n\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},  // blank lines are skipped
           Case{" a, b \n", {{" a", " b "}}},                         // leading blanks are kept
           Case{"\"a,1\",\"say \"\"hi\"\"\"\n", {{"a,1", "say \"hi\""}}},
           Case{"\"two\nlines\",x\n", {{"two\nlines", "x"}}},
           Case{"\"two\r\nlines\",x\r\n", {{"two\nlines", "x"}}},
           Case{"a,\n,b\n", {{"a", ""}, {"", "b"}}},
           Case{"\"\",\"\"", {{"", ""}}},
           Case{"a\rb,c\r", {{"a\rb", "c"}}},  // a carriage return inside a field stays
           Case{"one", {{"one"}}},
       }) {
    CsvReadResult r = ReadCsv(c.text);
    EXPECT_FALSE(r.error) << c.text << ": " << r.error->message();
    EXPECT_EQ(r.records, c.records) << c.text;
  }
}

// Each case gives the expected message: a record fault names the physical line where the record
// starts, counting blank lines and lines inside quoted fields; a parse fault adds a 1-based
// column.
TEST(CsvReader, RefusesFaultsWithTheirPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {
           Case{"a,b\nc,d\ne,f,g\n", "record on line 3: wrong number of fields"},
           Case{"a,b\n\n\"x\ny\",z\nq\n", "record on line 5: wrong number of fields"},
           Case{"a,b\nc,d\"e\n", "parse error on line 2, column 4: bare \" in non-quoted field"},
           Case{"a,b\nc, \"d\"\n", "parse error on line 2, column 4: bare \" in non-quoted field"},
           Case{"a,b\n\"c\"d,e\n", "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
           Case{"a,b\nc,\"d\n\ne", "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
       }) {
    CsvReadResult r = ReadCsv(c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->message(), c.message) << c.text;
    // A fault returns no records, not even those read before it.
    EXPECT_TRUE(r.records.empty());
  }
}

// record_line is the line where the last returned record began; a fault also carries the line and
// column where it was found.
TEST(CsvReader, ReadsOneRecordAtATimeAndPlacesItsFault) {
  CsvReader reader("\na,b\n\"x\ny\",z\nq,\"r\"s\nnot read\n");
  CsvRecord record;
  ASSERT_TRUE(reader.Next(record));
  EXPECT_EQ(record, (CsvRecord{"a", "b"}));
  EXPECT_EQ(reader.record_line(), 2);
  ASSERT_TRUE(reader.Next(record));
  EXPECT_EQ(record, (CsvRecord{"x\ny", "z"}));
  EXPECT_EQ(reader.record_line(), 3);
  EXPECT_FALSE(reader.Next(record));
  ASSERT_TRUE(reader.fault());
  EXPECT_EQ(reader.fault()->kind, CsvFault::Kind::AfterClosedQuote);
  EXPECT_EQ(reader.fault()->record_line, 5);
  EXPECT_EQ(reader.fault()->line, 5);
  // In "q,\"r\"s" the characters q, comma, quote, r and quote are columns 1 to 5, so s is column
  // 6.
  EXPECT_EQ(reader.fault()->column, 6);
  EXPECT_FALSE(reader.Next(record));  // a fault ends the reading

  struct Case {
    std::string text;
    CsvFault::Kind kind;
    int record_line, line, column;
  };
  for (const Case& c : {
           Case{"ab\"c", CsvFault::Kind::BareQuote, 1, 1, 3},
           Case{"\n\"a\nb", CsvFault::Kind::UnclosedQuote, 2, 2, 1},
           Case{"x,\"a\n\"b", CsvFault::Kind::AfterClosedQuote, 1, 2, 2},
       }) {
    CsvReader r(c.text);
    EXPECT_FALSE(r.Next(record)) << c.text;
    ASSERT_TRUE(r.fault()) << c.text;
    EXPECT_EQ(r.fault()->kind, c.kind) << c.text;
    EXPECT_EQ(r.fault()->record_line, c.record_line) << c.text;
    EXPECT_EQ(r.fault()->line, c.line) << c.text;
    EXPECT_EQ(r.fault()->column, c.column) << c.text;
  }
  // Blank lines alone end the reading with no fault, which is how the end of the input differs
  // from a fault.
  CsvReader empty("\n\r\n");
  EXPECT_FALSE(empty.Next(record));
  EXPECT_FALSE(empty.fault());
}

// A field is quoted when it holds a comma, a quote, a carriage return or a line feed, or when it
// starts with white space; trailing blanks and empty fields are written bare.
TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    CsvRecord record;
    std::string text;
  };
  for (const Case& c : {
           Case{{"Tenant name", "Pattern"}, "Tenant name,Pattern\n"},
           Case{{"t1", "+49,1"}, "t1,\"+49,1\"\n"},
           Case{{"say \"hi\"", "x"}, "\"say \"\"hi\"\"\",x\n"},
           Case{{"a\rb", "c\nd"}, "\"a\rb\",\"c\nd\"\n"},
           Case{{" lead", "trail "}, "\" lead\",trail \n"},
           Case{{"\tx", "\xC2\xA0y"}, "\"\tx\",\"\xC2\xA0y\"\n"},  // any white space, U+00A0 included
           Case{{"", ""}, ",\n"},
       }) {
    EXPECT_EQ(WriteCsvRecord(c.record), c.text);
  }
}

// A record written by WriteCsvRecord must be read back into the same fields by ReadCsv.
TEST(CsvWriter, WhatItWritesReadsBack) {
  Records records = {{"Tenant name", "Pattern"}, {" a,\"b\"", "x\r\ny"}, {"", "+1*"}, {"\"", ","}};
  std::string text;
  for (const CsvRecord& r : records) text += WriteCsvRecord(r);
  CsvReadResult back = ReadCsv(text);
  ASSERT_FALSE(back.error) << back.error->message();
  records[1][1] = "x\ny";  // a carriage return and line feed inside a quoted field read as one line feed
  EXPECT_EQ(back.records, records);
}

}  // namespace
}  // namespace vo

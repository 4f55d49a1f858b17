// Captures one log (the debug lines on stderr or the structured records on
// stdout) into a temporary file for the object's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

namespace vo::testing {

class Capture {
 public:
  explicit Capture(bool structured) : structured_(structured), file_(std::tmpfile()) {
    if (structured_) {
      log::SetStructuredOutput(file_);
    } else {
      log::SetDebugOutput(file_);
    }
  }
  ~Capture() {
    if (structured_) {
      log::SetStructuredOutput(stdout);
    } else {
      log::SetDebugOutput(stderr);
    }
    if (file_) std::fclose(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Null when no temporary file could be made.
  FILE* file() const { return file_; }

  // Everything written so far; later writes still append.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

  // The text split into lines; the last line must be ended.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string t = text();
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(t.substr(start, nl - start));
    }
    EXPECT_EQ(start, t.size()) << "the last line has no line end";
    return out;
  }

  // The structured records, one JSON object per line.
  std::vector<nlohmann::ordered_json> records() {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& line : lines()) {
      if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }

 private:
  bool structured_;
  FILE* file_;
};

}  // namespace vo::testing

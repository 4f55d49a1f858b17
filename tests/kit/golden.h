// The expected texts of tests/unit/data, read whole: from VO_TEST_DATA when
// set (ctest sets it), else beside the sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vo::testing {

// The file NAME of tests/unit/data/apache (a site or include as written);
// without VO_TEST_DATA it is looked for beside the calling test's own folder
// of tests/unit.
inline std::string ApacheGolden(const std::string& name, std::string here = __builtin_FILE()) {
  const char* dir = std::getenv("VO_TEST_DATA");
  std::string path = (dir && *dir) ? std::string(dir) + "/apache/" + name
                                   : here.substr(0, here.rfind('/')) + "/../data/apache/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vo::testing

// The shared library exports exactly the names of the export list.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

std::set<std::string> export_list() {
  std::ifstream in(CAMERA_SENSOR_EXPORTS_PATH);
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

std::set<std::string> defined_dynamic_symbols() {
  std::string out;
  int rc = testing_support::run({"/bin/sh", "-c", std::string("nm -D --defined-only ") + CAMERA_SENSOR_LIB_PATH}, {},
                                &out);
  EXPECT_EQ(rc, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, type, name;
    if (fields >> value >> type >> name) names.insert(name);
  }
  return names;
}

TEST(CameraSensorExport, LibraryExportsExactlyTheList) {
  std::set<std::string> listed = export_list();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(defined_dynamic_symbols(), listed);
}

}  // namespace

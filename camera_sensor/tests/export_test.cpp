// The shared library exports exactly the names of the export list.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/test_support.h"

namespace {

// Keeps one name per line and skips blank lines and lines starting with '#'. A list that cannot be
// opened gives an empty set.
std::set<std::string> export_list() {
  std::ifstream in(CAMERA_SENSOR_EXPORTS_PATH);
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

TEST(CameraSensorExport, LibraryExportsExactlyTheList) {
  std::set<std::string> listed = export_list();
  // Stops on an unreadable or empty list before anything is compared with it.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(testing_support::exported_symbols(CAMERA_SENSOR_LIB_PATH), listed);
}

}  // namespace

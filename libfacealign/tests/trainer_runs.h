// What the trainers' tests share (fa_train here, far_train beside the
// attribute library): a run that must fail at once, before any work.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace trainer_runs {

// A place where a trainer's outputs cannot be written.
struct Unwritable {
  const char* name;
  // argv run there, dir being the outputs' folder and room the bytes a file
  // may take; empty when this host cannot make it.
  std::vector<std::string> (*wrap)(const std::vector<std::string>& argv, const std::string& dir, size_t room);
  const char* says;  // the reason the failure line gives
};

inline void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.name; }

inline const Unwritable kUnwritable[] = {
    {"DiskThatFills",
     [](const std::vector<std::string>& argv, const std::string&, size_t room) {
       return testing_support::with_file_size_limit(argv, room);
     },
     "File too large"},
    {"ReadOnlyFolder",
     [](const std::vector<std::string>& argv, const std::string& dir, size_t) {
       return testing_support::with_read_only_folder(argv, dir);
     },
     "Read-only file system"},
};

inline std::string unwritable_name(const ::testing::TestParamInfo<Unwritable>& info) { return info.param.name; }

// Runs argv, a trainer whose outputs cannot be written, with its streams in
// logs: it must exit 1, print nothing and say exactly line. That nothing was
// printed shows that it failed before any work, which a wall time cannot
// show on a loaded host.
inline void expect_fails_at_once(const std::vector<std::string>& argv, const testing_support::TempDir& logs,
                                 const std::string& line) {
  testing_support::Process trainer;
  ASSERT_TRUE(trainer.start(argv, {}, logs / "stdout", logs / "stderr"));
  const int status = trainer.wait(std::chrono::minutes(5));
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing_support::read_file(logs / "stderr"), line + "\n");
  EXPECT_EQ(testing_support::read_file(logs / "stdout"), "") << "the run did work before failing";
}

}  // namespace trainer_runs

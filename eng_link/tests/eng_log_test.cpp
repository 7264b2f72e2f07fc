// The log sink: levels, the line format, and lines from many threads.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eng_link/eng_log.h"
#include "platform/log_capture.h"

namespace {

// The level belongs to the whole process, so a test that changes it must put it back for the next
// one. The destructor does so even when an ASSERT leaves the test early.
class LevelGuard {
 public:
  LevelGuard() : saved_(EngLog::level()) {}
  ~LevelGuard() { EngLog::setLevel(saved_); }

 private:
  int saved_;
};

TEST(EngLogTest, EachLevelAddsOneSink) {
  LevelGuard guard;
  // level -> which of error, warn, debug, info are logged
  struct Row {
    int level;
    bool error, warn, debug, info;
  };
  const Row rows[] = {
      {-1, false, false, false, false}, {0, false, false, false, false}, {1, true, false, false, false},
      {2, true, true, false, false},    {3, true, true, true, false},    {4, true, true, true, true},
      {17, true, true, true, true},
  };
  for (const Row& r : rows) {
    // A new capture for each row keeps lines of earlier levels from satisfying the checks.
    platform::LogCapture cap;
    EngLog::setLevel(r.level);
    EngLog::error("e-line");
    EngLog::warn("w-line");
    EngLog::debug("d-line");
    EngLog::info("i-line");
    SCOPED_TRACE("level " + std::to_string(r.level));
    EXPECT_EQ(cap.contains("e-line"), r.error);
    EXPECT_EQ(cap.contains("w-line"), r.warn);
    EXPECT_EQ(cap.contains("d-line"), r.debug);
    EXPECT_EQ(cap.contains("i-line"), r.info);
  }
}

// No level is set here, so the level in force has to let info lines through, which takes at least
// 4.
TEST(EngLogTest, EntriesCarryTagPriorityAndThreadPrefix) {
  LevelGuard guard;
  platform::LogCapture cap;
  int tid = static_cast<int>(syscall(SYS_gettid));
  EngLog::info("hello %d", 7);
  EngLog::error("bad %s", "thing");
  auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // Errors have debug priority too, so the priority does not tell the kinds apart. The info
    // prefix differs from the error prefix by its leading space.
    EXPECT_EQ(e.prio, ANDROID_LOG_DEBUG);
    EXPECT_EQ(e.tag, "TOLVD:");
  }
  EXPECT_EQ(entries[0].msg, " [tid:" + std::to_string(tid) + "]hello 7\r\n");
  EXPECT_EQ(entries[1].msg, "[tid:" + std::to_string(tid) + "]bad thing\r\n");
}

TEST(EngLogTest, LongMessageIsCutBeforeThePrefix) {
  LevelGuard guard;
  platform::LogCapture cap;
  std::string message;
  for (int i = 0; i < 2000; ++i) message += static_cast<char>('a' + i % 26);
  EngLog::info("%s", message.c_str());
  int tid = static_cast<int>(syscall(SYS_gettid));
  ASSERT_EQ(cap.entries().size(), 1u);
  // The limit of 1023 characters applies to the message alone. Prefix and line end are added
  // afterwards, so a long message never pushes them out.
  EXPECT_EQ(cap.entries()[0].msg, " [tid:" + std::to_string(tid) + "]" + message.substr(0, 1023) + "\r\n");
}

TEST(EngLogTest, ThreadsLoggingAtOnceGiveWholeEntries) {
  LevelGuard guard;
  platform::LogCapture cap;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own element without a lock. The values
  // are read only after the joins.
  std::vector<int> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tids] {
      tids[t] = static_cast<int>(syscall(SYS_gettid));
      std::string pad(300, static_cast<char>('A' + t));
      for (int i = 0; i < kLines; ++i) EngLog::warn("thread %d line %d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto entries = cap.entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kLines));
  // The pattern allows one digit for the thread and the letters A to H, so it has to change if
  // kThreads goes above 8.
  std::regex line("\\[tid:(\\d+)\\]thread (\\d) line (\\d+) ([A-H]{300})\r\n");
  std::vector<int> seen(kThreads, 0);
  for (const auto& e : entries) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.msg, m, line)) << e.msg;
    int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), tids[t]);
    EXPECT_EQ(m[4].str(), std::string(300, static_cast<char>('A' + t)));
    // Threads may mix in any order, but the lines of one thread must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(std::stoi(m[3]), seen[t]++);
  }
}

}  // namespace

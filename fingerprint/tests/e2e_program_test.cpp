// The fingerprint road with every part a program: fpsim plays the sensor
// (Brine, and the other models with a driver), fingerprint_ta (or its factory build) serves the port, and fp_e2e
// and fpctl are the clients.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fingerprint/tests/e2e_fixture.h"

namespace {

using e2e_test::kUserId;
using testing_support::read_file;
using testing_support::wait_until;

class E2eProgramTest : public e2e_test::E2eProgramFixture {};

TEST_F(E2eProgramTest, EnrolVerifyRestartAndVerifyAgain) {
  start_ta();
  std::string out;
  const std::string replies = root_ / "replies";
  ASSERT_TRUE(testing_support::make_dirs(replies));
  // An earlier road's reply of a finger this one does not verify goes, as
  // its record names it; the user's files stay, of the replies' naming too.
  ASSERT_TRUE(testing_support::write_file(replies + "/213-finger-7.bin", "old"));
  ASSERT_TRUE(testing_support::write_file(replies + "/.written-by-fp_e2e",
                                          "# written by fp_e2e; a rerun removes the files named below that it does "
                                          "not write again\n213-finger-7.bin\n"));
  ASSERT_TRUE(testing_support::write_file(replies + "/213-finger-7.bin.txt", "mine"));
  ASSERT_TRUE(testing_support::write_file(replies + "/213-finger-8.bin", "mine"));
  ASSERT_EQ(run(FP_E2E_PROGRAM,
                {"--model", "brine", "--enroll", "3", "--touches", "12", "--verify", "3,4", "--replies", replies}, &out),
            0)
      << out;
  EXPECT_EQ(testing_support::list_dir(replies),
            (std::vector<std::string>{".written-by-fp_e2e", "213-finger-3.bin", "213-finger-4.bin",
                                      "213-finger-7.bin.txt", "213-finger-8.bin"}));
  EXPECT_NE(out.find("word2=0\n"), std::string::npos) << out;  // 206
  EXPECT_NE(out.find("208 enrol end: 0\n"), std::string::npos) << out;
  const long long id = number_after(out, "206 enrol start: id=");
  ASSERT_GT(id, 0) << out;
  EXPECT_NE(out.find("matched=" + std::to_string(id) + " result=0, token ok"), std::string::npos) << out;
  // Finger 4: no match, and a result of the no-match kind.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("verify finger 4 [^\\n]* matched=0 result=(-?[0-9]+)"))) << out;
  const int impostor = std::stoi(m[1]);
  EXPECT_TRUE(impostor == -3186 || impostor == 0 || impostor == -3187) << impostor;
  // The id list went to the device: request 3 in fpsim's log, count 1 and the id.
  char ids[48];
  snprintf(ids, sizeof(ids), "01 00 00 00 %02x %02x %02x %02x", unsigned(id & 0xFF), unsigned((id >> 8) & 0xFF),
           unsigned((id >> 16) & 0xFF), unsigned((id >> 24) & 0xFF));
  EXPECT_TRUE(wait_until([&] {
    std::string log = read_file(root_ / "fpsim.log");
    return log.find(std::string("report 3: ") + ids) != std::string::npos;
  })) << read_file(root_ / "fpsim.log");
  // The token of the match, as fpctl checks it: the enrolment's user id.
  std::string checked;
  EXPECT_EQ(run(FPCTL_PROGRAM, {"check-token", replies + "/213-finger-3.bin"}, &checked), 0) << checked;
  EXPECT_NE(checked.find(kUserId), std::string::npos) << checked;
  EXPECT_NE(checked.find("mac=ok\n"), std::string::npos) << checked;
  EXPECT_EQ(run(FPCTL_PROGRAM, {"check-token", replies + "/213-finger-4.bin"}, &checked), 1) << checked;
  const std::string group = text_after(out, "202 group ");
  const std::string authenticator = text_after(out.substr(out.find("208 enrol end")), "253 authenticator id: ");
  ASSERT_FALSE(authenticator.empty()) << out;

  // Restarted on the same device root: the stored calibration is checked by
  // one frame's dummy column, without a search.
  stop_ta();
  ASSERT_TRUE(fpsim::control("trace clear"));
  start_ta();
  ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
  EXPECT_NE(out.find("word83=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bkg_saved=1\n"), std::string::npos) << out;
  std::vector<std::string> t = trace();
  EXPECT_EQ(lines_with(t, " frame 0x78 "), 1u);
  EXPECT_EQ(lines_with(t, " partial "), 0u);
  EXPECT_EQ(lines_with(t, "exchange reg=44 "), 0u);
  // A second 201 answers from what it stored, without a transfer.
  ASSERT_TRUE(fpsim::control("trace clear"));
  ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
  EXPECT_NE(out.find("bkg_saved=1\n"), std::string::npos) << out;
  EXPECT_TRUE(trace().empty());

  // The group's template, the same authenticator id, and finger 3 again.
  ASSERT_EQ(run(FP_E2E_PROGRAM,
                {"--model", "brine", "--enroll", "3", "--touches", "0", "--verify", "3,4", "--group", group, "--seed", "1"},
                &out),
            0)
      << out;
  EXPECT_NE(out.find("226 templates: 1\n"), std::string::npos) << out;
  EXPECT_EQ(text_after(out, "253 authenticator id: "), authenticator) << out;
  EXPECT_NE(out.find("matched=" + std::to_string(id) + " "), std::string::npos) << out;
}

TEST_F(E2eProgramTest, FactoryImagesAsBitmapFiles) {
  start_ta(FP_TA_FACTORY_PROGRAM);
  std::string out;
  ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
  ASSERT_NE(out.find("word83=0\n"), std::string::npos) << out;
  ASSERT_TRUE(fpsim::control("finger 3 0"));
  const std::string dir = root_ / "images";
  ASSERT_TRUE(testing_support::make_dirs(dir));
  // What an earlier fetch of 236 that handed out six bitmaps left, as its
  // record names them, and files it did not write, of the bitmaps' naming
  // too: the first go, the others stay.
  const std::vector<std::string> others = {"236-04.bmp", "236-4.bmp.txt", "236-7.bmp", "245-7.bmp", "notes.txt"};
  for (const std::string& name : others) ASSERT_TRUE(testing_support::write_file(dir + "/" + name, "mine"));
  std::string record = "# written by fpctl fetch 236; a rerun removes the files named below that it does not write again\n";
  for (int i = 0; i < 6; ++i) record += "236-" + std::to_string(i) + ".bmp\n";
  ASSERT_TRUE(testing_support::write_file(dir + "/.written-by-fpctl-fetch-236", record));
  for (const char* name : {"236-4.bmp", "236-5.bmp"}) ASSERT_TRUE(testing_support::write_file(dir + "/" + name, "old"));
  ASSERT_EQ(run(FPCTL_PROGRAM, {"fetch", "236", "--out", root_ / "236.bin", "--bmp", dir}, &out), 0) << out;
  EXPECT_NE(out.find("length=23606\n"), std::string::npos) << out;
  const std::string all = read_file(root_ / "236.bin");
  ASSERT_EQ(all.size(), 23606u);
  const size_t offsets[] = {0, 6144, 12288, 18432};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string file = read_file(dir + "/236-" + std::to_string(i) + ".bmp");
    ASSERT_EQ(file.size(), 5174u);
    EXPECT_EQ(file, all.substr(offsets[i], 5174));
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(file.substr(54 + 1020, 4), std::string("\xFF\xFF\xFF\x00", 4));
  }
  std::vector<std::string> left = {".written-by-fpctl-fetch-236", "236-0.bmp", "236-1.bmp", "236-2.bmp", "236-3.bmp"};
  left.insert(left.end(), others.begin(), others.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(testing_support::list_dir(dir), left);

  ASSERT_EQ(run(FPCTL_PROGRAM, {"fetch", "245", "--out", root_ / "245.bin", "--bmp", dir}, &out), 0) << out;
  EXPECT_NE(out.find("length=12296\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(root_ / "245.bin").size(), 12296u);
  EXPECT_EQ(read_file(dir + "/245-1.bmp").size(), 5174u);

  // Its lines lost (`| head -1`): the fetch fails with its set as it was.
  const std::vector<std::string> before = testing_support::list_dir(dir);
  const std::string recorded = read_file(dir + "/.written-by-fpctl-fetch-236");
  ASSERT_TRUE(testing_support::write_file(dir + "/236-0.bmp", "mine"));
  EXPECT_EQ(testing_support::run_into_left_pipe({FPCTL_PROGRAM, "fetch", "236", "--bmp", dir}, env_, root_ / "err",
                                                std::chrono::seconds(60)),
            1);
  EXPECT_EQ(read_file(root_ / "err"), "fpctl: cannot write the standard output: the reader closed the pipe\n");
  EXPECT_EQ(testing_support::list_dir(dir), before);
  EXPECT_EQ(read_file(dir + "/236-0.bmp"), "mine");
  EXPECT_EQ(read_file(dir + "/.written-by-fpctl-fetch-236"), recorded);

  // The fetched output named through a link to a file an earlier record
  // names is the fetch's own: it stays, and nothing is said of it.
  ASSERT_TRUE(testing_support::write_file(dir + "/whole.bin", "an earlier fetch's"));
  ASSERT_TRUE(testing_support::write_file(
      dir + "/.written-by-fpctl-fetch-236",
      "# written by fpctl fetch 236; a rerun removes the files named below that it does not write again\nwhole.bin\n"));
  ASSERT_EQ(::symlink((dir + "/whole.bin").c_str(), (root_ / "whole").c_str()), 0);
  ASSERT_EQ(run(FPCTL_PROGRAM, {"fetch", "236", "--out", root_ / "whole", "--bmp", dir}, &out), 0) << out;
  EXPECT_EQ(read_file(dir + "/whole.bin").size(), 23606u);
  EXPECT_EQ(out.find("no longer"), std::string::npos) << out;
}

TEST_F(E2eProgramTest, MessagesShorterThanTheCommandWordAreRefusedAndTheDriverStays) {
  start_ta();
  std::string out;
  ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
  ASSERT_NE(out.find("word83=0\n"), std::string::npos) << out;
  const uint32_t product = fpsim::model_info(fpsim::Model::brine).product_id;
  int fd = fp_client::connect_port();
  ASSERT_GE(fd, 0);
  // 0xFB zero-filled would be 251, which releases the driver until a restart.
  const std::vector<std::vector<uint8_t>> messages = {{0xFB}, {0xFB, 0x00}, {0xFB, 0x00, 0x00}, {0xD8, 0x00}};
  for (const std::vector<uint8_t>& m : messages) {
    SCOPED_TRACE(fp_client::hex_lines(m));
    std::vector<uint8_t> reply;
    ASSERT_EQ(fp_client::exchange(fd, m, &reply), 1024);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), reply.begin()));
    EXPECT_EQ(int32_t(fp_client::word(reply, 0)), -1);
    EXPECT_EQ(int32_t(fp_client::word(reply, 1)), -1);
    ASSERT_EQ(fp_client::exchange(fd, fp_client::make_request(216), &reply), 1024);
    EXPECT_EQ(fp_client::word(reply, 0), product);
    EXPECT_EQ(fp_client::word(reply, 1), 0u);
  }
  close(fd);
  EXPECT_TRUE(ta_.running());
}

// A stopped program still takes connections, and never answers: the road
// waits for it as long as for any answer, then names the program and what
// went unanswered, whether it stopped before the road or on the way. It
// waits once: not a second time after the first ran out (a command tried
// again), which would end at twice the deadline, the deadline's length being
// the room for load. A road that never ends is told by the wait's own cap.
struct Stopped {
  const char* name;
  bool fingerprint_ta;  // or fpsim
  const char* once;     // stopped when this is on fp_e2e's standard output; before the road when empty
  const char* says;     // the whole of standard error, a regular expression
  // Stopped instead once fpsim has answered the road's first command and
  // then the service's first transfer: the service's reply waits on it.
  bool in_the_services_wait = false;
};

void PrintTo(const Stopped& s, std::ostream* os) { *os << s.name; }

class E2eStoppedProgramTest : public E2eProgramTest, public ::testing::WithParamInterface<Stopped> {};

TEST_P(E2eStoppedProgramTest, EndsTheRoadAtTheDeadlineNamingTheProgram) {
  const Stopped& c = GetParam();
  const std::chrono::milliseconds deadline(fpsim::kAnswerWithinMs);
  start_ta();
  const pid_t stopped = c.fingerprint_ta ? ta_.pid() : fpsim_.pid();
  if (!*c.once && !c.in_the_services_wait) {
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  }
  testing_support::Process road;
  const std::string out = root_ / "out";
  // Timed from no later than the wait that goes unanswered began, or an
  // unanswered wait would seem shorter than it was and a second one fit
  // under twice the deadline.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(road.start({FP_E2E_PROGRAM, "--model", "brine", "--enroll", "3", "--touches", "4", "--verify", "3"},
                         env_, out, root_ / "err"));
  if (*c.once) {
    // The road writes the line whole, then asks on: every request left
    // unanswered after the stop was sent after the last look that did not
    // find the line began, however late the look that finds it comes.
    ASSERT_TRUE(wait_until([&] {
      const auto look = std::chrono::steady_clock::now();
      const bool found = read_file(out).find(c.once) != std::string::npos;
      if (!found) began = look;
      return found;
    })) << read_file(out);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  }
  if (c.in_the_services_wait) {
    const std::string log = root_ / "fpsim.log";
    ASSERT_TRUE(wait_until([&] {
      const std::string text = read_file(log);
      const size_t lift = text.find("control lift\n");
      return lift != std::string::npos && text.find("\nspi ", lift) != std::string::npos;
    })) << read_file(log);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    began = std::chrono::steady_clock::now();
  }
  const int status = road.wait(deadline + testing_support::kPatience);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  kill(stopped, SIGCONT);
  if (status == -1) road.stop(SIGKILL);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_file(root_ / "err");
  EXPECT_TRUE(std::regex_match(err, std::regex(c.says))) << err;
  EXPECT_GE(took.count(), deadline.count()) << "ms";
  EXPECT_LT(took.count(), 2 * deadline.count()) << "ms";
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, E2eStoppedProgramTest,
    ::testing::Values(
        Stopped{"SimulatorBeforeTheRoad", false, "",
                "fp_e2e: fpsim: lift: no answer within 10 s \\(is fpsim running\\?\\)\n"},
        Stopped{"ServiceBeforeTheRoad", true, "", "fp_e2e: fingerprint_ta: no reply to 201 within 10 s\n"},
        Stopped{"ServiceDuringTheEnrolment", true, "touch 1/4",
                "fp_e2e: fingerprint_ta: no reply to [0-9]+ within 10 s\n"},
        // The service's wait for the sensor is what runs out: the line names
        // fpsim, which holds the road, after a short look of its own.
        Stopped{"SimulatorInTheServicesWait", false, "",
                "fp_e2e: fpsim: no answer within 2 s, and fingerprint_ta, which waits on it, gave no reply to "
                "[0-9]+ within 10 s\n",
                true}),
    [](const ::testing::TestParamInfo<Stopped>& info) { return std::string(info.param.name); });

TEST_F(E2eProgramTest, AFingerNotEnrolledFailsTheRoad) {
  start_ta();
  std::string out;
  // Nothing enrolled in the group named: the finger that should match does not.
  ASSERT_EQ(run(FP_E2E_PROGRAM,
                {"--model", "brine", "--enroll", "4", "--touches", "0", "--group", "4242", "--verify", "4"}, &out),
            1)
      << out;
  EXPECT_NE(out.find("FAIL"), std::string::npos) << out;
  EXPECT_EQ(run(FP_E2E_PROGRAM, {"--model", "nonesuch", "--enroll", "4", "--touches", "1", "--verify", "4"}, &out),
            2);
}

// The accuracy run of the road in small: fp_road starts its own fpsim and
// fingerprint_ta. Without sensor noise every capture of a touch is the same
// frame, and no impostor touch may change its verdict across a genuine
// match (with its template update), a repetition or a restart.
TEST(RoadAccuracyRun, SmallRunWithoutNoiseKeepsEveryImpostorVerdict) {
  std::string out;
  ASSERT_EQ(testing_support::run({FP_ROAD_PROGRAM, "--fingers", "3", "--touches", "6", "--attempts", "1", "--rounds",
                                  "2", "--noise", "0", "--ta", FP_TA_PROGRAM, "--fpsim", FPSIM_PROGRAM},
                                 {}, &out, std::chrono::seconds(240)),
            0)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("road genuine +([0-9]+) +([0-9]+) "))) << out;
  EXPECT_EQ(m[1], "6");
  EXPECT_GE(std::stoi(m[2]), 5) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("road impostor, all +([0-9]+) "))) << out;
  EXPECT_EQ(m[1], "18");
  EXPECT_TRUE(std::regex_search(out, std::regex("harness method genuine, same touches +6 ")));
  EXPECT_TRUE(std::regex_search(out, std::regex("harness method impostor, same touches +6 ")));
  EXPECT_TRUE(std::regex_search(out, std::regex("across the genuine attempt +0 +0 +6\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("on a plain repetition +0 +0 +6\n"))) << out;
}

// The road and the factory images on the other models that fpsim plays.
struct ModelCase {
  const char* model;
  int width;
  int height;
  size_t step;          // one bitmap every step bytes in the image outputs
  size_t factory_size;  // 236
  size_t debug_size;    // 245 (0: the model captures no debug images)
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

class E2eModelTest : public E2eProgramTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    E2eProgramTest::SetUp();
    ASSERT_TRUE(fpsim::control(std::string("model ") + GetParam().model));
  }
};

TEST_P(E2eModelTest, EnrolAndVerify) {
  const ModelCase& c = GetParam();
  start_ta();
  std::string out;
  const std::string replies = root_ / "replies";
  ASSERT_TRUE(testing_support::make_dirs(replies));
  ASSERT_EQ(run(FP_E2E_PROGRAM,
                {"--model", c.model, "--enroll", "3", "--touches", "12", "--verify", "3,4", "--replies", replies}, &out),
            0)
      << out;
  fpsim::Model model = fpsim::Model::brine;
  ASSERT_TRUE(fpsim::parse_model(c.model, &model));
  char product[32];
  snprintf(product, sizeof(product), "216 product id: 0x%02x\n", fpsim::model_info(model).product_id);
  EXPECT_NE(out.find(product), std::string::npos) << out;
  const long long id = number_after(out, "206 enrol start: id=");
  ASSERT_GT(id, 0) << out;
  EXPECT_NE(out.find("matched=" + std::to_string(id) + " result=0, token ok"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("verify finger 4 [^\\n]* matched=0 "))) << out;
  std::string checked;
  EXPECT_EQ(run(FPCTL_PROGRAM, {"check-token", replies + "/213-finger-3.bin"}, &checked), 0) << checked;
  EXPECT_NE(checked.find(kUserId), std::string::npos) << checked;
  EXPECT_EQ(run(FPCTL_PROGRAM, {"check-token", replies + "/213-finger-4.bin"}, &checked), 1) << checked;
}

TEST_P(E2eModelTest, FactoryImages) {
  const ModelCase& c = GetParam();
  start_ta(FP_TA_FACTORY_PROGRAM);
  std::string out;
  ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
  ASSERT_NE(out.find("word83=0\n"), std::string::npos) << out;
  ASSERT_TRUE(fpsim::control("finger 3 0"));
  const std::string dir = root_ / "images";
  ASSERT_TRUE(testing_support::make_dirs(dir));
  ASSERT_EQ(run(FPCTL_PROGRAM, {"fetch", "236", "--out", root_ / "236.bin", "--bmp", dir}, &out), 0) << out;
  const std::string all = read_file(root_ / "236.bin");
  ASSERT_EQ(all.size(), c.factory_size);
  const size_t file_size = 1078 + static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
  auto u32 = [](const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const size_t at = i * c.step;
    EXPECT_EQ(all.substr(at, 2), "BM");
    EXPECT_EQ(u32(all, at + 2), file_size);
    EXPECT_EQ(u32(all, at + 18), static_cast<uint32_t>(c.width));
    EXPECT_EQ(u32(all, at + 22), static_cast<uint32_t>(c.height));
    const std::string file = read_file(dir + "/236-" + std::to_string(i) + ".bmp");
    ASSERT_EQ(file.size(), file_size);
    EXPECT_EQ(file, all.substr(at, file_size));
  }
  ASSERT_EQ(run(FPCTL_PROGRAM, {"fetch", "245", "--out", root_ / "245.bin"}, &out), 0) << out;
  EXPECT_EQ(read_file(root_ / "245.bin").size(), c.debug_size);
}

INSTANTIATE_TEST_SUITE_P(Models, E2eModelTest,
                         ::testing::Values(ModelCase{"wisp", 48, 48, 4096, 15670, 8200},
                                           ModelCase{"sorrel", 96, 112, 12288, 48694, 24584},
                                           ModelCase{"tansy", 96, 112, 12288, 48694, 24584},
                                           ModelCase{"quill", 88, 88, 9216, 68192, 0}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.model); });

}  // namespace

// The sensor adapter over the simulated sensor, with recording fills in
// place of the model drivers.
#include <gtest/gtest.h>
#include <tee/heap.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::Model;

// What the fills and the operations were asked.
struct Record {
  std::vector<std::string> fills;  // "<model> <id>"
  // The table the last fill was given, kept so a test can compare its address with the one the
  // adapter hands out.
  sensor_ops* table = nullptr;
  std::vector<int> positions;       // operations called
  std::vector<std::string> args;
  // Any value other than 0 makes the fill return it at once and leave the table as it was.
  int fill_result = 0;
};
// The operations are plain function pointers with no context argument, so what they record has to
// go through a global. The fixture resets it before each test.
Record g_rec;

// Each N gives a separate function, so an entry wired to the wrong position shows up both in the
// recorded number and in the result of 1000 + N.
template <int N>
int op_void() {
  g_rec.positions.push_back(N);
  return 1000 + N;
}
template <int N>
int op_int(int a) {
  g_rec.positions.push_back(N);
  g_rec.args.push_back(std::to_string(a));
  return 1000 + N;
}
// The first byte behind the pointer is recorded rather than the address, which shows that the
// caller's buffer arrived and could be read.
template <int N>
int op_ptr(uint8_t* p) {
  g_rec.positions.push_back(N);
  g_rec.args.push_back(p ? std::to_string(p[0]) : "null");
  return 1000 + N;
}

// The config is only tested for null and never read, so a test may pass any made-up address. The
// result is -1 unless the shared image buffer exists, which makes the order of allocation and
// create visible to the caller.
int op_create(protocol_config* config) {
  g_rec.positions.push_back(5);
  g_rec.args.push_back(config ? "config" : "null");
  return sensor_get_imgbuf() ? 1005 : -1;  // the shared buffers exist by then
}
int op_get_proper_image(uint8_t* image, int size, int mode) {
  g_rec.positions.push_back(7);
  g_rec.args.push_back(std::to_string(image[0]) + " " + std::to_string(size) + " " + std::to_string(mode));
  return 1007;
}
int op_enroll_start(uint64_t user_id) {
  g_rec.positions.push_back(20);
  g_rec.args.push_back(std::to_string(user_id));
  return 1020;
}
int op_press_detect_texture(const uint8_t* image, int type) {
  g_rec.positions.push_back(24);
  g_rec.args.push_back(std::to_string(image[0]) + " " + std::to_string(type));
  return 1024;
}
int op_tell_bkg(const uint8_t* image) {
  g_rec.positions.push_back(25);
  g_rec.args.push_back(std::to_string(image[0]));
  return 1025;
}
// Writes through both pointers but records no arguments, so the table of calls expects an empty
// text for it. The same goes for op_nav_track and op_nav_get_result.
int op_authenticate(int* count, int* matched) {
  g_rec.positions.push_back(26);
  *count = 3;
  *matched = 4;
  return 1026;
}
int op_nav_track(int* state) {
  g_rec.positions.push_back(29);
  *state = 16;
  return 1029;
}
int op_nav_get_result(int* direction) {
  g_rec.positions.push_back(30);
  *direction = 2;
  return 1030;
}
int op_image_check_result(const uint8_t* image, int* result) {
  g_rec.positions.push_back(31);
  g_rec.args.push_back(std::to_string(image[0]));
  *result = 7;
  return 1031;
}
// Reads the first byte of the output buffer without writing it, which is enough to show that the
// right buffer was passed along with the index.
int op_get_debug_image(int index, uint8_t* out) {
  g_rec.positions.push_back(46);
  g_rec.args.push_back(std::to_string(index) + " " + std::to_string(out[0]));
  return 1046;
}
int op_image_check(const uint8_t* image, int a, int b, int c) {
  g_rec.positions.push_back(49);
  g_rec.args.push_back(std::to_string(image[0]) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                       std::to_string(c));
  return 1049;
}

// Every position, each with an operation of its own.
void fill_all(sensor_ops* ops) {
  ops->template_version = 2;
  ops->image_size = 4160;
  // From here on the number in each operation is the position of the entry in the table, counted
  // in pointer-sized words: create is 5 and image_check is 49. Moving a member means changing its
  // number here and in the table of calls.
  ops->create = op_create;
  ops->destroy = op_void<6>;
  ops->get_proper_image = op_get_proper_image;
  ops->reset_mode = op_void<8>;
  ops->idle_mode = op_void<9>;
  ops->detect_mode = op_int<10>;
  ops->reverse_wakeup = op_void<11>;
  ops->calc_init_parameters = op_void<12>;
  ops->read_product_id = op_void<13>;
  ops->calc_interrupt_parameters = op_void<14>;
  ops->clear_interrupt_parameters = op_void<15>;
  ops->save_properties = op_void<16>;
  ops->read_raw_line = op_void<17>;
  ops->calibrate = op_void<18>;
  ops->calc_cali_data = op_void<19>;
  ops->enroll_start = op_enroll_start;
  ops->enroll = op_void<21>;
  ops->enroll_end = op_void<22>;
  ops->clear_templates = op_void<23>;
  ops->press_detect_texture = op_press_detect_texture;
  ops->tell_bkg = op_tell_bkg;
  ops->authenticate = op_authenticate;
  ops->update_template = op_void<27>;
  ops->nav_start = op_void<28>;
  ops->nav_track = op_nav_track;
  ops->nav_get_result = op_nav_get_result;
  ops->image_check_result = op_image_check_result;
  ops->get_product_id = op_void<32>;
  ops->deadpix_factory_test = op_void<33>;
  ops->interrupt_factory_test_pre = op_void<34>;
  ops->interrupt_factory_test = op_void<35>;
  ops->capture_detect = op_void<36>;
  ops->factory_test_enroll = op_void<37>;
  ops->factory_test_authenticate = op_void<38>;
  ops->reset_work_template = op_void<39>;
  ops->factory_test_get_image = op_ptr<40>;
  ops->read_raw_image = op_ptr<41>;
  ops->read_product_id_alt = op_void<42>;
  ops->get_bkg_image = op_ptr<43>;
  ops->storage_test = op_ptr<44>;
  ops->capture_debug_images = op_ptr<45>;
  ops->get_debug_image = op_get_debug_image;
  ops->reserved_1 = op_void<47>;
  ops->reserved_2 = op_void<48>;
  ops->image_check = op_image_check;
}

// A fill receives only the table and the product id, so the model name has to be built into the
// function as a template argument.
template <const char* Name>
int recording_fill(sensor_ops* ops, int id) {
  g_rec.fills.push_back(std::string(Name) + " " + std::to_string(id));
  // The table and the call are noted before the result is decided, so a fill that fails still
  // leaves a record.
  g_rec.table = ops;
  if (g_rec.fill_result != 0) return g_rec.fill_result;
  fill_all(ops);
  return 0;
}

// A string literal cannot be a template argument, so the names are arrays with static storage.
constexpr char kBrine[] = "brine";
constexpr char kWisp[] = "wisp";
constexpr char kQuill[] = "quill";
constexpr char kSorrel[] = "sorrel";

// The list ends with an entry whose fill is null. Sorrel and Tansy share one fill, which can tell
// them apart only by the id it is given.
const sensor_model_fill kFills[] = {
    {FP_PRODUCT_ID_BRINE, recording_fill<kBrine>},   {FP_PRODUCT_ID_WISP, recording_fill<kWisp>},
    {FP_PRODUCT_ID_QUILL, recording_fill<kQuill>},   {FP_PRODUCT_ID_SORREL, recording_fill<kSorrel>},
    {FP_PRODUCT_ID_TANSY, recording_fill<kSorrel>},  {0, nullptr},
};

// Looks at the raw bytes, so it covers the plain values as well as the function pointers. A single
// entry left over from an earlier fill is enough to make it false.
bool all_zero(const sensor_ops& ops) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&ops);
  return std::all_of(p, p + sizeof(ops), [](uint8_t b) { return b == 0; });
}

class AdapterTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Assigning a new record clears the calls, the table pointer and any forced fill result left
    // by the test before.
    g_rec = Record{};
    // Tests that want the real drivers have to select the built-in list themselves after this.
    sensor_adapter_use_fills(kFills);
  }
};

TEST_F(AdapterTest, EachProductIdReachesItsModelsFill) {
  // The number is the product id in decimal: 0x52 is 82, 0x41 is 65, 0x73 is 115, 0x24 is 36 and
  // 0x34 is 52.
  const std::pair<Model, std::string> cases[] = {{Model::brine, "brine 82"},
                                                 {Model::wisp, "wisp 65"},
                                                 {Model::quill, "quill 115"},
                                                 {Model::sorrel, "sorrel 36"},
                                                 {Model::tansy, "sorrel 52"}};
  for (const auto& [model, fill] : cases) {
    SCOPED_TRACE(fill);
    sim_.set_model(model);
    g_rec.fills.clear();
    sensor_ops* out = nullptr;
    // On success the result is the product id itself and not 0, so callers must not test it
    // against 0.
    EXPECT_EQ(init_adapter_sensor(&out), fpsim::model_info(model).product_id);
    EXPECT_EQ(g_rec.fills, std::vector<std::string>{fill});
    ASSERT_NE(out, nullptr);
    // The adapter hands out the very table the fill wrote, not a copy. Other tests rely on this
    // when they change entries through the pointer.
    EXPECT_EQ(out, g_rec.table);
    EXPECT_EQ(out->image_size, 4160);
  }
}

TEST_F(AdapterTest, UnknownChipLeavesTheTableEmpty) {
  sensor_ops* out = nullptr;
  // A good start comes first, so that the table holds entries which the failed one then has to
  // remove.
  ASSERT_EQ(init_adapter_sensor(&out), FP_PRODUCT_ID_BRINE);
  ASSERT_FALSE(all_zero(*out));

  // 0x99 is 153, the number expected in the log below. No entry of the list has this id.
  sim_.set_product_id(0x99);
  g_rec.fills.clear();
  sensor_ops* again = nullptr;
  EXPECT_EQ(init_adapter_sensor(&again), FP_ERR_NOT_READY);
  EXPECT_TRUE(g_rec.fills.empty());
  // The pointer is still written on this failure and leads to the same table, now empty.
  // Operations of the chip found earlier can therefore no longer be reached.
  ASSERT_EQ(again, out);
  EXPECT_TRUE(all_zero(*again));
  EXPECT_EQ(log_count("[GLENVARROW][init_adapter_sensor]["), 1u);
  EXPECT_EQ(log_count("]chipid read errer, init sensor fail, chipid= 153\n\n"), 1u);

  // With the table empty nothing is called: mandatory positions answer
  // -3198, optional ones 0.
  EXPECT_EQ(adapter_enroll(), FP_ERR_NOT_READY);
  EXPECT_EQ(adapter_destroy(), FP_ERR_NOT_READY);
  // An optional position answers 0 even here, so 0 does not show that an operation ran.
  EXPECT_EQ(adapter_update_template(), 0);
  EXPECT_TRUE(g_rec.positions.empty());
}

TEST_F(AdapterTest, BuiltInListAnswersAnIdOfNoModelLikeAnUnknownChip) {
  // A null list switches back to the built-in one, replacing the recording fills set by the
  // fixture.
  sensor_adapter_use_fills(nullptr);  // the built-in list
  sim_.set_product_id(0x99);
  sensor_ops* out = nullptr;
  EXPECT_EQ(init_adapter_sensor(&out), FP_ERR_NOT_READY);
  EXPECT_EQ(log_count("chipid= 153\n"), 1u);
}

TEST_F(AdapterTest, ModelsWithADriverInTheBuiltInList) {
  struct Case {
    Model model;
    int image_size;
    bool quill_positions;  // 17, 19, 41, 43 and 44: only Quill has them
    bool debug_captures;   // 45
  };
  const Case cases[] = {{Model::brine, 4160, false, true},
                        {Model::wisp, 2352, false, true},
                        {Model::sorrel, 10864, false, true},
                        {Model::tansy, 10864, false, true},
                        {Model::quill, 7832, true, false}};
  sensor_adapter_use_fills(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    sim_.set_model(c.model);
    sensor_ops* out = nullptr;
    ASSERT_EQ(init_adapter_sensor(&out), fpsim::model_info(c.model).product_id);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->image_size, c.image_size);
    EXPECT_NE(out->protocol_image_buffer, nullptr);
    EXPECT_NE(out->create, nullptr);
    // Positions 17, 19, 41, 43 and 44 in this order. They go together: a model has all five or
    // none.
    const bool positions[] = {out->read_raw_line != nullptr, out->calc_cali_data != nullptr,
                              out->read_raw_image != nullptr, out->get_bkg_image != nullptr,
                              out->storage_test != nullptr};
    for (bool p : positions) EXPECT_EQ(p, c.quill_positions);
    EXPECT_EQ(out->capture_debug_images != nullptr, c.debug_captures);
    // Positions 31 and 49 are empty for all the models, so their adapters answer with the value
    // for an absent optional operation.
    EXPECT_EQ(out->image_check_result, nullptr);
    EXPECT_EQ(out->image_check, nullptr);
    // Each model starts from a fresh state. SetUp puts the recording fills back, so the built-in
    // list has to be selected again after it.
    teeos::reset_all();
    SetUp();
    sensor_adapter_use_fills(nullptr);
  }
}

TEST_F(AdapterTest, FailingFillIsPassedOnAndOutIsNotWritten) {
  g_rec.fill_result = FP_ERR_NOMEM;
  // A made-up address that is never followed. It only serves to show that the pointer was not
  // written.
  sensor_ops* out = reinterpret_cast<sensor_ops*>(0x1234);
  EXPECT_EQ(init_adapter_sensor(&out), FP_ERR_NOMEM);
  EXPECT_EQ(out, reinterpret_cast<sensor_ops*>(0x1234));
  // The fill ran exactly once, so a failure is not retried.
  EXPECT_EQ(g_rec.fills, std::vector<std::string>{"brine 82"});
}

TEST_F(AdapterTest, EveryAdapterCallsItsPosition) {
  sensor_ops* ops = nullptr;
  ASSERT_EQ(init_adapter_sensor(&ops), FP_PRODUCT_ID_BRINE);
  // The 42 in the first byte turns up in the recorded arguments of each operation that was given
  // this buffer.
  uint8_t buf[8] = {42};
  int a = 0, b = 0;
  struct Case {
    int position;
    std::function<int()> call;
    std::string args;
  };
  // The user id 0x1234567890 needs more than 32 bits, so a truncated argument would not print as
  // 78187493520. Create comes first because it sets up the shared buffers that destroy later
  // frees.
  const Case cases[] = {
      {5, [] { return adapter_create(reinterpret_cast<protocol_config*>(1)); }, "config"},
      {7, [&] { return adapter_get_proper_image(buf, 4160, 2); }, "42 4160 2"},
      {8, adapter_reset_mode, ""},
      {9, adapter_idle_mode, ""},
      {10, [] { return adapter_detect_mode(2); }, "2"},
      {11, adapter_reverse_wakeup, ""},
      {12, adapter_calc_init_parameters, ""},
      {13, adapter_read_product_id, ""},
      {14, adapter_calc_interrupt_parameters, ""},
      {15, adapter_clear_interrupt_parameters, ""},
      {16, adapter_save_properties, ""},
      {17, adapter_read_raw_line, ""},
      {18, adapter_calibrate, ""},
      {19, adapter_calc_cali_data, ""},
      {20, [] { return adapter_enroll_start(0x1234567890ULL); }, "78187493520"},
      {21, adapter_enroll, ""},
      {22, adapter_enroll_end, ""},
      {23, adapter_clear_templates, ""},
      {24, [&] { return adapter_press_detect_texture(buf, 1); }, "42 1"},
      {25, [&] { return adapter_tell_bkg(buf); }, "42"},
      {26, [&] { return adapter_authenticate(&a, &b); }, ""},
      {27, adapter_update_template, ""},
      {28, adapter_nav_start, ""},
      {29, [&] { return adapter_nav_track(&a); }, ""},
      {30, [&] { return adapter_nav_get_result(&a); }, ""},
      {31, [&] { return adapter_image_check_result(buf, &a); }, "42"},
      {32, adapter_get_product_id, ""},
      {33, adapter_deadpix_factory_test, ""},
      {34, adapter_interrupt_factory_test_pre, ""},
      {35, adapter_interrupt_factory_test, ""},
      {36, adapter_capture_detect, ""},
      {37, adapter_factory_test_enroll, ""},
      {38, adapter_factory_test_authenticate, ""},
      {39, adapter_reset_work_template, ""},
      {40, [&] { return adapter_factory_test_get_image(buf); }, "42"},
      {41, [&] { return adapter_read_raw_image(buf); }, "42"},
      {42, adapter_read_product_id_alt, ""},
      {43, [&] { return adapter_get_bkg_image(buf); }, "42"},
      {44, [&] { return adapter_storage_test(buf); }, "42"},
      {45, [&] { return adapter_capture_debug_images(buf); }, "42"},
      {46, [&] { return adapter_get_debug_image(399, buf); }, "399 42"},
      {47, adapter_reserved_1, ""},
      {48, adapter_reserved_2, ""},
      {49, [&] { return adapter_image_check(buf, 1, 2, 3); }, "42 1 2 3"},
      {6, adapter_destroy, ""},  // last: it frees the shared buffers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // The record is emptied before each call, so the comparison below shows that exactly one
    // operation ran and that it was the right one.
    g_rec.positions.clear();
    g_rec.args.clear();
    // The adapter passes the operation's result through unchanged.
    EXPECT_EQ(c.call(), 1000 + c.position);
    EXPECT_EQ(g_rec.positions, std::vector<int>{c.position});
    std::string args;
    for (const std::string& s : g_rec.args) args += s;
    EXPECT_EQ(args, c.args);
  }
  // Destroy was the last call, and the buffers that create had allocated are gone after it.
  EXPECT_EQ(sensor_get_imgbuf(), nullptr);
}

TEST_F(AdapterTest, EmptyOptionalPositionsAnswerZero) {
  sensor_ops* ops = nullptr;
  ASSERT_EQ(init_adapter_sensor(&ops), FP_PRODUCT_ID_BRINE);
  // The pointer leads to the table in use, so clearing an entry here takes effect on the next
  // adapter call.
  ops->read_raw_line = nullptr;
  ops->calibrate = nullptr;
  ops->calc_cali_data = nullptr;
  ops->update_template = nullptr;
  ops->image_check_result = nullptr;
  ops->interrupt_factory_test_pre = nullptr;
  ops->read_raw_image = nullptr;
  ops->read_product_id_alt = nullptr;
  ops->get_bkg_image = nullptr;
  ops->storage_test = nullptr;
  ops->capture_debug_images = nullptr;
  ops->image_check = nullptr;
  uint8_t buf[4] = {};
  // The -1 lets the last check show that an absent operation leaves its output untouched. A caller
  // has to preset such outputs, as the 0 returned looks like success.
  int v = -1;
  const std::function<int()> calls[] = {
      adapter_read_raw_line,
      adapter_calibrate,
      adapter_calc_cali_data,
      adapter_update_template,
      [&] { return adapter_image_check_result(buf, &v); },
      adapter_interrupt_factory_test_pre,
      [&] { return adapter_read_raw_image(buf); },
      adapter_read_product_id_alt,
      [&] { return adapter_get_bkg_image(buf); },
      [&] { return adapter_storage_test(buf); },
      [&] { return adapter_capture_debug_images(buf); },
      [&] { return adapter_image_check(buf, 1, 2, 3); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), 0);
  EXPECT_TRUE(g_rec.positions.empty());
  EXPECT_EQ(v, -1);
}

TEST_F(AdapterTest, CreateNeedsTheSharedBuffers) {
  sensor_ops* ops = nullptr;
  ASSERT_EQ(init_adapter_sensor(&ops), FP_PRODUCT_ID_BRINE);
  // The second of the five buffer allocations fails, so create has to stop before it reaches the
  // operation.
  teeos::heap_fail_nth(2);
  EXPECT_EQ(adapter_create(nullptr), FP_ERR_NOMEM);
  EXPECT_TRUE(g_rec.positions.empty());
  // The first buffer had been allocated and was released again, so nothing remains of the failed
  // attempt.
  EXPECT_EQ(sensor_get_inbuf(), nullptr);
  // A second call succeeds without a new init. The 1005 comes from op_create and means that it
  // found the shared image buffer in place. A null config is passed on without complaint.
  EXPECT_EQ(adapter_create(nullptr), 1005);
}

TEST_F(AdapterTest, ProductCheck) {
  struct Case {
    uint8_t variant;
    bool silent_sid;
    int answer;
    size_t sid_commands;
  };
  // A variant byte of 0x44 answers 4 at once, without asking for the secondary id, so a silent
  // chip makes no difference there. Any other byte here leads to the secondary id: 5 if it is
  // confirmed, after one command, and 0 if it is not, after all ten tries.
  const Case cases[] = {{0x44, false, 4, 0}, {0x44, true, 4, 0}, {0x00, false, 5, 1}, {0x43, true, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.variant) + (c.silent_sid ? " silent" : ""));
    sim_.set_variant(c.variant);
    fpsim::Faults f;
    f.silent_sid = c.silent_sid;
    sim_.set_faults(f);
    sim_.clear_trace();
    int variant = -1;
    // The result is the product id in every case, even when the variant comes out as 0, so callers
    // need to look at both.
    EXPECT_EQ(sensor_product_check(&variant), FP_PRODUCT_ID_BRINE);
    EXPECT_EQ(variant, c.answer);
    EXPECT_EQ(count(fpsim::SpiEvent::command, 0x9C), c.sid_commands);
  }
  // The check only identifies the chip and leaves the table of operations alone.
  EXPECT_TRUE(g_rec.fills.empty());
}

TEST(SensorOpsTable, PositionsAreWords) {
  // The plain values at the front take one pointer-sized word each, just like the operations.
  // Offsets are compared as multiples of the pointer size, so the test holds for 32-bit and 64-bit
  // builds.
  EXPECT_EQ(offsetof(sensor_ops, image_size), 1 * sizeof(void*));
  EXPECT_EQ(offsetof(sensor_ops, template_slot_size), 4 * sizeof(void*));
  EXPECT_EQ(offsetof(sensor_ops, create), 5 * sizeof(void*));
  EXPECT_EQ(offsetof(sensor_ops, enroll_start), 20 * sizeof(void*));
  EXPECT_EQ(offsetof(sensor_ops, read_product_id_alt), 42 * sizeof(void*));
  // The first, some middle and the last positions are sampled. A member added or removed in
  // between shifts those after it, and this check fails.
  EXPECT_EQ(offsetof(sensor_ops, image_check), 49 * sizeof(void*));
}

}  // namespace

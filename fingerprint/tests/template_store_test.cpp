// The template store: ids, the id list, storing, selecting and removing
// templates, and the slot files in secure storage.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <tee/reset.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fingerprint/service/fp_template_store.h"
#include "fingerprint/tests/random_words.h"
#include "fingerprint/tests/tee_console_fixture.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// These tests run the template store against secure-storage files under a temporary device root.
// The fixture names a group directory and loads the group into a buffer the test owns. A template
// then goes in by queuing a random word, drawing an id from it and storing bytes under that id,
// and the tests check the id list, the stored values, the buffer or the slot file. The store keeps
// its group, slots and current id between calls, so a group must be loaded again after each reset
// before ids can be drawn.
constexpr char kDir[] = "/data/vendor_de/0/fpdata";

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27 and so on. Two different seeds
// differ at every byte, which shows up a template that landed in the wrong slot.
std::vector<uint8_t> pattern(uint8_t seed) {
  std::vector<uint8_t> t(TEMPLATE_DATA_SIZE);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(seed + i * 13);
  return t;
}

// Each byte passes through uint8_t first, because a plain char of 0x80 or more could be
// sign-extended and spoil the higher bytes. The bytes 39 30 00 00 give 12345.
int32_t le32(const std::string& s, size_t at) {
  return static_cast<int32_t>(uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
                              uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24);
}

class TemplateStoreTest : public TeeConsoleTest {
 protected:
  void SetUp() override {
    TeeConsoleTest::SetUp();
    load(0, kDir);
  }

  // The group must be set before it is loaded. Copying at most 127 characters into the zeroed
  // field keeps the name terminated.
  void load(int group, const char* dir) {
    char field[128] = {};
    strncpy(field, dir, sizeof(field) - 1);
    template_set_group(group, field);
    // A failed ASSERT leaves only this helper, and the test that called it goes on.
    ASSERT_EQ(template_load_group(store_.data(), TEMPLATE_SLOT_SIZE, 2), 0);
  }

  // A template enrolled the way a driver does it: an id, then the bytes.
  int enrol(uint32_t random, uint64_t user, uint8_t seed) {
    // The word has to be queued first, since policy_generate_id draws it during the call.
    queue_word(random);
    int id = policy_generate_id(user);
    EXPECT_GT(id, 0);
    std::vector<uint8_t> t = pattern(seed);
    EXPECT_EQ(template_store_put(id, t.data()), 0);
    return id;
  }

  // The vector keeps the order of the listing, so comparing it checks the order as well as the
  // members.
  std::vector<int> ids() {
    int list[TEMPLATE_SLOTS];
    int count = -1;
    EXPECT_EQ(template_list_ids(list, &count), 0);
    return std::vector<int>(list, list + count);
  }

  std::string storage(const std::string& name) const { return root_ / "/data/vendor/tee_storage/td/" + name; }

  // root_ is declared before root_env_, whose initialiser needs the path. Destruction runs the
  // other way round, so DEVICE_ROOT is restored before the folder goes.
  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  std::vector<uint8_t> store_ = std::vector<uint8_t>(size_t(TEMPLATE_SLOTS) * TEMPLATE_SLOT_SIZE);
};

TEST_F(TemplateStoreTest, IdsFromRandomWords) {
  struct Case {
    std::vector<uint32_t> randoms;
    int id;
  };
  // Each id is compared exactly, so a change in how words become ids shows here. An id of 0 must
  // not be handed out, because template_remove takes 0 to mean every template.
  const Case cases[] = {
      {{0}, 809041920},
      {{1}, 2124693958},
      {{0xFFFFFFFFu}, 2124693958},  // -1: its absolute value
      {{0x80000000u}, 2147450880},  // the most negative word keeps its sign: upper half 0x7FFF
      {{154690325, 1}, 2124693958},  // a word whose id would be 0 is drawn again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The reset also unbinds the store, which would then answer -1, so the group is loaded again
    // for each case.
    teeos::reset_all();
    load(0, kDir);
    for (uint32_t r : c.randoms) queue_word(r);
    EXPECT_EQ(policy_generate_id(7), c.id);
  }
}

TEST_F(TemplateStoreTest, IdsOfValidSlotsAreDrawnAgainLeftoversAreNot) {
  int a = enrol(0, 1, 1);  // slot 0
  int b = enrol(1, 2, 2);  // slot 1
  int c = enrol(2, 3, 3);  // slot 2
  ASSERT_EQ(template_remove(a, nullptr, nullptr), 0);
  ASSERT_EQ(template_remove(b, nullptr, nullptr), 0);  // slot 1 keeps b as a leftover
  queue_word(2);  // c: valid, so drawn again
  queue_word(1);  // b: only a leftover, accepted
  EXPECT_EQ(policy_generate_id(4), b);
  std::vector<uint8_t> t = pattern(4);
  // The put goes to slot 0, the first free one, although slot 1 still carries the same id as a
  // leftover.
  ASSERT_EQ(template_store_put(b, t.data()), 0);
  EXPECT_EQ(ids(), (std::vector<int>{b, c}));
  // 4 is the value given with the second draw of b; its first enrolment had 2.
  EXPECT_EQ(template_value(b), 4u);  // slot 0 took it
}

TEST_F(TemplateStoreTest, FullStoreRefusesANewId) {
  // Five enrolments take every slot, so the next id is refused before anything is stored.
  for (uint32_t r = 0; r < 5; ++r) enrol(r, r, uint8_t(r));
  EXPECT_EQ(ids().size(), 5u);
  EXPECT_EQ(policy_generate_id(9), -1);
  EXPECT_TRUE(console_->contains("[GLENVARROW][policy_generate_id]["));
  EXPECT_TRUE(console_->contains("]TEMPLATE template full\n"));
}

TEST_F(TemplateStoreTest, CurrentTemplateIsListedLast) {
  int a = enrol(0, 1, 1);
  int b = enrol(1, 2, 2);
  int c = enrol(2, 3, 3);
  EXPECT_EQ(ids(), (std::vector<int>{a, b, c}));
  std::vector<uint8_t> out(TEMPLATE_DATA_SIZE);
  // Selecting copies the template out and moves its id to the end of the list, while the others
  // keep their slot order.
  ASSERT_EQ(template_select(b, out.data()), 0);
  EXPECT_EQ(out, pattern(2));
  EXPECT_EQ(ids(), (std::vector<int>{a, c, b}));
  EXPECT_EQ(template_current_id(), b);
}

TEST_F(TemplateStoreTest, SelectingAnAbsentIdStillMakesItCurrent) {
  int a = enrol(0, 1, 1);
  // The current id changes even though the call reports failure. Writing the current template then
  // finds no slot, and the list stays as it was.
  EXPECT_EQ(template_select(12345, nullptr), TEMPLATE_NOT_FOUND);
  EXPECT_EQ(template_current_id(), 12345);
  EXPECT_EQ(template_write_current(), TEMPLATE_NOT_FOUND);
  EXPECT_EQ(ids(), std::vector<int>{a});
}

TEST_F(TemplateStoreTest, RemovingAllWithNoTemplates) {
  int list[TEMPLATE_SLOTS] = {};
  int count = -1;
  // The count is set to 0 here, not left at the -1 it started with.
  EXPECT_EQ(template_remove(0, list, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(TemplateStoreTest, RemovingAllListsAndClearsEachTemplate) {
  int a = enrol(0, 1, 1);
  int b = enrol(1, 2, 2);
  // Making a current turns the order to b, a, so the check below tells listing order from slot
  // order.
  ASSERT_EQ(template_select(a, nullptr), 0);
  int list[TEMPLATE_SLOTS] = {};
  int count = -1;
  EXPECT_EQ(template_remove(0, list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0], b);
  EXPECT_EQ(list[1], a);  // current last
  EXPECT_TRUE(ids().empty());
}

TEST_F(TemplateStoreTest, RemovedTemplateKeepsItsZeroedSlot) {
  int a = enrol(0, 0x1122334455667788ull, 1);
  EXPECT_EQ(template_value(a), 0x1122334455667788ull);
  EXPECT_EQ(template_remove(a, nullptr, nullptr), 0);
  // A second removal fails because the slot is no longer valid, yet template_data still finds the
  // slot by its id.
  EXPECT_EQ(template_remove(a, nullptr, nullptr), -1);
  uint8_t* data = template_data(a);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(data, data + TEMPLATE_DATA_SIZE), std::vector<uint8_t>(TEMPLATE_DATA_SIZE, 0));
  EXPECT_EQ(template_value(a), TEMPLATE_NO_VALUE);
  // The missing-value mark is an unsigned 64-bit number that reads as -3092 when taken as signed.
  EXPECT_EQ(static_cast<int64_t>(template_value(a)), -3092);
  // The file keeps the id and the value, as the slot does.
  std::string file = testing_support::read_file(storage("datavendorde0fpdatagroup-0-template-0data"));
  ASSERT_EQ(file.size(), size_t(TEMPLATE_SLOT_SIZE));
  // Only the valid flag at offset 0 is cleared; the id at 4 and the low half of the value at 16
  // stay.
  EXPECT_EQ(le32(file, 0), 0);
  EXPECT_EQ(le32(file, 4), a);
  EXPECT_EQ(le32(file, 16), 0x55667788);
  // After an abandoned enrolment is forgotten, the leftover is gone.
  EXPECT_EQ(template_forget_unsaved(), 0);
  EXPECT_EQ(template_data(a), nullptr);
}

TEST_F(TemplateStoreTest, SlotFileHoldsHeaderTagAndTemplate) {
  int a = enrol(0, 0xA1B2C3D4E5F60718ull, 9);
  std::string file = testing_support::read_file(storage("datavendorde0fpdatagroup-0-template-0data"));
  // The size is 24 bytes of header, 256 zero bytes and 512000 bytes of template.
  ASSERT_EQ(file.size(), 512280u);
  EXPECT_EQ(le32(file, 0), 1);
  EXPECT_EQ(le32(file, 4), a);
  // The tag at offset 8 is the first 8 bytes of the SHA-256 of this full path. The storage name is
  // the same path without its slashes, underscore and dot, so different paths can share one name.
  const char path[] = "/data/vendor_de/0/fpdata/group-0-template-0.data";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(path), strlen(path), digest);
  EXPECT_EQ(file.substr(8, 8), std::string(reinterpret_cast<const char*>(digest), 8));
  EXPECT_EQ(le32(file, 16), static_cast<int32_t>(0xE5F60718u));
  EXPECT_EQ(le32(file, 20), static_cast<int32_t>(0xA1B2C3D4u));
  EXPECT_EQ(file.substr(24, 256), std::string(256, '\0'));
  std::vector<uint8_t> t = pattern(9);
  EXPECT_EQ(file.substr(280), std::string(t.begin(), t.end()));

  // A fresh load of the group finds it again.
  std::fill(store_.begin(), store_.end(), 0xEE);
  // The buffer was filled with 0xEE, so whatever is found now, the zeros of the empty slots
  // included, was put there by the load.
  load(0, kDir);
  EXPECT_EQ(ids(), std::vector<int>{a});
  EXPECT_EQ(template_value(a), 0xA1B2C3D4E5F60718ull);
  std::vector<uint8_t> out(TEMPLATE_DATA_SIZE);
  EXPECT_EQ(template_copy_data(a, out.data()), 0);
  EXPECT_EQ(out, t);
  // A null output is an error here, while template_select accepts one.
  EXPECT_EQ(template_copy_data(a, nullptr), -1);
  // Slots never written are empty.
  EXPECT_EQ(std::vector<uint8_t>(store_.begin() + TEMPLATE_SLOT_SIZE, store_.end()),
            std::vector<uint8_t>(store_.size() - TEMPLATE_SLOT_SIZE, 0));
}

TEST_F(TemplateStoreTest, StorageFailuresArePassedOn) {
  // Loading left an empty file; a directory takes its place.
  ASSERT_EQ(unlink(storage("datavendorde0fpdatagroup-0-template-0data").c_str()), 0);
  // A directory under the slot's file name makes writing the file fail, whoever runs the test.
  ASSERT_TRUE(testing_support::make_dirs(storage("datavendorde0fpdatagroup-0-template-0data")));
  queue_word(0);
  int id = policy_generate_id(1);
  ASSERT_GT(id, 0);
  std::vector<uint8_t> t = pattern(1);
  EXPECT_LT(template_store_put(id, t.data()), 0);
  EXPECT_LT(template_write_current(), 0) << "not current yet";
  // Storing does not make a template current, so it is selected before the write is tried again.
  ASSERT_EQ(template_select(id, nullptr), 0);
  EXPECT_LT(template_write_current(), 0);
  EXPECT_LT(template_remove(id, nullptr, nullptr), 0);
  EXPECT_EQ(template_store_put(424242, t.data()), -1);
}

TEST_F(TemplateStoreTest, DirectoriesSharingStorageNamesKeepApart) {
  // "/a/b_c" and "/ab/c" give the same storage names.
  load(0, "/a/b_c");
  int a = enrol(0, 11, 1);
  std::string file = storage("abcgroup-0-template-0data");
  std::string before = testing_support::read_file(file);
  ASSERT_EQ(before.size(), size_t(TEMPLATE_SLOT_SIZE));

  load(0, "/ab/c");
  EXPECT_TRUE(ids().empty());
  // The tag in slot 0 names the other directory, so its template is neither listed nor reachable
  // by id.
  EXPECT_EQ(template_data(a), nullptr);
  EXPECT_EQ(template_value(a), TEMPLATE_NO_VALUE);
  int b = enrol(1, 22, 2);  // takes slot 1: slot 0 is the other directory's
  EXPECT_EQ(testing_support::read_file(file), before);
  int list[TEMPLATE_SLOTS];
  int count = 0;
  EXPECT_EQ(template_remove(0, list, &count), 0);
  // Only b is counted, and the other directory's file must stay the same byte for byte.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(testing_support::read_file(file), before);
  // With slot 0 held by the other directory only four slots are left, and these four enrolments
  // fill them, the one b left included.
  for (uint32_t r = 2; r < 6; ++r) enrol(r, r, uint8_t(r));  // slots 1 to 4
  EXPECT_EQ(policy_generate_id(5), -1);
  EXPECT_EQ(testing_support::read_file(file), before);

  load(0, "/a/b_c");
  EXPECT_EQ(ids(), std::vector<int>{a});
  EXPECT_NE(a, b);
}

TEST_F(TemplateStoreTest, UntaggedFileStillLoads) {
  std::string file(TEMPLATE_SLOT_SIZE, '\0');
  file[0] = 1;
  file[4] = 0x39;
  file[5] = 0x30;  // id 12345
  file[16] = 7;    // value 7
  file[280] = 'T';
  // Bytes 8 to 15, where the tag would be, stay zero. SetUp has already loaded the group, so it
  // takes another load to see this file.
  ASSERT_TRUE(testing_support::write_file(storage("datavendorde0fpdatagroup-0-template-2data"), file));
  load(0, kDir);
  EXPECT_EQ(ids(), std::vector<int>{12345});
  EXPECT_EQ(template_value(12345), 7u);
  ASSERT_NE(template_data(12345), nullptr);
  EXPECT_EQ(template_data(12345)[0], 'T');
}

TEST_F(TemplateStoreTest, UnboundStoreHandsOutNothing) {
  // SetUp bound the store, and this reset takes that binding away.
  teeos::reset_all();
  EXPECT_EQ(policy_generate_id(1), -1);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(template_data(0), nullptr);
  EXPECT_EQ(template_store_put(0, pattern(0).data()), -1);
  EXPECT_EQ(template_load_group(nullptr, TEMPLATE_SLOT_SIZE, 2), -1);
}

}  // namespace

/*
 * Routes the numbered commands 200 to 253 through one table to handlers that take their arguments
 * from the payload and write the answers into the same bytes. Arguments therefore have to be read
 * before the words they share are overwritten. g_state links the handlers: 201 identifies the
 * sensor, checks the configuration and creates the driver, which opens the commands that need it
 * until 251. 202 then loads a group's templates, and 205 issues the challenge that the token of
 * 206 must carry. Staged outputs are fetched chunk by chunk.
 */
#include "fingerprint/service/fp_dispatcher.h"

#include <limits.h>
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_auth.h"
#include "fingerprint/service/fp_output_stage.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/service/fp_template_store.h"

namespace {

constexpr int kChipNotRecognised = -3198;
// Marks that finger_present has not taken a background score yet. As the largest int it can never
// be lower than a score.
constexpr int kNoBackground = INT_MAX;
constexpr size_t kTokenOffset = 16;
constexpr size_t kAuthenticateCleared = 96;
constexpr int kDebugImageChunks = 400;
constexpr size_t kDebugResultWord = 128;
// Tools: raw SPI data (248), and file writes (249) and reads (250).
constexpr int kRawDataMax = 1004;
// The answer of 248 is laid out as up to 1004 data bytes, the result at 1004, its error copy at
// 1008 and 8 status bytes at 1012, so it ends at byte 1020.
constexpr size_t kRawResultOffset = 1004;
// The name fills bytes 4 to 33 and must include its terminator; for 249 the data starts right
// behind it at 34, and 34 + 986 gives 1020 bytes in all.
constexpr size_t kFileNameOffset = 4;
constexpr size_t kFileNameSize = 30;
constexpr size_t kFileDataOffset = 34;
constexpr int kFileWriteMax = 986;
constexpr int kFileReadMax = 1016;
constexpr size_t kFileReadResultOffset = 1016;

// State shared by the handlers from one command to the next. reset_dispatcher clears it with
// memset, so its members must stay plain data.
struct service_state {
  int initialised;
  sensor_ops* ops;
  int chip_id;
  uint64_t authenticator_id;
  protocol_config config;
  // Borrowed from the sensor_ops that identification filled in; the handlers capture into it and
  // never free it.
  uint8_t* image_buffer;
  int image_size;
  // Lowest background score seen so far, or kNoBackground; finger_present measures later scores
  // against it.
  int bkg_min_score;
  // The sensor was identified: init_adapter_sensor runs at most once.
  bool identified;
  // 251 released the driver; it stays gone until a restart.
  bool released;
  // The template store holds the stored group's templates.
  bool store_loaded;
};

service_state g_state;
bool g_factory_commands = false;

void reset_dispatcher() {
  memset(&g_state, 0, sizeof(g_state));
  // The zero left by memset would pass for a real score, so the marker has to be set afterwards.
  g_state.bkg_min_score = kNoBackground;
  g_factory_commands = false;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_dispatcher);
// Runs the reset once during static initialisation, so that the background marker is in place
// before the first command and not only after a registered reset.
[[maybe_unused]] const bool g_initialised = (reset_dispatcher(), true);

// Reads the n-th 32-bit word, least significant byte first, byte by byte, so the payload needs no
// alignment. Bytes 78 56 34 12 (hex) give 0x12345678. The unsigned casts keep the shift by 24 out
// of the sign bit.
int32_t word(const uint8_t* payload, size_t n) {
  const uint8_t* p = payload + 4 * n;
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// The inverse of word: same byte order, and again no alignment needed.
void set_word(uint8_t* payload, size_t n, int32_t v) {
  uint8_t* p = payload + 4 * n;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Takes a byte offset where set_word takes a word index: offset 1004 is the same place as word
// 251.
void put_at(uint8_t* payload, size_t offset, int32_t v) { set_word(payload + offset, 0, v); }

// Pattern A: word 0 the result, word 1 the result when negative, else 0.
void pattern_a(uint8_t* payload, int r) {
  // For example, 5 is answered as 5 and 0, and -3 as -3 and -3.
  set_word(payload, 0, r);
  set_word(payload, 1, r < 0 ? r : 0);
}

// All three parts count: ops may already be set when create failed, and initialised stays 1 after
// 251.
bool driver_ready() { return g_state.initialised && !g_state.released && g_state.ops; }

void report_template_ids() {
  template_id_list list{};
  template_list_ids(list.ids, &list.count);
  tee_report_template_ids(&list);
}

int check_config(const protocol_config& config) {
  return protocol_config_check(&config, protocol_sensor_geometry(g_state.chip_id));
}

void write_build_id(uint8_t* payload) {
  // Clears one byte more than can be copied, so the id ends in a zero byte even when it is cut at
  // the full length.
  memset(payload + PROTOCOL_BUILD_ID_OFFSET, 0, PROTOCOL_BUILD_ID_LENGTH + 1);
  memcpy(payload + PROTOCOL_BUILD_ID_OFFSET, fp_build_id, strnlen(fp_build_id, PROTOCOL_BUILD_ID_LENGTH));
}

// ---------------------------------------------------------------- 201, 202, 241

void service_init(uint8_t* payload) {
  // A repeated 201 only hands back the configuration in force. This also holds after 251, since
  // initialised is not cleared there, so the driver is not created again.
  if (g_state.initialised) {
    memcpy(payload, &g_state.config, sizeof(protocol_config));
    return;
  }
  // Everything from here on works on this copy, so a refused configuration never reaches g_state.
  protocol_config candidate;
  memcpy(&candidate, payload, sizeof(candidate));
  // Runs ahead of check_config, so whatever the hook changes in the candidate is checked too.
  tee_init_hook(&candidate);
  if (!g_state.identified) {
    int id = init_adapter_sensor(&g_state.ops);
    if (id < 0) {
      set_word(payload, PROTOCOL_WORD_STATUS, id);
      tee_log(0, "[GLENVARROW][%s][%d]sensor not found\n", "protocol_service_init", __LINE__);
      return;
    }
    g_state.chip_id = id;
    g_state.identified = true;
  }
  // The window is checked against the model, hence after identification,
  // and before create reads it.
  if (check_config(candidate) != 0) {
    set_word(payload, PROTOCOL_WORD_STATUS, -1);
    return;
  }
  g_state.config = candidate;
  g_state.image_buffer = g_state.ops->protocol_image_buffer;
  g_state.image_size = static_cast<int>(g_state.ops->image_size);
  // The driver gets the address of the stored configuration and not of the local candidate, which
  // ends with this call.
  int rc = adapter_create(&g_state.config);
  if (rc != 0) {
    // The driver cleaned up after itself; the next 201 creates again.
    tee_log(0, "[GLENVARROW][%s][%d]sensor create fail. ret=%d\n", "protocol_service_init", __LINE__, rc);
    set_word(payload, PROTOCOL_WORD_STATUS, rc);
    return;
  }
  // Copied out after create, so fields that create changed in the stored configuration reach the
  // caller. The status word and build id are written later so that this copy cannot overwrite
  // them.
  memcpy(payload, &g_state.config, sizeof(protocol_config));
  set_word(payload, PROTOCOL_WORD_STATUS, 0);
  write_build_id(payload);
  g_state.initialised = 1;
  // A stored id of 0 counts as none and is replaced by a new one, so the id is nonzero from here
  // on.
  authenticator_id_load(&g_state.authenticator_id);
}

void group_change(uint8_t* payload) {
  protocol_config candidate;
  memcpy(&candidate, payload, sizeof(candidate));
  if (check_config(candidate) != 0) {
    // A refused change answers with the configuration still in force, and the status is set after
    // the copy so that it survives.
    memcpy(payload, &g_state.config, sizeof(protocol_config));
    set_word(payload, PROTOCOL_WORD_STATUS, -1);
    return;
  }
  // 201 keeps a group without reading its templates; the first 202 reads them
  // even when it names the same group and directory.
  bool changed = !g_state.store_loaded || candidate.group_id != g_state.config.group_id ||
                 strncmp(candidate.template_dir, g_state.config.template_dir, sizeof(candidate.template_dir)) != 0;
  // Without a change the candidate is dropped whole, including any other field that differs, and
  // the answer shows the old configuration.
  if (changed) {
    g_state.config = candidate;
    template_set_group(g_state.config.group_id, g_state.config.template_dir);
    sensor_ops* ops = g_state.ops;
    // A failed load leaves store_loaded false, so the next 202 reads the templates again even for
    // the same group. The group has to be set before the load.
    g_state.store_loaded = template_load_group(ops->template_store, static_cast<int>(ops->template_slot_size),
                                               static_cast<int>(ops->template_version)) == 0;
    report_template_ids();
  }
  memcpy(payload, &g_state.config, sizeof(protocol_config));
  set_word(payload, PROTOCOL_WORD_STATUS, 0);
}

void update_config(uint8_t* payload) {
  protocol_config candidate;
  memcpy(&candidate, payload, sizeof(candidate));
  set_word(payload, PROTOCOL_WORD_82, 0);
  // A refused configuration leaves the current one untouched.
  if (check_config(candidate) != 0) {
    set_word(payload, PROTOCOL_WORD_STATUS, -1);
    return;
  }
  g_state.config = candidate;
  tee_log(0, "[GLENVARROW][%s][%d]##### ck_period=%d x %d y %d xx %d yy %d \n", "protocol_update_config", __LINE__,
          candidate.ck_period, candidate.crop_width, candidate.crop_height, candidate.crop_x, candidate.crop_y);
  set_word(payload, PROTOCOL_WORD_STATUS, 0);
}

// ---------------------------------------------------------------- tokens and templates

void enroll_start(uint8_t* payload) {
  uint8_t token[AUTH_TOKEN_SIZE];
  // The token starts at word 0, where the answer goes too, so it is copied out before any word is
  // written.
  memcpy(token, payload, sizeof(token));
  uint64_t user_id = 0;
  // Accepts only a password token that carries the latest challenge of 205; the user id in it is
  // handed on to the enrolment.
  if (auth_check_enroll_token(token, &user_id) == 0) {
    set_word(payload, 2, 0);
    set_word(payload, 0, adapter_enroll_start(user_id));
  } else {
    set_word(payload, 2, -1);
    tee_log(0, "[GLENVARROW][%s][%d]enroll token check fail\n", "protocol_enroll_start", __LINE__);
  }
  set_word(payload, 1, 0);
}

// Decides whether a finger is on from a texture check and from how far the score has risen above
// the lowest background seen. With a lowest score of 100 and a threshold of 30, a score of 120 is
// no finger and 130 is one if the texture check also gives 1.
void finger_present(uint8_t* payload) {
  int r = adapter_get_proper_image(g_state.image_buffer, g_state.image_size, 1);
  if (r != 0) {
    set_word(payload, 3, r);
    set_word(payload, 1, r);
    return;
  }
  int s = adapter_tell_bkg(g_state.image_buffer);
  int t = adapter_press_detect_texture(g_state.image_buffer, 1);
  int present;
  if (g_state.bkg_min_score == kNoBackground) {
    // The first score has nothing to be compared with: it becomes the background, and the texture
    // check decides alone.
    if (s != kNoBackground) g_state.bkg_min_score = s;
    present = t == 1;
  } else {
    // Lowered before the difference is taken, so the rise is never negative: a new lowest score
    // gives a rise of 0.
    if (s < g_state.bkg_min_score) g_state.bkg_min_score = s;
    // Computed in 64 bits because the difference of two ints can overflow, for example a large
    // positive score against a negative minimum.
    int64_t rise = static_cast<int64_t>(s) - g_state.bkg_min_score;
    present = t == 1 && rise >= g_state.config.threshold;
  }
  set_word(payload, 1, present);
  set_word(payload, 3, 0);
}

// Matches a finger and, on a match, signs a token over the caller's challenge. The token goes to
// byte 16, behind the three result words that are written last.
void authenticate(uint8_t* payload) {
  protocol_set_extract_param(word(payload, 4));
  // Word 0 is the high half and word 1 the low half. The cast to unsigned stops sign extension: a
  // low word of -1 must give 0xFFFFFFFF and not set the upper 32 bits as well.
  uint64_t challenge = uint64_t(static_cast<uint32_t>(word(payload, 0))) << 32 | static_cast<uint32_t>(word(payload, 1));
  int count = word(payload, 3);
  int matched = 0;
  // The inputs in words 0, 1, 3 and 4 lie in the cleared range, so they have to be read above this
  // line. Without a match the token area stays zero.
  memset(payload, 0, kAuthenticateCleared);
  int r = adapter_authenticate(&count, &matched);
  if (matched != 0) {
    uint8_t token[AUTH_TOKEN_SIZE];
    // The token's user id is the value kept with the matched template, and the match is reported
    // only once signing has succeeded.
    if (auth_make_token(token, challenge, template_value(matched), g_state.authenticator_id) == 0) {
      memcpy(payload + kTokenOffset, token, sizeof(token));
      match_result_record match{};
      match.template_id = static_cast<uint32_t>(matched);
      memcpy(match.version, FP_MATCH_VERSION, sizeof(FP_MATCH_VERSION));
      memcpy(match.firm, FP_FIRM_NAME, sizeof(FP_FIRM_NAME));
      tee_report_match(&match);
      auth_result_record result{};
      result.template_id = static_cast<uint32_t>(matched);
      tee_report_auth_result(&result);
    } else {
      // No key: no token, and no match goes out unsigned.
      tee_log(0, "[GLENVARROW][%s][%d]auth token sign fail\n", "protocol_authenticate", __LINE__);
      r = -1;
    }
  }
  set_word(payload, 0, count);
  set_word(payload, 1, matched);
  set_word(payload, 2, r);
}

void remove_templates(uint8_t* payload) {
  int id = word(payload, 0);
  int ids[TEMPLATE_SLOTS];
  // The caller's ids start at word 3. They and the count are passed in local copies, which
  // template_remove may change.
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) ids[i] = word(payload, 3 + i);
  int count = word(payload, 2);
  int r = template_remove(id, ids, &count);
  if (r == 0) report_template_ids();
  // Renewed whatever the removal answered, so tokens signed later and the answer of 253 carry a
  // new id.
  authenticator_id_renew(&g_state.authenticator_id);
  set_word(payload, 1, r);
  // Only id 0 gets the count and the id list back; for another id those words keep what the caller
  // sent.
  if (id == 0) {
    set_word(payload, 2, count);
    for (int i = 0; i < TEMPLATE_SLOTS; ++i) set_word(payload, 3 + i, ids[i]);
  }
}

void list_templates(uint8_t* payload) {
  // Clears words 0 to 7, so id words in that range beyond the count read as zero.
  memset(payload, 0, 32);
  int ids[TEMPLATE_SLOTS] = {};
  int count = 0;
  template_list_ids(ids, &count);
  set_word(payload, 0, count);
  for (int i = 0; i < count; ++i) set_word(payload, 3 + i, ids[i]);
}

// ---------------------------------------------------------------- outputs and tools

constexpr bool stages_output(uint32_t command) {
  for (uint32_t code : STAGED_OUTPUT_COMMANDS) {
    if (code == command) return true;
  }
  return false;
}

// A command whose output is staged: chunk index 0 runs the operation into the
// staging buffer, every chunk hands out its part of the staged bytes.
template <uint32_t command, int (*run)(uint8_t* out)>
void staged_output_chunk(uint8_t* payload) {
  // Using the template for a command that the stage does not know fails at compile time.
  static_assert(stages_output(command), "the stage keeps a length for the command");
  int32_t k = word(payload, PROTOCOL_CHUNK_WORD);
  const staged_output* stage;
  if (k == 0) {
    uint8_t* out = output_stage_open(command);
    // The operation runs once, at index 0; later indexes only read what it left in the stage, so a
    // caller must begin with 0 to get fresh data.
    output_stage_close(run(out));
    stage = output_stage_of(command);
  } else {
    stage = output_stage_of(command);
    // An index past the end, or a stage that holds nothing for this command, answers length -1.
    // The product is formed in 64 bits so that a large index cannot wrap round to a small offset.
    if (!stage || k < 0 || static_cast<uint64_t>(k) * PROTOCOL_CHUNK_SIZE >= stage->length) {
      set_word(payload, PROTOCOL_LENGTH_WORD, -1);
      return;
    }
  }
  pattern_a(payload, stage->result);
  size_t from = static_cast<size_t>(k) * PROTOCOL_CHUNK_SIZE;
  // With an output of two and a half chunks, index 2 copies half a chunk and index 3 was refused
  // above. An empty output gets past index 0 with n = 0.
  size_t n = from < stage->length ? stage->length - from : 0;
  if (n > PROTOCOL_CHUNK_SIZE) n = PROTOCOL_CHUNK_SIZE;
  // Clears the whole chunk first, so the tail of a short last chunk is zero and not left over from
  // the request.
  memset(payload + PROTOCOL_CHUNK_OFFSET, 0, PROTOCOL_CHUNK_SIZE);
  memcpy(payload + PROTOCOL_CHUNK_OFFSET, stage->bytes + from, n);
  set_word(payload, PROTOCOL_LENGTH_WORD, static_cast<int32_t>(stage->length));
}

void raw_register_read(uint8_t* payload) {
  // The register number is the lowest byte of word 1, read before the loop writes over it. A null
  // answer is reported as four zero words.
  const int* r = sensor_read_raw_register(payload[4]);
  for (int i = 0; i < 4; ++i) set_word(payload, i, r ? r[i] : 0);
  set_word(payload, 5, 0);
}

void raw_data_read(uint8_t* payload) {
  int n = word(payload, 1);
  uint8_t status[8] = {};
  int r = -1;
  // n bounds both the read and the copy. Out of range, the sensor is not touched, the data bytes
  // stay as they were and the result is -1.
  if (n >= 1 && n <= kRawDataMax) {
    // Zeroed, so bytes that the read did not fill go out as zero.
    uint8_t buffer[kRawDataMax] = {};
    r = sensor_read_raw_data(n, buffer, status);
    memcpy(payload, buffer, static_cast<size_t>(n));
  }
  put_at(payload, kRawResultOffset, r);
  put_at(payload, kRawResultOffset + 4, r < 0 ? r : 0);
  memcpy(payload + kRawResultOffset + 8, status, sizeof(status));
}

bool file_name_ok(const uint8_t* payload) {
  // The terminator must lie inside the 30 bytes of the name; otherwise the file functions would
  // read on into what follows it.
  return memchr(payload + kFileNameOffset, '\0', kFileNameSize) != nullptr;
}

void file_write(uint8_t* payload) {
  int length = word(payload, 0);
  int r = -1;
  // The signed length is checked at both ends before the cast; a negative one would turn into a
  // huge unsigned size. Length 0 is allowed.
  if (length >= 0 && length <= kFileWriteMax && file_name_ok(payload)) {
    r = secure_file_write(reinterpret_cast<const char*>(payload + kFileNameOffset), payload + kFileDataOffset,
                          static_cast<uint32_t>(length));
  }
  set_word(payload, 0, r);
}

void file_read(uint8_t* payload) {
  // The size is in word 9, bytes 36 to 39, just behind the name field.
  int n = word(payload, 9);
  int r = -1;
  if (n >= 1 && n <= kFileReadMax && file_name_ok(payload)) {
    // The data goes back to byte 0 and would overwrite the name at byte 4 while it is still in
    // use, hence the separate buffer.
    uint8_t buffer[kFileReadMax] = {};
    r = secure_file_read(reinterpret_cast<const char*>(payload + kFileNameOffset), buffer, static_cast<uint32_t>(n));
    memcpy(payload, buffer, static_cast<size_t>(n));
  }
  put_at(payload, kFileReadResultOffset, r);
}

void debug_image(uint8_t* payload) {
  int index = word(payload, 0);
  int r = 0;
  // The index is checked even when debug images are off. An index in range then answers 0 and
  // leaves the rest of the payload as it was.
  if (index < 0 || index >= kDebugImageChunks) {
    r = -1;
  } else if (g_state.config.debug_image) {
    r = adapter_get_debug_image(index, payload);
  }
  set_word(payload, kDebugResultWord, r < 0 ? r : 0);
}

// ---------------------------------------------------------------- the driver's commands

// The shapes of answer that many commands share, over the operation they call.
template <int (*op)()>
void answer_pattern_a(uint8_t* payload) {
  pattern_a(payload, op());
}

// The operation is a template argument, so each one gives a plain function that fits the handler
// pointer of the table.
template <int (*op)()>
void answer_word_0(uint8_t* payload) {
  set_word(payload, 0, op());
}

// Word 0 the result, word 1 zero.
template <int (*op)()>
void answer_result_ok(uint8_t* payload) {
  set_word(payload, 0, op());
  set_word(payload, 1, 0);
}

// The result is dropped: words 0 and 1 zero.
template <int (*op)()>
void answer_zeros(uint8_t* payload) {
  // Still called for its effect, although the answer does not show whether it succeeded.
  op();
  set_word(payload, 0, 0);
  set_word(payload, 1, 0);
}

void tee_noop_command(uint8_t* payload) { tee_noop(static_cast<uint32_t>(word(payload, 0))); }

void new_challenge(uint8_t* payload) {
  // A new challenge replaces the one before, so a token made for an earlier 205 is refused by 206.
  // The low half goes first here, while 253 sends the high half first.
  uint64_t challenge = auth_new_challenge();
  set_word(payload, 0, static_cast<int32_t>(static_cast<uint32_t>(challenge)));
  set_word(payload, 1, static_cast<int32_t>(static_cast<uint32_t>(challenge >> 32)));
}

void authenticator_id(uint8_t* payload) {
  // Both words are 0 until a 201 has loaded the id, since this command does not wait for the
  // driver.
  set_word(payload, 0, static_cast<int32_t>(static_cast<uint32_t>(g_state.authenticator_id >> 32)));
  set_word(payload, 1, static_cast<int32_t>(static_cast<uint32_t>(g_state.authenticator_id)));
}

void enroll(uint8_t* payload) {
  protocol_set_extract_param(word(payload, 3));
  set_word(payload, 0, adapter_enroll());
  set_word(payload, 2, 0);
}

void enroll_end(uint8_t* payload) {
  int r = adapter_enroll_end();
  report_template_ids();
  // As in remove_templates, the id is renewed whatever the operation answered.
  authenticator_id_renew(&g_state.authenticator_id);
  set_word(payload, 0, r);
  set_word(payload, 1, 0);
}

void press_detect(uint8_t* payload) {
  int r = adapter_get_proper_image(g_state.image_buffer, g_state.image_size, 1);
  if (r != 0) {
    set_word(payload, 0, -1);
    set_word(payload, 2, -1);
    return;
  }
  // Word 0 is still the caller's argument here and becomes the result on the next line.
  r = adapter_press_detect_texture(g_state.image_buffer, word(payload, 0));
  set_word(payload, 0, r);
  set_word(payload, 2, r < 0 ? r : 0);
}

void tell_background(uint8_t* payload) {
  int r = adapter_get_proper_image(g_state.image_buffer, g_state.image_size, 1);
  if (r == 0) r = adapter_tell_bkg(g_state.image_buffer);
  set_word(payload, 0, r);
  // A positive score gives 0, anything else the value less one: 0 becomes -1 and -3 becomes -4.
  // The subtraction is unsigned because the smallest int less one would overflow.
  set_word(payload, 1, r > 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(r) - 1u));
}

void update_template(uint8_t* payload) {
  int r = adapter_update_template();
  // The template is written to storage only after an update that succeeded.
  if (r == 0) r = template_write_current();
  set_word(payload, 0, r);
}

void read_product_id(uint8_t* payload) {
  int r = adapter_read_product_id();
  if (r > 0) {
    set_word(payload, 0, r);
    set_word(payload, 1, 0);
  } else {
    // Word 0 is left as the caller sent it when no positive id was read.
    set_word(payload, 1, r);
  }
}

void detect_mode(uint8_t* payload) {
  adapter_detect_mode(word(payload, 0));
  set_word(payload, 1, 0);
}

void reverse_wakeup(uint8_t* payload) {
  adapter_reverse_wakeup();
  set_word(payload, 1, 0);
}

void save_properties(uint8_t* payload) {
  int r = adapter_save_properties();
  // Clears the request to calibrate again, whatever the save answered.
  g_state.config.recalibrate = 0;
  pattern_a(payload, r);
}

void nav_track(uint8_t* payload) {
  // The state comes in through word 1 and goes back through word 0. The driver sees the incoming
  // value, and the Brine driver keeps some of them unchanged.
  int state = word(payload, 1);
  adapter_nav_track(&state);
  set_word(payload, 0, state);
  set_word(payload, 1, 0);
}

void nav_result(uint8_t* payload) {
  int direction = 0;
  adapter_nav_get_result(&direction);
  set_word(payload, 0, direction);
  set_word(payload, 1, 0);
}

void read_raw_line(uint8_t* payload) {
  memset(payload, 0, 8);
  adapter_read_raw_line();
}

void product_check(uint8_t* payload) {
  // The variant is passed in and out: word 2 returns whatever the check left in it.
  int variant = word(payload, 2);
  int r = sensor_product_check(&variant);
  if (r >= 0) tee_device_control();
  set_word(payload, 0, r);
  set_word(payload, 1, r < 0 ? r : 0);
  set_word(payload, 2, variant);
}

void image_check(uint8_t* payload) {
  int level = 0;
  int r = adapter_image_check(g_state.image_buffer, 480, 20, 14);
  // The second step runs only if the first answered 0; on a failure the level is reported as 0 and
  // the error goes to word 2.
  if (r == 0) r = adapter_image_check_result(g_state.image_buffer, &level);
  set_word(payload, 0, r);
  set_word(payload, 1, r < 0 ? 0 : level);
  set_word(payload, 2, r < 0 ? r : 0);
}

void release_driver(uint8_t* payload) {
  set_word(payload, 0, adapter_destroy());
  // Set even if destroy failed: from now on dispatch turns away the commands that need the driver.
  g_state.released = true;
}

// ---------------------------------------------------------------- the command table

// One row per command code, 200 to 253: its handler, whether it is a factory
// command, whether it needs the driver. A factory command answers -1 in words
// 0 and 1 unless the factory commands are served; a command that needs the
// driver answers -3198 in words 0 to 2 before a successful 201 and after 251.
// A command whose output does not fit the message stages it, with the
// length that the driver stated for the command, and hands it out through
// staged_output_chunk. A row without a handler answers nothing.
struct command_row {
  uint32_t code;
  void (*handler)(uint8_t* payload);
  bool factory_only;
  bool needs_driver;
  bool staged_output;
};

// Names for the table's flags, so that a row shows which of its columns are switched on.
constexpr bool kFactory = true;
constexpr bool kDriver = true;
constexpr bool kStaged = true;

// dispatch finds a row by position, code minus 200, so 213 is row 13. A new command goes at the
// end, and an unused code keeps its row with a null handler.
constexpr command_row kCommands[] = {
    {200, tee_noop_command, false, false, false},
    {201, service_init, false, false, false},
    {202, group_change, false, kDriver, false},
    {203, nullptr, false, false, false},
    {204, nullptr, false, false, false},
    {205, new_challenge, false, false, false},
    {206, enroll_start, false, kDriver, false},
    {207, enroll, false, kDriver, false},
    {208, enroll_end, false, kDriver, false},
    {209, answer_result_ok<adapter_clear_templates>, false, kDriver, false},
    {210, press_detect, false, kDriver, false},
    {211, finger_present, false, kDriver, false},
    {212, tell_background, false, kDriver, false},
    {213, authenticate, false, kDriver, false},
    {214, update_template, false, kDriver, false},
    {215, remove_templates, false, kDriver, false},
    {216, read_product_id, false, kDriver, false},
    {217, answer_pattern_a<adapter_calc_init_parameters>, false, kDriver, false},
    {218, answer_pattern_a<adapter_calc_interrupt_parameters>, false, kDriver, false},
    {219, detect_mode, false, kDriver, false},
    {220, reverse_wakeup, false, kDriver, false},
    {221, save_properties, false, kDriver, false},
    {222, answer_result_ok<adapter_nav_start>, false, kDriver, false},
    {223, nav_track, false, kDriver, false},
    {224, nav_result, false, kDriver, false},
    {225, answer_zeros<adapter_clear_interrupt_parameters>, false, kDriver, false},
    {226, list_templates, false, kDriver, false},
    {227, read_raw_line, false, kDriver, false},
    {228, answer_pattern_a<adapter_get_product_id>, false, kDriver, false},
    {229, answer_pattern_a<adapter_deadpix_factory_test>, false, kDriver, false},
    {230, answer_pattern_a<adapter_interrupt_factory_test_pre>, false, kDriver, false},
    {231, answer_pattern_a<adapter_interrupt_factory_test>, false, kDriver, false},
    {232, answer_pattern_a<adapter_capture_detect>, false, kDriver, false},
    {233, answer_word_0<adapter_factory_test_enroll>, false, kDriver, false},
    {234, answer_word_0<adapter_factory_test_authenticate>, false, kDriver, false},
    {235, answer_word_0<adapter_reset_work_template>, false, kDriver, false},
    {236, staged_output_chunk<236, adapter_factory_test_get_image>, kFactory, kDriver, kStaged},
    {237, staged_output_chunk<237, adapter_read_raw_image>, kFactory, kDriver, kStaged},
    {238, answer_pattern_a<adapter_read_product_id_alt>, false, kDriver, false},
    {239, product_check, false, kDriver, false},
    {240, staged_output_chunk<240, adapter_get_bkg_image>, kFactory, kDriver, kStaged},
    {241, update_config, false, kDriver, false},
    {242, answer_zeros<adapter_calibrate>, false, kDriver, false},
    {243, image_check, false, kDriver, false},
    {244, staged_output_chunk<244, adapter_storage_test>, kFactory, kDriver, kStaged},
    {245, staged_output_chunk<245, adapter_capture_debug_images>, kFactory, kDriver, kStaged},
    {246, answer_pattern_a<adapter_calc_cali_data>, false, kDriver, false},
    {247, raw_register_read, kFactory, kDriver, false},
    {248, raw_data_read, kFactory, kDriver, false},
    {249, file_write, kFactory, kDriver, false},
    {250, file_read, kFactory, kDriver, false},
    {251, release_driver, false, kDriver, false},
    {252, debug_image, kFactory, kDriver, false},
    {253, authenticator_id, false, false, false},
};

constexpr uint32_t kFirstCommand = 200;
constexpr uint32_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

constexpr bool rows_in_order() {
  for (uint32_t i = 0; i < kCommandCount; ++i) {
    // The code column is not used for the lookup, so a missing or swapped row would send commands
    // to the wrong handler; this stops the build instead.
    if (kCommands[i].code != kFirstCommand + i) return false;
  }
  return true;
}
static_assert(rows_in_order(), "one row per command code, in order");

// The stage keeps a length for exactly the commands whose rows stage output.
constexpr bool staged_rows_match_stage() {
  size_t staged = 0;
  for (const command_row& row : kCommands) {
    if (!row.staged_output) continue;
    if (!stages_output(row.code)) return false;
    ++staged;
  }
  // Each staged row was found in the stage's list, and the row codes are distinct, so equal counts
  // mean that neither side has an entry the other lacks.
  return staged == sizeof(STAGED_OUTPUT_COMMANDS) / sizeof(STAGED_OUTPUT_COMMANDS[0]);
}
static_assert(staged_rows_match_stage(), "the staged rows are the stage's commands");

}  // namespace

// Off at start and after each reset, so it has to be switched on again after a reset.
void dispatch_serve_factory_commands(bool on) { g_factory_commands = on; }

// The return value is 0 in every case; success and failure are told only by the payload words. An
// unknown code or a null payload leaves everything untouched.
int dispatch(uint32_t command, uint8_t* payload) {
  if (command < kFirstCommand || command >= kFirstCommand + kCommandCount || !payload) return 0;
  const command_row& row = kCommands[command - kFirstCommand];
  // Checked before the driver, so a factory command that is not served answers -1 whether or not a
  // driver exists.
  if (row.factory_only && !g_factory_commands) {
    set_word(payload, 0, -1);
    set_word(payload, 1, -1);
    return 0;
  }
  // Before a successful 201, and after 251, there is no driver to call.
  if (row.needs_driver && !driver_ready()) {
    set_word(payload, 0, kChipNotRecognised);
    set_word(payload, 1, kChipNotRecognised);
    set_word(payload, 2, kChipNotRecognised);
    return 0;
  }
  if (row.handler) row.handler(payload);
  return 0;
}

#include "fp_dispatcher.h"

#include <limits.h>
#include <string.h>

#include "fp_auth.h"
#include "fp_chip.h"
#include "fp_porting.h"
#include "fp_protocol.h"
#include "fp_sensor_adapter.h"
#include "fp_template_store.h"
#include "tee/reset.h"

namespace {

constexpr int kChipNotRecognised = -3198;
constexpr int kNoBackground = INT_MAX;
constexpr size_t kTokenOffset = 16;
constexpr size_t kAuthenticateCleared = 96;
constexpr int kDebugImageChunks = 400;
constexpr size_t kDebugResultWord = 128;
// Tools: raw SPI data (248), and file writes (249) and reads (250).
constexpr int kRawDataMax = 1004;
constexpr size_t kRawResultOffset = 1004;
constexpr size_t kFileNameOffset = 4;
constexpr size_t kFileNameSize = 30;
constexpr size_t kFileDataOffset = 34;
constexpr int kFileWriteMax = 986;
constexpr int kFileReadMax = 1016;
constexpr size_t kFileReadResultOffset = 1016;

struct service_state {
  int initialised;
  sensor_ops* ops;
  int chip_id;
  uint64_t authenticator_id;
  protocol_config config;
  uint8_t* image_buffer;
  int image_size;
  int extract_param;
  int bkg_min_score;
  // The sensor was identified: init_adapter_sensor runs at most once.
  bool identified;
  // 251 released the driver; it stays gone until a restart.
  bool released;
  // The template store holds the stored group's templates.
  bool store_loaded;
};

// The staged output of the last chunked command run with chunk index 0.
struct output_stage {
  bool staged;
  uint32_t command;
  int32_t result;
  uint32_t length;
  uint8_t bytes[PROTOCOL_STAGING_SIZE];
};

struct output_lengths {
  uint32_t command;
  uint32_t length;
};

service_state g_state;
output_stage g_stage;
output_lengths g_lengths[] = {{236, 0}, {237, 0}, {240, 0}, {244, 0}, {245, 0}};
bool g_factory_commands = false;

void reset_dispatcher() {
  memset(&g_state, 0, sizeof(g_state));
  g_state.bkg_min_score = kNoBackground;
  g_stage.staged = false;
  g_stage.command = 0;
  g_stage.result = 0;
  g_stage.length = 0;
  for (output_lengths& l : g_lengths) l.length = 0;
  g_factory_commands = false;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_dispatcher);
[[maybe_unused]] const bool g_initialised = (reset_dispatcher(), true);

int32_t word(const uint8_t* payload, size_t n) {
  const uint8_t* p = payload + 4 * n;
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void set_word(uint8_t* payload, size_t n, int32_t v) {
  uint8_t* p = payload + 4 * n;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

void put_at(uint8_t* payload, size_t offset, int32_t v) { set_word(payload + offset, 0, v); }

// Pattern A: word 0 the result, word 1 the result when negative, else 0.
void pattern_a(uint8_t* payload, int r) {
  set_word(payload, 0, r);
  set_word(payload, 1, r < 0 ? r : 0);
}

bool factory_command(uint32_t command) {
  switch (command) {
    case 236: case 237: case 240: case 244: case 245: case 252:
    case 247: case 248: case 249: case 250:
      return true;
    default:
      return false;
  }
}

output_lengths* output_length_of(uint32_t command) {
  for (output_lengths& l : g_lengths) {
    if (l.command == command) return &l;
  }
  return nullptr;
}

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
  memset(payload + PROTOCOL_BUILD_ID_OFFSET, 0, PROTOCOL_BUILD_ID_LENGTH + 1);
  memcpy(payload + PROTOCOL_BUILD_ID_OFFSET, fp_build_id, strnlen(fp_build_id, PROTOCOL_BUILD_ID_LENGTH));
}

// ---------------------------------------------------------------- 201, 202, 241

void service_init(uint8_t* payload) {
  if (g_state.initialised) {
    memcpy(payload, &g_state.config, sizeof(protocol_config));
    return;
  }
  protocol_config candidate;
  memcpy(&candidate, payload, sizeof(candidate));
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
  int rc = adapter_create(&g_state.config);
  if (rc != 0) {
    // The driver cleaned up after itself; the next 201 creates again.
    tee_log(0, "[GLENVARROW][%s][%d]sensor create fail. ret=%d\n", "protocol_service_init", __LINE__, rc);
    set_word(payload, PROTOCOL_WORD_STATUS, rc);
    return;
  }
  memcpy(payload, &g_state.config, sizeof(protocol_config));
  set_word(payload, PROTOCOL_WORD_STATUS, 0);
  write_build_id(payload);
  g_state.initialised = 1;
  authenticator_id_load(&g_state.authenticator_id);
}

void group_change(uint8_t* payload) {
  protocol_config candidate;
  memcpy(&candidate, payload, sizeof(candidate));
  if (check_config(candidate) != 0) {
    memcpy(payload, &g_state.config, sizeof(protocol_config));
    set_word(payload, PROTOCOL_WORD_STATUS, -1);
    return;
  }
  // 201 keeps a group without reading its templates; the first 202 reads them
  // even when it names the same group and directory.
  bool changed = !g_state.store_loaded || candidate.group_id != g_state.config.group_id ||
                 strncmp(candidate.template_dir, g_state.config.template_dir, sizeof(candidate.template_dir)) != 0;
  if (changed) {
    g_state.config = candidate;
    template_set_group(g_state.config.group_id, g_state.config.template_dir);
    sensor_ops* ops = g_state.ops;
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
  memcpy(token, payload, sizeof(token));
  uint64_t user_id = 0;
  if (auth_check_enroll_token(token, &user_id) == 0) {
    set_word(payload, 2, 0);
    set_word(payload, 0, adapter_enroll_start(user_id));
  } else {
    set_word(payload, 2, -1);
    tee_log(0, "[GLENVARROW][%s][%d]enroll token check fail\n", "protocol_enroll_start", __LINE__);
  }
  set_word(payload, 1, 0);
}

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
    if (s != kNoBackground) g_state.bkg_min_score = s;
    present = t == 1;
  } else {
    if (s < g_state.bkg_min_score) g_state.bkg_min_score = s;
    int64_t rise = static_cast<int64_t>(s) - g_state.bkg_min_score;
    present = t == 1 && rise >= g_state.config.threshold;
  }
  set_word(payload, 1, present);
  set_word(payload, 3, 0);
}

void authenticate(uint8_t* payload) {
  g_state.extract_param = word(payload, 4);
  uint64_t challenge = uint64_t(static_cast<uint32_t>(word(payload, 0))) << 32 | static_cast<uint32_t>(word(payload, 1));
  int count = word(payload, 3);
  int matched = 0;
  memset(payload, 0, kAuthenticateCleared);
  int r = adapter_authenticate(&count, &matched);
  if (matched != 0) {
    uint8_t token[AUTH_TOKEN_SIZE];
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
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) ids[i] = word(payload, 3 + i);
  int count = word(payload, 2);
  int r = template_remove(id, ids, &count);
  if (r == 0) report_template_ids();
  authenticator_id_renew(&g_state.authenticator_id);
  set_word(payload, 1, r);
  if (id == 0) {
    set_word(payload, 2, count);
    for (int i = 0; i < TEMPLATE_SLOTS; ++i) set_word(payload, 3 + i, ids[i]);
  }
}

void list_templates(uint8_t* payload) {
  memset(payload, 0, 32);
  int ids[TEMPLATE_SLOTS] = {};
  int count = 0;
  template_list_ids(ids, &count);
  set_word(payload, 0, count);
  for (int i = 0; i < count; ++i) set_word(payload, 3 + i, ids[i]);
}

// ---------------------------------------------------------------- outputs and tools

int run_output(uint32_t command, uint8_t* out) {
  switch (command) {
    case 236: return adapter_factory_test_get_image(out);
    case 237: return adapter_read_raw_image(out);
    case 240: return adapter_get_bkg_image(out);
    case 244: return adapter_storage_test(out);
    default: return adapter_capture_debug_images(out);
  }
}

void chunked_output(uint32_t command, uint8_t* payload) {
  int32_t k = word(payload, PROTOCOL_CHUNK_WORD);
  if (k == 0) {
    memset(g_stage.bytes, 0, sizeof(g_stage.bytes));
    g_stage.result = run_output(command, g_stage.bytes);
    g_stage.command = command;
    g_stage.length = output_length_of(command)->length;
    g_stage.staged = true;
  } else if (!g_stage.staged || g_stage.command != command || k < 0 ||
             static_cast<uint64_t>(k) * PROTOCOL_CHUNK_SIZE >= g_stage.length) {
    set_word(payload, PROTOCOL_LENGTH_WORD, -1);
    return;
  }
  pattern_a(payload, g_stage.result);
  size_t from = static_cast<size_t>(k) * PROTOCOL_CHUNK_SIZE;
  size_t n = from < g_stage.length ? g_stage.length - from : 0;
  if (n > PROTOCOL_CHUNK_SIZE) n = PROTOCOL_CHUNK_SIZE;
  memset(payload + PROTOCOL_CHUNK_OFFSET, 0, PROTOCOL_CHUNK_SIZE);
  memcpy(payload + PROTOCOL_CHUNK_OFFSET, g_stage.bytes + from, n);
  set_word(payload, PROTOCOL_LENGTH_WORD, static_cast<int32_t>(g_stage.length));
}

void raw_register_read(uint8_t* payload) {
  const int* r = sensor_read_raw_register(payload[4]);
  for (int i = 0; i < 4; ++i) set_word(payload, i, r ? r[i] : 0);
  set_word(payload, 5, 0);
}

void raw_data_read(uint8_t* payload) {
  int n = word(payload, 1);
  uint8_t status[8] = {};
  int r = -1;
  if (n >= 1 && n <= kRawDataMax) {
    uint8_t buffer[kRawDataMax] = {};
    r = sensor_read_raw_data(n, buffer, status);
    memcpy(payload, buffer, static_cast<size_t>(n));
  }
  put_at(payload, kRawResultOffset, r);
  put_at(payload, kRawResultOffset + 4, r < 0 ? r : 0);
  memcpy(payload + kRawResultOffset + 8, status, sizeof(status));
}

bool file_name_ok(const uint8_t* payload) {
  return memchr(payload + kFileNameOffset, '\0', kFileNameSize) != nullptr;
}

void file_write(uint8_t* payload) {
  int length = word(payload, 0);
  int r = -1;
  if (length >= 0 && length <= kFileWriteMax && file_name_ok(payload)) {
    r = secure_file_write(reinterpret_cast<const char*>(payload + kFileNameOffset), payload + kFileDataOffset,
                          static_cast<uint32_t>(length));
  }
  set_word(payload, 0, r);
}

void file_read(uint8_t* payload) {
  int n = word(payload, 9);
  int r = -1;
  if (n >= 1 && n <= kFileReadMax && file_name_ok(payload)) {
    uint8_t buffer[kFileReadMax] = {};
    r = secure_file_read(reinterpret_cast<const char*>(payload + kFileNameOffset), buffer, static_cast<uint32_t>(n));
    memcpy(payload, buffer, static_cast<size_t>(n));
  }
  put_at(payload, kFileReadResultOffset, r);
}

void debug_image(uint8_t* payload) {
  int index = word(payload, 0);
  int r = 0;
  if (index < 0 || index >= kDebugImageChunks) {
    r = -1;
  } else if (g_state.config.debug_image) {
    r = adapter_get_debug_image(index, payload);
  }
  set_word(payload, kDebugResultWord, r < 0 ? r : 0);
}

// ---------------------------------------------------------------- the driver's commands

void driver_command(uint32_t command, uint8_t* payload) {
  int r;
  switch (command) {
    case 202: group_change(payload); break;
    case 206: enroll_start(payload); break;
    case 207:
      g_state.extract_param = word(payload, 3);
      set_word(payload, 0, adapter_enroll());
      set_word(payload, 2, 0);
      break;
    case 208:
      r = adapter_enroll_end();
      report_template_ids();
      authenticator_id_renew(&g_state.authenticator_id);
      set_word(payload, 0, r);
      set_word(payload, 1, 0);
      break;
    case 209:
      set_word(payload, 0, adapter_clear_templates());
      set_word(payload, 1, 0);
      break;
    case 210:
      r = adapter_get_proper_image(g_state.image_buffer, g_state.image_size, 1);
      if (r != 0) {
        set_word(payload, 0, -1);
        set_word(payload, 2, -1);
        break;
      }
      r = adapter_press_detect_texture(g_state.image_buffer, word(payload, 0));
      set_word(payload, 0, r);
      set_word(payload, 2, r < 0 ? r : 0);
      break;
    case 211: finger_present(payload); break;
    case 212:
      r = adapter_get_proper_image(g_state.image_buffer, g_state.image_size, 1);
      if (r == 0) r = adapter_tell_bkg(g_state.image_buffer);
      set_word(payload, 0, r);
      set_word(payload, 1, r > 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(r) - 1u));
      break;
    case 213: authenticate(payload); break;
    case 214:
      r = adapter_update_template();
      if (r == 0) r = template_write_current();
      set_word(payload, 0, r);
      break;
    case 215: remove_templates(payload); break;
    case 216:
      r = adapter_read_product_id();
      if (r > 0) {
        set_word(payload, 0, r);
        set_word(payload, 1, 0);
      } else {
        set_word(payload, 1, r);
      }
      break;
    case 217: pattern_a(payload, adapter_calc_init_parameters()); break;
    case 218: pattern_a(payload, adapter_calc_interrupt_parameters()); break;
    case 219:
      adapter_detect_mode(word(payload, 0));
      set_word(payload, 1, 0);
      break;
    case 220:
      adapter_reverse_wakeup();
      set_word(payload, 1, 0);
      break;
    case 221:
      r = adapter_save_properties();
      g_state.config.recalibrate = 0;
      pattern_a(payload, r);
      break;
    case 222:
      set_word(payload, 0, adapter_nav_start());
      set_word(payload, 1, 0);
      break;
    case 223: {
      int state = word(payload, 1);
      adapter_nav_track(&state);
      set_word(payload, 0, state);
      set_word(payload, 1, 0);
      break;
    }
    case 224: {
      int direction = 0;
      adapter_nav_get_result(&direction);
      set_word(payload, 0, direction);
      set_word(payload, 1, 0);
      break;
    }
    case 225:
      adapter_clear_interrupt_parameters();
      set_word(payload, 0, 0);
      set_word(payload, 1, 0);
      break;
    case 226: list_templates(payload); break;
    case 227:
      memset(payload, 0, 8);
      adapter_read_raw_line();
      break;
    case 228: pattern_a(payload, adapter_get_product_id()); break;
    case 229: pattern_a(payload, adapter_deadpix_factory_test()); break;
    case 230: pattern_a(payload, adapter_interrupt_factory_test_pre()); break;
    case 231: pattern_a(payload, adapter_interrupt_factory_test()); break;
    case 232: pattern_a(payload, adapter_capture_detect()); break;
    case 233: set_word(payload, 0, adapter_factory_test_enroll()); break;
    case 234: set_word(payload, 0, adapter_factory_test_authenticate()); break;
    case 235: set_word(payload, 0, adapter_reset_work_template()); break;
    case 236: case 237: case 240: case 244: case 245: chunked_output(command, payload); break;
    case 238: pattern_a(payload, adapter_read_product_id_alt()); break;
    case 239: {
      int variant = word(payload, 2);
      r = sensor_product_check(&variant);
      if (r >= 0) tee_device_control();
      set_word(payload, 0, r);
      set_word(payload, 1, r < 0 ? r : 0);
      set_word(payload, 2, variant);
      break;
    }
    case 241: update_config(payload); break;
    case 242:
      adapter_calibrate();
      set_word(payload, 0, 0);
      set_word(payload, 1, 0);
      break;
    case 243: {
      int level = 0;
      r = adapter_image_check(g_state.image_buffer, 480, 20, 14);
      if (r == 0) r = adapter_image_check_result(g_state.image_buffer, &level);
      set_word(payload, 0, r);
      set_word(payload, 1, r < 0 ? 0 : level);
      set_word(payload, 2, r < 0 ? r : 0);
      break;
    }
    case 246: pattern_a(payload, adapter_calc_cali_data()); break;
    case 247: raw_register_read(payload); break;
    case 248: raw_data_read(payload); break;
    case 249: file_write(payload); break;
    case 250: file_read(payload); break;
    case 251:
      set_word(payload, 0, adapter_destroy());
      g_state.released = true;
      break;
    case 252: debug_image(payload); break;
    default: break;
  }
}

}  // namespace

void dispatch_serve_factory_commands(bool on) { g_factory_commands = on; }

int protocol_set_output_length(uint32_t command, uint32_t length) {
  output_lengths* l = output_length_of(command);
  if (!l || length > PROTOCOL_STAGING_SIZE) return -1;
  l->length = length;
  return 0;
}

int protocol_extract_param() { return g_state.extract_param; }

int dispatch(uint32_t command, uint8_t* payload) {
  if (command < 200 || command > 253 || !payload) return 0;
  if (factory_command(command) && !g_factory_commands) {
    set_word(payload, 0, -1);
    set_word(payload, 1, -1);
    return 0;
  }
  switch (command) {
    case 200: tee_noop(static_cast<uint32_t>(word(payload, 0))); return 0;
    case 201: service_init(payload); return 0;
    case 203: case 204: return 0;
    case 205: {
      uint64_t challenge = auth_new_challenge();
      set_word(payload, 0, static_cast<int32_t>(static_cast<uint32_t>(challenge)));
      set_word(payload, 1, static_cast<int32_t>(static_cast<uint32_t>(challenge >> 32)));
      return 0;
    }
    case 253:
      set_word(payload, 0, static_cast<int32_t>(static_cast<uint32_t>(g_state.authenticator_id >> 32)));
      set_word(payload, 1, static_cast<int32_t>(static_cast<uint32_t>(g_state.authenticator_id)));
      return 0;
    default:
      break;
  }
  // Before a successful 201, and after 251, there is no driver to call.
  if (!driver_ready()) {
    set_word(payload, 0, kChipNotRecognised);
    set_word(payload, 1, kChipNotRecognised);
    set_word(payload, 2, kChipNotRecognised);
    return 0;
  }
  driver_command(command, payload);
  return 0;
}

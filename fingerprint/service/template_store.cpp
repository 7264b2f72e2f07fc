/*
 * Keeps a group's fingerprint templates in a fixed set of slots, held in the caller's memory and
 * mirrored to one storage file per slot. template_set_group names the directory, then
 * template_load_group binds the slots to the caller's buffer and reads the files; until that has
 * happened no slot is usable. A new template takes two steps: policy_generate_id reserves an id in
 * a free slot in memory, and template_store_put fills that slot, marks it valid and writes it.
 * Lookups go by id over the usable slots, and the selected id is shared state that template_select
 * sets and template_write_current uses.
 */
#include "fingerprint/service/fp_template_store.h"

#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/service/fp_porting.h"

namespace {

struct template_store_state {
  int group_id;
  char template_dir[TEMPLATE_PATH_SIZE];
  int slot_size;
  // Points into the buffer given to template_load_group, which this code never frees; the buffer
  // must outlive every use of the store.
  uint8_t* header[TEMPLATE_SLOTS];
  uint8_t* data[TEMPLATE_SLOTS];
  // A slot whose file belongs to another directory, or whose path does not
  // fit: it stays empty, is never written and never takes a new id.
  bool out_of_use[TEMPLATE_SLOTS];
  // Set by template_select even when no valid slot holds the id.
  int current_id;
};

template_store_state g_store;

void reset_store() { memset(&g_store, 0, sizeof(g_store)); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_store);

// Assembled byte by byte, lowest byte first, so the field needs no alignment: bytes 01 02 00 00
// read as 513.
int32_t get_i32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_i32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// template_load_group sets all the header pointers in one pass, so the first one stands for the
// whole set.
bool bound() { return g_store.header[0] != nullptr; }

// The copies move the slot less a 280-byte header, whatever the version.
size_t data_size() { return static_cast<size_t>(g_store.slot_size - TEMPLATE_HEADER_SIZE); }

// Usable slots only: an out-of-use slot takes part in nothing.
bool usable(int i) { return bound() && !g_store.out_of_use[i]; }
bool slot_valid(int i) { return usable(i) && get_i32(g_store.header[i] + TEMPLATE_VALID_OFFSET) == 1; }
int slot_id(int i) { return get_i32(g_store.header[i] + TEMPLATE_ID_OFFSET); }

// The first usable slot holding id, valid or not; -1 when none.
int find_any(int id) {
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    if (usable(i) && slot_id(i) == id) return i;
  }
  return -1;
}

// Unlike find_any, this skips an id that policy_generate_id has reserved but whose template has
// not been stored yet.
int find_valid(int id) {
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    if (slot_valid(i) && slot_id(i) == id) return i;
  }
  return -1;
}

bool own_path(int slot, char (&path)[TEMPLATE_PATH_SIZE]) {
  return template_slot_path(g_store.group_id, g_store.template_dir, slot, path);
}

// Writes the whole slot, tagged with its path.
int write_slot(int i) {
  char path[TEMPLATE_PATH_SIZE];
  if (!usable(i) || !own_path(i, path)) return -1;
  // The tag is refreshed in the header before the write, because template_load_group compares it
  // with the path on the next load.
  template_path_tag(path, g_store.header[i] + TEMPLATE_TAG_OFFSET);
  return tee_storage_write(path, g_store.header[i], static_cast<uint32_t>(g_store.slot_size));
}

// The id and value stay in the header, so find_any still finds the slot until
// template_forget_unsaved or a new id replaces them. The change is in memory only; the caller must
// follow with write_slot.
void clear_slot(int i) {
  put_i32(g_store.header[i] + TEMPLATE_VALID_OFFSET, 0);
  memset(g_store.data[i], 0, data_size());
}

}  // namespace

bool template_slot_path(int group, const char* dir, int slot, char (&path)[TEMPLATE_PATH_SIZE]) {
  memset(path, 0, sizeof(path));
  if (!dir) dir = "";
  // The stored field need not hold a NUL; a path cut short would name
  // another slot's file.
  if (strnlen(dir, TEMPLATE_PATH_SIZE) >= TEMPLATE_PATH_SIZE) return false;
  int n = snprintf(path, sizeof(path), "%s/group-%d-template-%d.data", dir, group, slot);
  // snprintf returns the length it wanted, so a result of at least the buffer size means the name
  // was cut and must not be used.
  return n > 0 && static_cast<size_t>(n) < sizeof(path);
}

void template_path_tag(const char* path, uint8_t tag[8]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(path), strlen(path), digest);
  memcpy(tag, digest, 8);
}

void template_set_group(int group, const char* dir) {
  // Slot paths are built from these two fields at every load and every write, so
  // template_load_group should follow before any slot is written; otherwise slots loaded for the
  // old group would go to the new group's files.
  g_store.group_id = group;
  memset(g_store.template_dir, 0, sizeof(g_store.template_dir));
  // Copies the full field width rather than stopping at a NUL, so dir must point to at least
  // TEMPLATE_PATH_SIZE readable bytes.
  if (dir) memcpy(g_store.template_dir, dir, sizeof(g_store.template_dir));
}

int template_load_group(uint8_t* store, int slot_size, int version) {
  if (!store || slot_size <= TEMPLATE_HEADER_SIZE) return -1;
  // Version 1 data starts one byte earlier, while data_size stays the same. With a slot of 1000
  // bytes, 720 bytes are copied: from offset 280 normally, from 279 in version 1.
  int header_size = version == 1 ? TEMPLATE_HEADER_SIZE - 1 : TEMPLATE_HEADER_SIZE;
  g_store.slot_size = slot_size;
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    uint8_t* slot = store + static_cast<size_t>(i) * static_cast<size_t>(slot_size);
    g_store.header[i] = slot;
    g_store.data[i] = slot + header_size;
    g_store.out_of_use[i] = false;
    // Zeroed before the read, so a missing or short file leaves the rest of the slot as an empty,
    // invalid template.
    memset(slot, 0, static_cast<size_t>(slot_size));
    char path[TEMPLATE_PATH_SIZE];
    if (!own_path(i, path)) {
      g_store.out_of_use[i] = true;
      continue;
    }
    // A slot never written has no file or a short one; what was read stands.
    (void)tee_storage_read(path, slot, static_cast<uint32_t>(slot_size));
    uint8_t tag[8];
    template_path_tag(path, tag);
    static const uint8_t kNoTag[8] = {};
    const uint8_t* stored = slot + TEMPLATE_TAG_OFFSET;
    // An all-zero tag is accepted, which covers a slot that was never written; write_slot stamps
    // it later. Any other tag must match this exact path, which includes group, directory and slot
    // number.
    if (memcmp(stored, kNoTag, 8) != 0 && memcmp(stored, tag, 8) != 0) {
      tee_log(0, "[GLENVARROW][%s][%d]slot %d belongs to another directory\n", __func__, __LINE__, i);
      memset(slot, 0, static_cast<size_t>(slot_size));
      g_store.out_of_use[i] = true;
    }
  }
  return 0;
}

int policy_generate_id(uint64_t value) {
  int slot = -1;
  for (int i = 0; i < TEMPLATE_SLOTS && slot < 0; ++i) {
    // Takes the first usable slot without a valid template. A second call before
    // template_store_put picks the same slot again and replaces the id reserved there.
    if (usable(i) && !slot_valid(i)) slot = i;
  }
  if (slot < 0) {
    tee_log(0, "[GLENVARROW][%s][%d]TEMPLATE template full\n\n", __func__, __LINE__);
    return -1;
  }
  int id;
  for (;;) {
    uint32_t r = tee_get_random();
    uint32_t a = (r & 0x80000000u) ? 0u - r : r;  // |r|; the most negative value stays itself
    uint32_t x = a * 1103515243u + 12345u;
    uint32_t high = (x >> 16) | ((x & 0x80000000u) ? 0xFFFF0000u : 0u);
    // Swaps the two halves of x and drops the top bit, so the id is never negative. For r = 1, x
    // is 0x41C67EA4 and the id is 0x7EA441C6.
    id = static_cast<int>((high | (x << 16)) & 0x7FFFFFFFu);
    // Draws again on 0, which template_remove takes to mean every template, and on an id that a
    // valid slot already holds.
    if (id != 0 && find_valid(id) < 0) break;
  }
  // Only memory changes here; the valid flag stays unset and nothing is written until
  // template_store_put.
  put_i32(g_store.header[slot] + TEMPLATE_ID_OFFSET, id);
  put_u64(g_store.header[slot] + TEMPLATE_VALUE_OFFSET, value);
  return id;
}

int template_list_ids(int ids[TEMPLATE_SLOTS], int* count) {
  int n = 0;
  int current = -1;
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    if (!slot_valid(i)) continue;
    if (slot_id(i) == g_store.current_id) current = n;
    ids[n++] = slot_id(i);
  }
  // Swaps the selected template into the last place. With ids 11, 22, 33 and 11 selected, the list
  // becomes 33, 22, 11.
  if (current >= 0 && current != n - 1) {
    int t = ids[current];
    ids[current] = ids[n - 1];
    ids[n - 1] = t;
  }
  *count = n;
  return 0;
}

int template_store_put(int id, const uint8_t* template_bytes) {
  // Uses find_any because a freshly reserved slot is not valid yet; the same path overwrites a
  // template that is already stored.
  int i = find_any(id);
  if (i < 0 || !template_bytes) return -1;
  memmove(g_store.data[i], template_bytes, data_size());
  put_i32(g_store.header[i] + TEMPLATE_VALID_OFFSET, 1);
  return write_slot(i);
}

int template_select(int id, uint8_t* dst) {
  g_store.current_id = id;
  int i = find_valid(id);
  if (i < 0) return TEMPLATE_NOT_FOUND;
  if (dst) memmove(dst, g_store.data[i], data_size());
  return 0;
}

int template_write_current() {
  int i = find_valid(g_store.current_id);
  if (i < 0) return TEMPLATE_NOT_FOUND;
  return write_slot(i);
}

int template_copy_data(int id, uint8_t* dst) {
  if (!dst) return -1;
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    // Does not require a valid slot, and the result is 0 even when no slot matches and dst is left
    // untouched.
    if (usable(i) && slot_id(i) == id) memmove(dst, g_store.data[i], data_size());
  }
  return 0;
}

uint8_t* template_data(int id) {
  int i = find_any(id);
  return i < 0 ? nullptr : g_store.data[i];
}

int template_remove(int id, int* ids_out, int* count_out) {
  if (id != 0) {
    int i = find_valid(id);
    if (i < 0) return -1;
    clear_slot(i);
    return write_slot(i);
  }
  int ids[TEMPLATE_SLOTS];
  int count = 0;
  // The ids are collected first, since clearing slots during the walk changes which ones count as
  // valid.
  template_list_ids(ids, &count);
  if (ids_out) memcpy(ids_out, ids, sizeof(int) * static_cast<size_t>(count));
  if (count_out) *count_out = count;
  // A failed write does not stop the rest: each template is gone from memory
  // either way, and the first failure is reported.
  int result = 0;
  for (int k = 0; k < count; ++k) {
    int i = find_valid(ids[k]);
    if (i < 0) return TEMPLATE_NOT_FOUND;
    clear_slot(i);
    int rc = write_slot(i);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

int template_forget_unsaved() {
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    // Drops reserved ids whose templates were never stored, and the ids left behind by removal.
    // Valid slots and the files are not touched.
    if (!usable(i) || slot_valid(i)) continue;
    put_i32(g_store.header[i] + TEMPLATE_ID_OFFSET, 0);
    put_u64(g_store.header[i] + TEMPLATE_VALUE_OFFSET, 0);
  }
  return 0;
}

uint64_t template_value(int id) {
  int i = find_valid(id);
  return i < 0 ? TEMPLATE_NO_VALUE : get_u64(g_store.header[i] + TEMPLATE_VALUE_OFFSET);
}

int template_current_id() { return g_store.current_id; }

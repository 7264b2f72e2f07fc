// The template store: the enrolled fingers of the current group, five slots
// in one block that the model driver allocates, each mirrored one to one by a
// file in secure storage. It hands out template ids, lists them with the
// current template last, stores finished enrolments and removes templates.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int TEMPLATE_SLOTS = 5;
// Slot header: valid (i32), id (i32), tag (8 bytes), value (u64), 256 zero bytes.
constexpr int TEMPLATE_HEADER_SIZE = 280;
constexpr int TEMPLATE_SLOT_SIZE = 512280;
constexpr int TEMPLATE_DATA_SIZE = TEMPLATE_SLOT_SIZE - TEMPLATE_HEADER_SIZE;
constexpr size_t TEMPLATE_PATH_SIZE = 128;
constexpr int TEMPLATE_NOT_FOUND = -3092;
// template_value's answer for an id that no valid slot holds.
constexpr uint64_t TEMPLATE_NO_VALUE = static_cast<uint64_t>(int64_t{TEMPLATE_NOT_FOUND});

// Offsets in a slot header.
constexpr size_t TEMPLATE_VALID_OFFSET = 0;
constexpr size_t TEMPLATE_ID_OFFSET = 4;
// The 8 bytes at offset 8 hold the first 8 bytes of the SHA-256 of the slot's
// path once the store has written it. Storage names drop '/', '.' and '_', so
// two directories can share a file; the tag tells whose it is.
constexpr size_t TEMPLATE_TAG_OFFSET = 8;
constexpr size_t TEMPLATE_VALUE_OFFSET = 16;

// Keeps the group and the first 128 bytes of dir (the stored configuration's
// field); the slot files are "<dir>/group-<group>-template-<i>.data".
void template_set_group(int group, const char* dir);
// Binds the store to the five slots at store (slot i at i x slot_size; its
// template bytes after a header of 280 bytes, or 279 for version 1) and reads
// each slot's file over it. A missing or short file is normal: the slot keeps
// what was read, the rest zero. A file written for another directory (its tag
// differs) leaves its slot empty and out of use for this group. 0, or -1 when
// store is null or slot_size cannot hold a slot.
int template_load_group(uint8_t* store, int slot_size, int version);
// A new template id for value (the user id) in the first free slot, which
// stays invalid until template_store_put; -1 when no slot is free.
int policy_generate_id(uint64_t value);
// The ids of the valid slots, the current template last.
int template_list_ids(int ids[TEMPLATE_SLOTS], int* count);
// Copies the template bytes into the first slot holding id (valid or not),
// makes it valid and writes its file. 0, -1 when no slot has the id, or the
// storage code.
int template_store_put(int id, const uint8_t* template_bytes);
// Makes id current (even when absent) and copies its template bytes to dst
// (which may be the slot's own bytes). 0 or -3092.
int template_select(int id, uint8_t* dst);
// Writes the current template's file: 0, -3092, or the storage code.
int template_write_current();
// Copies the template bytes of every slot holding id, in slot order; 0, or -1
// when dst is null.
int template_copy_data(int id, uint8_t* dst);
// The template bytes of the first slot holding id (valid or not), or null.
uint8_t* template_data(int id);
// id non-zero: invalidates and zeroes that template and writes its file (0,
// -1 when absent, or the storage code). id 0: lists the templates into
// ids_out and count_out and removes each (0, -3092 when one vanished, or the
// first storage code).
int template_remove(int id, int* ids_out, int* count_out);
// Clears the id and value of every invalid slot (an abandoned enrolment).
int template_forget_unsaved();
// The value stored with the valid template id, or TEMPLATE_NO_VALUE.
uint64_t template_value(int id);
int template_current_id();

// The path of a slot's file; false when it does not fit 128 bytes.
bool template_slot_path(int group, const char* dir, int slot, char (&path)[TEMPLATE_PATH_SIZE]);
// The tag of a slot path: the first 8 bytes of its SHA-256.
void template_path_tag(const char* path, uint8_t tag[8]);

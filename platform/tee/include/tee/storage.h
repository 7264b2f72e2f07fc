// Secure storage of the TEE.
//
// The port "com.android.trusty.storage.client.td" is the folder
// /data/vendor/tee_storage/td/ under the device root, one file per storage
// name. Writes belong to the session's transaction until it is committed
// (STORAGE_OP_COMPLETE on a write, or storage_end_transaction(true)); a commit
// replaces each file atomically (temporary file, then rename), so a crash
// never leaves a half-written file.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace teeos {

using storage_session_t = int;
using file_handle_t = int;

constexpr char STORAGE_PORT_TD[] = "com.android.trusty.storage.client.td";

// Open flag: create the file when it is missing (never truncates).
constexpr uint32_t STORAGE_FILE_OPEN_CREATE = 0x1;
// Operation flag: commit the transaction with this operation.
constexpr uint32_t STORAGE_OP_COMPLETE = 0x1;

// 0 with *session set, or a negative code (unknown port, folder unusable).
int storage_open_session(storage_session_t* session, const char* port);
// Drops uncommitted writes.
void storage_close_session(storage_session_t session);
// 0 with *file set, or a negative code (bad name, missing file without the
// create flag, something other than a regular file in its place).
int storage_open_file(storage_session_t session, file_handle_t* file, const char* name, uint32_t flags,
                      uint32_t opflags);
void storage_close_file(file_handle_t file);
// Bytes read (fewer at the end of the file), or a negative code.
ssize_t storage_read(file_handle_t file, uint64_t offset, void* buf, size_t size);
// Bytes written, or a negative code (also when the commit fails). A write
// never shortens the file; a gap before offset reads as zeros.
ssize_t storage_write(file_handle_t file, uint64_t offset, const void* buf, size_t size, uint32_t opflags);
// Commits (complete) or drops the session's pending writes; 0 or a negative code.
int storage_end_transaction(storage_session_t session, bool complete);

}  // namespace teeos

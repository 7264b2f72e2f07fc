// The I/Q buffer device of the cellular modem's WCDMA I/Q capture, through
// one place. On the phone it is a character device: three ioctls (set the
// channel type, get the filled buffer's place, release the buffer), a filled
// buffer reported as readable input, and the driver's memory mapped with
// mmap. On the host the device path is a Unix stream socket that the phone
// simulator serves, and the driver's memory is the file at the device path
// with ".buf" appended.
//
// Host wire protocol, one text line per message:
//   program -> simulator   "T <type>"               set the channel type
//                          "R"                      release the buffer
//   simulator -> program   "B <offset> <length>"    a filled buffer
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace platform {

// The driver's request numbers.
constexpr unsigned kIqSetChannelType = 0x80;
constexpr unsigned kIqGetBufInfo = 0;
constexpr unsigned kIqRelease = 0x82;

// Opens the device: the descriptor, or -1 with errno.
int iq_mem_open(const char* phone_path);

// CMD_SET_IQ_CH_TYPE: 1 turns WCDMA I/Q on, 0 off. 0, or -1 with errno.
int iq_mem_set_channel_type(int fd, unsigned type);

// CMD_GET_IQ_BUF_INFO: the filled data's offset from the start of the
// mapping and its length in bytes. 0, or -1 with errno.
int iq_mem_get_buf_info(int fd, uint32_t& offset, uint32_t& length);

// The buffer may be reused; a filled buffer not yet asked about is dropped.
// 0, or -1 with errno.
int iq_mem_release(int fd);

// Whether poll's events for the device mean a filled buffer: 1 yes, 0 not
// yet, -1 the device has gone (polling it again would report it for ever).
int iq_mem_buffer_ready(int fd, int revents);

// Maps size bytes of the driver's memory, readable and writable, private,
// from offset 0: the address, or null with errno.
void* iq_mem_map(const char* phone_path, int fd, size_t size);
void iq_mem_unmap(void* addr, size_t size);

}  // namespace platform

/* A C caller that opens the encoder library with dlopen, sets an instance up
 * over its own two buffers, configures it and checks the stream header.
 * Usage: enc_dlopen_client LIBRARY. Exit 0 when every step gives what it
 * should; otherwise a message on standard error and exit 1. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mpeg4_encoder/include/mp4enc_api.h"

/* Set once in main before the first symbol() lookup and closed there after the last call through a
   looked-up pointer. */
static void* lib;

/* Exits instead of returning NULL, so main can call through each result unchecked. */
static void* symbol(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing symbol %s\n", name);
    exit(1);
  }
  return p;
}

/* Stops at the first failure, because later steps use the handle and buffers that earlier ones set
   up. */
static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    exit(1);
  }
}

int main(int argc, char** argv) {
  /* Expected output for exactly the format and configuration given below; a change to either can
     change these bytes. */
  static const unsigned char kHeader[28] = {0x00, 0x00, 0x01, 0xB0, 0x08, 0x00, 0x00, 0x01, 0xB5, 0x09,
                                            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x84,
                                            0x40, 0x07, 0xA8, 0x2C, 0x20, 0x90, 0xA3, 0x1F};
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW makes an unresolved function fail here, not at a later call; RTLD_LOCAL keeps the
     library's names reachable only through this handle. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  int32_t (*get_capability)(MP4Handle*, int32_t*) = symbol("MP4EncGetCodecCapability");
  int32_t (*pre_init)(MP4Handle*, Mp4EncBuffer*) = symbol("MP4EncPreInit");
  int32_t (*extra_size)(MP4Handle*, int32_t, int32_t) = symbol("MP4Enc_ExtraMemSize");
  int32_t (*init)(MP4Handle*, Mp4EncBuffer*, Mp4EncBuffer*, Mp4EncVideoFormat*) = symbol("MP4EncInit");
  int32_t (*set_conf)(MP4Handle*, Mp4EncConfig*) = symbol("MP4EncSetConf");
  int32_t (*gen_header)(MP4Handle*, Mp4EncStreamOut*) = symbol("MP4EncGenHeader");
  int32_t (*release)(MP4Handle*) = symbol("MP4EncRelease");

  int32_t cap[2] = {0, 0};
  expect(get_capability(NULL, cap) == 0 && cap[0] == 1280 && cap[1] == 720, "capability 1280 x 720");

  MP4Handle handle = {NULL};
  unsigned char* internal = calloc(1, 16384);
  Mp4EncBuffer internal_buf = {internal, 0, 16384};
  expect(pre_init(&handle, &internal_buf) == 0, "MP4EncPreInit");
  /* Uses the same 176 x 144 as the format below. The check for a positive size comes before the
     casts, which would turn a negative result into a huge one. */
  int32_t size = extra_size(&handle, 176, 144);
  expect(size > 0, "MP4Enc_ExtraMemSize");
  unsigned char* extra = malloc((size_t)size);
  Mp4EncBuffer extra_buf = {extra, 0, (uint32_t)size};
  Mp4EncVideoFormat format = {0, 176, 144, 30, 0};
  expect(init(&handle, &extra_buf, NULL, &format) == 0, "MP4EncInit");
  Mp4EncConfig conf = {0, 0, 30, 7, 0, 8, 8, 0, 0x08};
  expect(set_conf(&handle, &conf) == 0, "MP4EncSetConf");
  Mp4EncStreamOut out = {NULL, 0, 0};
  expect(gen_header(&handle, &out) == 0, "MP4EncGenHeader");
  /* The size is compared first, so memcmp reads 28 bytes only when that many are reported. */
  expect(out.strm_size == sizeof(kHeader) && memcmp(out.p_out_buf, kHeader, sizeof(kHeader)) == 0,
         "the 28 header bytes");
  /* Release runs while both buffers and the library's code are still there, hence the frees and
     dlclose after it. */
  expect(release(&handle) == 0, "MP4EncRelease");
  free(extra);
  free(internal);
  dlclose(lib);
  /* The exports test looks for this word as well as exit status 0. */
  puts("ok");
  return 0;
}

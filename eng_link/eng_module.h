/* The interface through which tolvd loads handler modules and the Bluetooth
 * test library. Modules are shared libraries that export
 * register_this_module and/or register_this_module_ext; the daemon presets
 * the records, the module fills them, and the daemon keeps its own copies.
 *
 * The record keeps the field order of the 32-bit layout (60 bytes); its
 * function fields are pointer-sized, so on 64-bit builds it is 80 bytes.
 * Plain C, so that modules written in C can include it too. */
#ifndef ENG_MODULE_H
#define ENG_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handler results besides an answer's length. */
#define ENG_DIAG_RET_UNSUPPORT (-256) /* declined: the next record is tried */
#define ENG_DIAG_NO_RESPONSE (-255)   /* dealt with, nothing to answer */

#define ENG_AT_CMD_SIZE 32      /* at_cmd field, terminated within */
#define ENG_MODULE_EXT_MAX 64   /* records of register_this_module_ext */
#define ENG_WRITE_SLOTS 16

struct eng_write_interface;

/* Diagnostic handler: (frame, frame length, response buffer, response size). */
typedef int (*eng_diag_func_t)(char* buf, int len, char* rsp, int rsp_size);
/* AT handler: (request text or whole frame, response buffer). */
typedef int (*eng_linuxcmd_func_t)(char* req, char* rsp);
typedef void (*eng_set_writeinterface_func_t)(struct eng_write_interface* ptr);
/* 0 when the frame belongs to the record. */
typedef int (*eng_cmd_match_func_t)(char* buf, int len);

struct eng_callback {
  int data_cmd;                /* compared with the payload of 0x38, 0x62, 0x5D frames; -1 any */
  unsigned char type;          /* frame type, 0xFF none */
  unsigned char subtype;       /* frame subtype, 0xFF none */
  char at_cmd[ENG_AT_CMD_SIZE];
  unsigned char reserved[2];
  int also_forward;            /* non-zero: an answered request also goes on to the destination */
  eng_diag_func_t eng_diag_func;
  eng_linuxcmd_func_t eng_linuxcmd_func;
  eng_set_writeinterface_func_t eng_set_writeinterface_func;
  eng_cmd_match_func_t eng_cmd_match_func;
};

/* Functions the daemon offers to modules (one table for the process). */
typedef int (*eng_write_func_t)(char* buf, int len);
struct eng_write_interface {
  eng_write_func_t write_to_host_diag;      /* slot 0: a frame to the PC's diagnostic port */
  void* slot1_5[5];
  eng_write_func_t chnl_send_diag_interface; /* slot 6: a frame into the handler chain */
  void* slot7;
  eng_write_func_t chnl_send_at_interface;   /* slot 8: AT text into the handler chain */
  void* slot9_15[7];
};

/* Entry symbols a module exports (at least one of them). */
typedef void (*register_this_module_t)(struct eng_callback* reg);
typedef void (*register_this_module_ext_t)(struct eng_callback* reg, int* num);
void register_this_module(struct eng_callback* reg);
void register_this_module_ext(struct eng_callback* reg, int* num);

/* The Bluetooth test library exports BLUETOOTH_BQB_INTERFACE, a table of
 * pointer-sized words counted from 0; the daemon uses words 1, 3, 4, 5, 6. */
typedef struct {
  void* word0;
  void (*init)(void);                                    /* word 1 */
  void* word2;
  void (*set_port)(int fd);                              /* word 3 */
  int (*test_mode_on)(void);                             /* word 4: 1 when commands go to word 6 */
  int (*port_command)(int fd, const char* cmd, int len); /* word 5: answers on fd itself */
  void (*test_command)(const char* cmd, int len);        /* word 6 */
} bqb_interface_t;
#define BQB_INTERFACE_SYMBOL "BLUETOOTH_BQB_INTERFACE"
extern const bqb_interface_t BLUETOOTH_BQB_INTERFACE;

#ifdef __cplusplus
}

static_assert(sizeof(struct eng_write_interface) == ENG_WRITE_SLOTS * sizeof(void*), "16 slots");
static_assert(offsetof(struct eng_write_interface, chnl_send_diag_interface) == 6 * sizeof(void*), "slot 6");
static_assert(offsetof(struct eng_write_interface, chnl_send_at_interface) == 8 * sizeof(void*), "slot 8");
static_assert(offsetof(bqb_interface_t, test_command) == 6 * sizeof(void*), "word 6");
static_assert(offsetof(struct eng_callback, type) == 4, "type");
static_assert(offsetof(struct eng_callback, subtype) == 5, "subtype");
static_assert(offsetof(struct eng_callback, at_cmd) == 6, "at_cmd");
static_assert(offsetof(struct eng_callback, reserved) == 38, "reserved");
static_assert(offsetof(struct eng_callback, also_forward) == 40, "also_forward");
#if defined(__LP64__)
static_assert(offsetof(struct eng_callback, eng_diag_func) == 48, "eng_diag_func");
static_assert(offsetof(struct eng_callback, eng_linuxcmd_func) == 56, "eng_linuxcmd_func");
static_assert(offsetof(struct eng_callback, eng_set_writeinterface_func) == 64, "eng_set_writeinterface_func");
static_assert(offsetof(struct eng_callback, eng_cmd_match_func) == 72, "eng_cmd_match_func");
static_assert(sizeof(struct eng_callback) == 80, "record size on 64-bit builds");
#else
static_assert(offsetof(struct eng_callback, eng_diag_func) == 44, "eng_diag_func");
static_assert(sizeof(struct eng_callback) == 60, "record size on 32-bit builds");
#endif
#endif

#endif /* ENG_MODULE_H */

/*
 * The audio driver interface.
 *
 * A driver is a shared object that exports two functions:
 *
 *   int trel_driver_create(const trel_clsid* clsid, trel_driver** out);
 *     Creates one driver object of that class (the interface asked for is the
 *     class itself). Returns 0 and sets *out, or a negative value.
 *   int trel_driver_describe(char* name, size_t name_size,
 *                            char* clsid, size_t clsid_size);
 *     Fills the display name and the class id text "{8-4-4-4-12}"
 *     (zero-terminated, cut to the sizes). Returns 0 on success.
 *
 * A driver object starts with a pointer to its table of operations; every
 * operation takes the object as its first argument. The host creates one
 * object, calls init, configures it, creates the buffers with the four
 * callbacks, starts it and, at the end, stops it, disposes the buffers and
 * releases it. Only one driver object is in use in a process at a time, so
 * the callbacks carry no user pointer.
 *
 * Threads: every operation is called from host control threads, one at a
 * time, except getSamplePosition and outputReady, which the host calls from
 * inside bufferSwitch on the driver's own thread. The driver calls the
 * callbacks from its own thread: bufferSwitch / bufferSwitchTimeInfo once per
 * buffer half (real-time: they must not be delayed by the driver's locks),
 * sampleRateDidChange and asioMessage whenever the device needs attention.
 * A driver stops calling back once stop has returned.
 *
 * This header carries no C++ types and compiles as C11 or C++.
 */
#ifndef TREL_ABI_DRIVER_H
#define TREL_ABI_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t trel_bool; /* 0 false, anything else true */

/* Result codes. Drivers may return other negative codes of their own. */
enum trel_driver_error {
  TREL_ASE_OK = 0,
  TREL_ASE_SUCCESS = 0x3F4847A0, /* success of a future call */
  TREL_ASE_NOT_PRESENT = -1000,  /* no driver, or the feature is absent */
  TREL_ASE_HW_MALFUNCTION = -999,
  TREL_ASE_INVALID_PARAMETER = -998,
  TREL_ASE_INVALID_MODE = -997,
  TREL_ASE_SP_NOT_ADVANCING = -996,
  TREL_ASE_NO_CLOCK = -995,
  TREL_ASE_NO_MEMORY = -994
};

/* Sample types of a channel (one value per channel, see getChannelInfo). */
enum trel_sample_type {
  TREL_ST_INT16_MSB = 0,
  TREL_ST_INT24_MSB = 1, /* packed in 3 bytes */
  TREL_ST_INT32_MSB = 2,
  TREL_ST_FLOAT32_MSB = 3,
  TREL_ST_FLOAT64_MSB = 4,
  TREL_ST_INT32_MSB16 = 8, /* 32-bit container, 16 significant bits */
  TREL_ST_INT32_MSB18 = 9,
  TREL_ST_INT32_MSB20 = 10,
  TREL_ST_INT32_MSB24 = 11,
  TREL_ST_INT16_LSB = 16,
  TREL_ST_INT24_LSB = 17,
  TREL_ST_INT32_LSB = 18,
  TREL_ST_FLOAT32_LSB = 19,
  TREL_ST_FLOAT64_LSB = 20,
  TREL_ST_INT32_LSB16 = 24,
  TREL_ST_INT32_LSB18 = 25,
  TREL_ST_INT32_LSB20 = 26,
  TREL_ST_INT32_LSB24 = 27,
  TREL_ST_DSD_INT8_LSB1 = 32,
  TREL_ST_DSD_INT8_MSB1 = 33,
  TREL_ST_DSD_INT8_NER8 = 40
};

/* Message selectors of the asioMessage callback. */
enum trel_message_selector {
  TREL_MSG_SELECTOR_SUPPORTED = 1, /* value: a selector; answer 1 if supported */
  TREL_MSG_ENGINE_VERSION = 2,
  TREL_MSG_RESET_REQUEST = 3,
  TREL_MSG_BUFFER_SIZE_CHANGE = 4,
  TREL_MSG_RESYNC_REQUEST = 5,
  TREL_MSG_LATENCIES_CHANGED = 6,
  TREL_MSG_SUPPORTS_TIME_INFO = 7,
  TREL_MSG_SUPPORTS_TIME_CODE = 8,
  TREL_MSG_MMC_COMMAND = 9,
  TREL_MSG_SUPPORTS_INPUT_MONITOR = 10,
  TREL_MSG_SUPPORTS_INPUT_GAIN = 11,
  TREL_MSG_SUPPORTS_INPUT_METER = 12,
  TREL_MSG_SUPPORTS_OUTPUT_GAIN = 13,
  TREL_MSG_SUPPORTS_OUTPUT_METER = 14,
  TREL_MSG_OVERLOAD = 15
};

/* Selectors of the future operation used by the host. */
enum trel_future_selector {
  TREL_FUTURE_CAN_TIME_INFO = 10,
  TREL_FUTURE_CAN_REPORT_OVERLOAD = 0x24042012
};

/* Flags of trel_time_info. */
enum trel_time_info_flags {
  TREL_TIME_SYSTEM_TIME_VALID = 1,
  TREL_TIME_SAMPLE_POSITION_VALID = 2,
  TREL_TIME_SAMPLE_RATE_VALID = 4,
  TREL_TIME_SPEED_VALID = 8
};

/* A 16-byte class identifier; its text form is "{8-4-4-4-12}" hex digits. */
typedef struct trel_clsid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} trel_clsid;

typedef struct trel_time_info {
  double speed;            /* 1.0 is normal speed */
  int64_t system_time;     /* nanoseconds, CLOCK_MONOTONIC */
  int64_t sample_position; /* frames since start */
  double sample_rate;
  uint32_t flags; /* trel_time_info_flags */
  char reserved[12];
} trel_time_info;

typedef struct trel_time_code {
  double speed;
  int64_t time_code_samples;
  uint32_t flags;
  char future[64];
} trel_time_code;

typedef struct trel_time {
  int32_t reserved[4];
  trel_time_info time_info;
  trel_time_code time_code;
} trel_time;

typedef struct trel_clock_source {
  int32_t index;
  int32_t associated_channel;
  int32_t associated_group;
  trel_bool is_current_source;
  char name[32];
} trel_clock_source;

/* getChannelInfo: the host fills channel and is_input, the driver the rest. */
typedef struct trel_channel_info {
  int32_t channel;
  trel_bool is_input;
  trel_bool is_active;
  int32_t channel_group;
  int32_t type; /* trel_sample_type */
  char name[32];
} trel_channel_info;

/* createBuffers: the host fills is_input and channel_num, the driver the two
 * buffer halves (each buffer size frames of the channel's sample type). */
typedef struct trel_buffer_info {
  trel_bool is_input;
  int32_t channel_num;
  void* buffers[2];
} trel_buffer_info;

typedef struct trel_driver_callbacks {
  /* Half `index` (0 or 1) of every buffer is ready: read the inputs, fill
   * the outputs of that half before returning. */
  void (*bufferSwitch)(int32_t index, trel_bool process_now);
  void (*sampleRateDidChange)(double rate);
  /* Returns per selector; `message` and `opt` are unused by the host. */
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  /* Same as bufferSwitch with a time record; returns the record given. */
  trel_time* (*bufferSwitchTimeInfo)(trel_time* params, int32_t index, trel_bool process_now);
} trel_driver_callbacks;

typedef struct trel_driver trel_driver;

/* The operations, in this order. Results are trel_driver_error codes unless
 * said otherwise. */
typedef struct trel_driver_vtable {
  int32_t (*QueryInterface)(trel_driver* self, const trel_clsid* iid, void** out);
  uint32_t (*AddRef)(trel_driver* self);
  uint32_t (*Release)(trel_driver* self); /* frees the object at 0 */
  /* sys_handle: the host's main window (may be null). False on failure, with
   * the reason in getErrorMessage. */
  trel_bool (*init)(trel_driver* self, void* sys_handle);
  void (*getDriverName)(trel_driver* self, char* name); /* 32 bytes */
  int32_t (*getDriverVersion)(trel_driver* self);
  void (*getErrorMessage)(trel_driver* self, char* text); /* 124 bytes */
  int32_t (*start)(trel_driver* self);
  int32_t (*stop)(trel_driver* self);
  int32_t (*getChannels)(trel_driver* self, int32_t* inputs, int32_t* outputs);
  int32_t (*getLatencies)(trel_driver* self, int32_t* input, int32_t* output);
  int32_t (*getBufferSize)(trel_driver* self, int32_t* min_size, int32_t* max_size,
                           int32_t* preferred_size, int32_t* granularity);
  int32_t (*canSampleRate)(trel_driver* self, double rate);
  int32_t (*getSampleRate)(trel_driver* self, double* rate);
  int32_t (*setSampleRate)(trel_driver* self, double rate);
  /* clocks: room for *count entries; *count becomes the number filled. */
  int32_t (*getClockSources)(trel_driver* self, trel_clock_source* clocks, int32_t* count);
  int32_t (*setClockSource)(trel_driver* self, int32_t reference);
  /* Frames played since start and the time of that frame (nanoseconds). */
  int32_t (*getSamplePosition)(trel_driver* self, int64_t* position, int64_t* time_ns);
  int32_t (*getChannelInfo)(trel_driver* self, trel_channel_info* info);
  int32_t (*createBuffers)(trel_driver* self, trel_buffer_info* infos, int32_t count,
                           int32_t buffer_size, const trel_driver_callbacks* callbacks);
  int32_t (*disposeBuffers)(trel_driver* self);
  int32_t (*controlPanel)(trel_driver* self);
  /* Returns TREL_ASE_SUCCESS when a selector is supported. */
  int32_t (*future)(trel_driver* self, int32_t selector, void* opt);
  /* The host has filled the outputs of the current half; TREL_ASE_OK when
   * the driver uses this notice. */
  int32_t (*outputReady)(trel_driver* self);
} trel_driver_vtable;

struct trel_driver {
  const trel_driver_vtable* vtbl;
};

typedef int (*trel_driver_create_fn)(const trel_clsid* clsid, trel_driver** out);
typedef int (*trel_driver_describe_fn)(char* name, size_t name_size, char* clsid,
                                       size_t clsid_size);

#ifdef __cplusplus
}
#endif

#endif /* TREL_ABI_DRIVER_H */

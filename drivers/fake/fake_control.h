/*
 * The fake driver's test controls, exported from trel-fake.so beside the
 * driver entry points. A test opens the same file (dlopen gives the loaded
 * copy) and looks these up.
 *
 * The script is read whenever the driver answers, so a test changes it
 * before the operation it wants to influence. Cycles run on the calling
 * thread, back to back: write the input half, run the cycle for that half,
 * read the output half.
 * Threads: the script and the counters belong to the test's control thread;
 * trel_fake_cycle, trel_fake_message and trel_fake_rate_changed may be
 * called from any one thread at a time, which then is the driver's thread.
 */
#ifndef TREL_DRIVERS_FAKE_CONTROL_H
#define TREL_DRIVERS_FAKE_CONTROL_H

#include <stdint.h>

#include "trel/abi/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TREL_FAKE_MAX_CHANNELS 64
#define TREL_FAKE_CLSID "{7A3F0C1E-5B2D-4E8A-9C61-0F2D3B4A5C6D}"

typedef struct trel_fake_script {
  int32_t create_result; /* trel_driver_create */
  trel_bool init_ok;
  char init_error[124];
  char driver_name[32];
  int32_t driver_version;
  int32_t inputs;
  int32_t outputs;
  int32_t get_channels_result;
  int32_t min_size;
  int32_t max_size;
  int32_t preferred_size;
  int32_t granularity;
  int32_t get_buffer_size_result;
  int32_t can_sample_rate_result;
  int32_t set_sample_rate_result;
  int32_t create_buffers_result;
  int32_t channel_info_result;
  int32_t start_result;
  int32_t control_panel_result;
  int32_t output_ready_result; /* 0: the driver uses outputReady */
  int32_t future_overload_result;
  int32_t future_time_info_result;
  int32_t input_types[TREL_FAKE_MAX_CHANNELS];
  int32_t output_types[TREL_FAKE_MAX_CHANNELS];
  trel_bool use_time_info; /* cycles through bufferSwitchTimeInfo */
} trel_fake_script;

typedef struct trel_fake_counters {
  int32_t created;
  int32_t released;
  int32_t inits;
  int32_t starts;
  int32_t stops;
  int32_t disposes;
  int32_t output_ready_calls;
  int32_t control_panels;
  double last_rate;
} trel_fake_counters;

/* The script (defaults: 2 in, 2 out, sizes 64/1024/256/32, float32 LE,
 * every call succeeds, outputReady supported). */
trel_fake_script* trel_fake_get_script(void);
trel_fake_counters* trel_fake_get_counters(void);
/* Back to the defaults, counters zeroed. */
void trel_fake_reset(void);
/* Runs one buffer switch for half 0 or 1; -1 when no buffers exist. */
int trel_fake_cycle(int32_t half);
/* The buffer half of a channel (null when absent). */
void* trel_fake_buffer(trel_bool is_input, int32_t channel, int32_t half);
int32_t trel_fake_message(int32_t selector, int32_t value);
void trel_fake_rate_changed(double rate);

typedef trel_fake_script* (*trel_fake_get_script_fn)(void);
typedef trel_fake_counters* (*trel_fake_get_counters_fn)(void);
typedef void (*trel_fake_reset_fn)(void);
typedef int (*trel_fake_cycle_fn)(int32_t half);
typedef void* (*trel_fake_buffer_fn)(trel_bool is_input, int32_t channel, int32_t half);
typedef int32_t (*trel_fake_message_fn)(int32_t selector, int32_t value);
typedef void (*trel_fake_rate_changed_fn)(double rate);

#ifdef __cplusplus
}
#endif

#endif /* TREL_DRIVERS_FAKE_CONTROL_H */

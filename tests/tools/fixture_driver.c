/* A stand-in audio driver for trel-reg tests: only trel_driver_describe.
   FIXTURE_VARIANT: 1 a good driver, 2 describe fails, 3 a name that is no
   key name, 4 no describe function at all. */
#include <stddef.h>
#include <stdio.h>

#if FIXTURE_VARIANT != 4
__attribute__((visibility("default"))) int trel_driver_describe(char* name, size_t name_size,
                                                                char* clsid, size_t clsid_size) {
#if FIXTURE_VARIANT == 3
  snprintf(name, name_size, "%s", "Bad\\Name");
#else
  snprintf(name, name_size, "%s", "Fixture Driver (x64)");
#endif
  snprintf(clsid, clsid_size, "%s", "{12345678-9ABC-DEF0-1234-56789abcdef0}");
  return FIXTURE_VARIANT == 2 ? -1 : 0;
}
#else
__attribute__((visibility("default"))) int fixture_something_else(void) { return 0; }
#endif

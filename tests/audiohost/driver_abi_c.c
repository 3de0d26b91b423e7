/* The driver header on its own, compiled as C. */
#include "trel/abi/driver.h"

int trel_driver_header_compiles_as_c(void) {
  return (int)(sizeof(trel_driver_vtable) / sizeof(void*));
}

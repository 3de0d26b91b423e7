/* The processing library's header compiles as plain C11 on its own. */
#include "trel/abi/processing_library.h"

int trel_abi_c_sample_format_count(void) { return TREL_SAMPLE_FLOAT32_BE; }

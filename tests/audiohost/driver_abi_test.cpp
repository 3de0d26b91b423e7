// Pins the binary layout of the driver interface: record sizes, field
// offsets and the order of the operations in the table.
#include <gtest/gtest.h>

#include <cstddef>

#include "trel/abi/driver.h"

// Defined in the C translation unit; it returns the table size in pointers, so linking and calling
// it shows the header compiles as C.
extern "C" int trel_driver_header_compiles_as_c(void);

namespace {

// Slot index is the byte offset divided by pointer size, which holds because every entry of the
// table is a function pointer.
#define SLOT(name) (offsetof(trel_driver_vtable, name) / sizeof(void*))

// Twenty-four operations in fixed order, and the table's size is exactly 24 pointers, so nothing
// is padded or added.
TEST(DriverAbi, OperationsComeInTheirOrder) {
  EXPECT_EQ(SLOT(QueryInterface), 0u);
  EXPECT_EQ(SLOT(AddRef), 1u);
  EXPECT_EQ(SLOT(Release), 2u);
  EXPECT_EQ(SLOT(init), 3u);
  EXPECT_EQ(SLOT(getDriverName), 4u);
  EXPECT_EQ(SLOT(getDriverVersion), 5u);
  EXPECT_EQ(SLOT(getErrorMessage), 6u);
  EXPECT_EQ(SLOT(start), 7u);
  EXPECT_EQ(SLOT(stop), 8u);
  EXPECT_EQ(SLOT(getChannels), 9u);
  EXPECT_EQ(SLOT(getLatencies), 10u);
  EXPECT_EQ(SLOT(getBufferSize), 11u);
  EXPECT_EQ(SLOT(canSampleRate), 12u);
  EXPECT_EQ(SLOT(getSampleRate), 13u);
  EXPECT_EQ(SLOT(setSampleRate), 14u);
  EXPECT_EQ(SLOT(getClockSources), 15u);
  EXPECT_EQ(SLOT(setClockSource), 16u);
  EXPECT_EQ(SLOT(getSamplePosition), 17u);
  EXPECT_EQ(SLOT(getChannelInfo), 18u);
  EXPECT_EQ(SLOT(createBuffers), 19u);
  EXPECT_EQ(SLOT(disposeBuffers), 20u);
  EXPECT_EQ(SLOT(controlPanel), 21u);
  EXPECT_EQ(SLOT(future), 22u);
  EXPECT_EQ(SLOT(outputReady), 23u);
  EXPECT_EQ(sizeof(trel_driver_vtable), 24 * sizeof(void*));
}

// The callbacks sit 8 bytes apart and the record is 32 bytes, which pins pointers to 8 bytes, as
// on a 64-bit build.
TEST(DriverAbi, CallbacksComeInTheirOrder) {
  EXPECT_EQ(offsetof(trel_driver_callbacks, bufferSwitch), 0u);
  EXPECT_EQ(offsetof(trel_driver_callbacks, sampleRateDidChange), 8u);
  EXPECT_EQ(offsetof(trel_driver_callbacks, asioMessage), 16u);
  EXPECT_EQ(offsetof(trel_driver_callbacks, bufferSwitchTimeInfo), 24u);
  EXPECT_EQ(sizeof(trel_driver_callbacks), 32u);
}

// The channel name starts at byte 20 and the record ends at 52, so the name takes 32 bytes.
// trel_driver is a single pointer.
TEST(DriverAbi, RecordsHaveFixedLayouts) {
  EXPECT_EQ(sizeof(trel_clsid), 16u);
  EXPECT_EQ(offsetof(trel_clsid, data4), 8u);
  EXPECT_EQ(sizeof(trel_driver), sizeof(void*));

  EXPECT_EQ(offsetof(trel_channel_info, channel), 0u);
  EXPECT_EQ(offsetof(trel_channel_info, is_input), 4u);
  EXPECT_EQ(offsetof(trel_channel_info, is_active), 8u);
  EXPECT_EQ(offsetof(trel_channel_info, channel_group), 12u);
  EXPECT_EQ(offsetof(trel_channel_info, type), 16u);
  EXPECT_EQ(offsetof(trel_channel_info, name), 20u);
  EXPECT_EQ(sizeof(trel_channel_info), 52u);

  EXPECT_EQ(offsetof(trel_buffer_info, is_input), 0u);
  EXPECT_EQ(offsetof(trel_buffer_info, channel_num), 4u);
  EXPECT_EQ(offsetof(trel_buffer_info, buffers), 8u);
  EXPECT_EQ(sizeof(trel_buffer_info), 24u);

  EXPECT_EQ(offsetof(trel_clock_source, name), 16u);
  EXPECT_EQ(sizeof(trel_clock_source), 48u);

  EXPECT_EQ(offsetof(trel_time_info, speed), 0u);
  EXPECT_EQ(offsetof(trel_time_info, system_time), 8u);
  EXPECT_EQ(offsetof(trel_time_info, sample_position), 16u);
  EXPECT_EQ(offsetof(trel_time_info, sample_rate), 24u);
  EXPECT_EQ(offsetof(trel_time_info, flags), 32u);
  EXPECT_EQ(sizeof(trel_time_info), 48u);
  EXPECT_EQ(offsetof(trel_time, time_info), 16u);
  EXPECT_EQ(offsetof(trel_time, time_code), 64u);
  EXPECT_EQ(sizeof(trel_time_code), 88u);
  EXPECT_EQ(sizeof(trel_time), 152u);
}

// Error codes, sample types, message selectors and future selectors must keep these exact values,
// since they cross the driver boundary as plain integers.
TEST(DriverAbi, CodesAndSelectorsKeepTheirNumbers) {
  EXPECT_EQ(TREL_ASE_OK, 0);
  EXPECT_EQ(TREL_ASE_SUCCESS, 0x3F4847A0);
  EXPECT_EQ(TREL_ASE_NOT_PRESENT, -1000);
  EXPECT_EQ(TREL_ASE_HW_MALFUNCTION, -999);
  EXPECT_EQ(TREL_ASE_NO_MEMORY, -994);
  EXPECT_EQ(TREL_ST_FLOAT32_LSB, 19);
  EXPECT_EQ(TREL_ST_INT32_LSB24, 27);
  EXPECT_EQ(TREL_MSG_SELECTOR_SUPPORTED, 1);
  EXPECT_EQ(TREL_MSG_OVERLOAD, 15);
  EXPECT_EQ(TREL_FUTURE_CAN_REPORT_OVERLOAD, 0x24042012);
  EXPECT_EQ(TREL_FUTURE_CAN_TIME_INFO, 10);
}

// The C side must see the same 24 slots as the C++ side.
TEST(DriverAbi, HeaderCompilesAsC) { EXPECT_EQ(trel_driver_header_compiles_as_c(), 24); }

}  // namespace

/*
 * Maps a driver sample type to the converters' format code and byte count, and separately to the
 * byte width the driver uses for one sample; the two agree on width for every supported type,
 * while the width table also covers types 4 and 20, which have no converter format.
 */
#include "audiohost/sample_types.h"

namespace trel::audiohost {

SampleFormat FormatOfSampleType(int32_t type) {
  switch (type) {
    case 0:
      return {2, 2};
    case 1:
      return {4, 3};
    case 2:
      return {6, 4};
    case 3:
      return {8, 4};
    case 8:
    case 9:
    case 10:
    case 11:
      return {6, 4};
    // Each type 16 above a listed one keeps its byte count and takes the format code one lower,
    // e.g. 18 gives {5, 4} where 2 gives {6, 4}.
    case 16:
      return {1, 2};
    case 17:
      return {3, 3};
    case 18:
      return {5, 4};
    case 19:
      return {7, 4};
    case 24:
    case 25:
    case 26:
    case 27:
      return {5, 4};
    default:
      return {0, 0};
  }
}

int32_t SampleTypeWidth(int32_t type) {
  switch (type) {
    case 0:
    case 16:
      return 2;
    case 1:
    case 17:
      return 3;
    case 2:
    case 3:
    case 8:
    case 9:
    case 10:
    case 11:
    case 18:
    case 19:
    case 24:
    case 25:
    case 26:
    case 27:
      return 4;
    case 4:
    case 20:
      return 8;
    default:
      return 1;
  }
}

}  // namespace trel::audiohost

# Warnings on everywhere (errors with TREL_WERROR, as CI builds); a sanitizer
# build is one cache option away.
# (TREL_WERROR=1 in the environment turns it on for every build dir; CI sets it.)
option(TREL_WERROR "Treat compiler warnings as errors" OFF)
if("$ENV{TREL_WERROR}" STREQUAL "1")
  set(TREL_WERROR ON)
endif()
add_compile_options(-Wall -Wextra -Wshadow)
if(TREL_WERROR)
  add_compile_options(-Werror)
endif()

if(TREL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
elseif(TREL_SANITIZER STREQUAL "undefined")
  add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=undefined)
elseif(TREL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT TREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TREL_SANITIZER must be address, undefined or thread")
endif()

set(TREL_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)
set(TREL_SRC_DIR ${CMAKE_SOURCE_DIR}/src)

# trel_library(name SOURCES ... LIBS ...): a subsystem's static library.
# Headers are included as "log/logger.h", "process/dynlib/library.h", ...
function(trel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${TREL_SRC_DIR} ${TREL_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# Functions the executable exports to native code. A subsystem that defines
# one adds it with trel_executable_export(name); a program links them in with
# trel_keep_executable_exports(target) (and ENABLE_EXPORTS ON).
function(trel_executable_export)
  set_property(GLOBAL APPEND PROPERTY TREL_EXECUTABLE_EXPORTS ${ARGN})
endfunction()
function(trel_keep_executable_exports target)
  get_property(symbols GLOBAL PROPERTY TREL_EXECUTABLE_EXPORTS)
  foreach(symbol IN LISTS symbols)
    target_link_options(${target} PRIVATE "LINKER:--undefined=${symbol}")
  endforeach()
endfunction()

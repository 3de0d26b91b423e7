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

# A fuzzing build instruments all code for libFuzzer's coverage, with the
# address and undefined-behaviour sanitizers; the fuzz programs link the
# fuzzer itself.
if(TREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TREL_FUZZ needs clang (scripts/fuzz chooses one)")
  endif()
  if(NOT TREL_SANITIZER STREQUAL "")
    message(FATAL_ERROR "TREL_FUZZ brings its own sanitizers: leave TREL_SANITIZER empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(TREL_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)
set(TREL_SRC_DIR ${CMAKE_SOURCE_DIR}/src)

# trel_library(name SOURCES ... LIBS ... FACE ... [INSIDES ...]): a subsystem's
# static library. Headers are included as "log/log.h", "process/dynlib/library.h".
# FACE lists the headers that other code may include: the build links them
# (and nothing else) into build/faces/<name>, the library's public include
# folder, so an include of another library's insides does not compile. The
# library's own sources also see its insides: INSIDES, folders under src/
# (default: the folder of the calling CMakeLists). Tests see everything.
function(trel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;FACE;INSIDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(NOT ARG_FACE)
    message(FATAL_ERROR "trel_library(${name}): FACE lists no header")
  endif()
  set(face_dir ${CMAKE_BINARY_DIR}/faces/${name})
  set(inside_dir ${CMAKE_BINARY_DIR}/insides/${name})
  file(REMOVE_RECURSE ${face_dir} ${inside_dir})
  if(NOT ARG_INSIDES)
    file(RELATIVE_PATH ARG_INSIDES ${TREL_SRC_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  trel_link_into(${face_dir} ${ARG_FACE})
  trel_link_into(${inside_dir} ${ARG_INSIDES})
  target_include_directories(${name} PUBLIC ${face_dir} ${TREL_INCLUDE_DIR}
    PRIVATE ${inside_dir})
endfunction()

# trel_link_into(dir path ...): symbolic links dir/<path> -> src/<path>.
function(trel_link_into dir)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${TREL_SRC_DIR}/${path})
      message(FATAL_ERROR "${TREL_SRC_DIR}/${path} does not exist")
    endif()
    get_filename_component(parent ${dir}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${TREL_SRC_DIR}/${path} ${dir}/${path} SYMBOLIC)
  endforeach()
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

# trel_site_archive(OUTPUT zip SOURCE_DIR dir): packs every file below dir
# (relative names, sorted, no directory entries, each deflated) into a ZIP
# archive at build time, with fixed times so that the archive only changes
# when a file does.
function(trel_site_archive)
  cmake_parse_arguments(ARG "" "OUTPUT;SOURCE_DIR" "" ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ARG_SOURCE_DIR}
    CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*)
  list(SORT files)
  list(TRANSFORM files PREPEND ${ARG_SOURCE_DIR}/ OUTPUT_VARIABLE deps)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${ARG_OUTPUT} --format=zip
      "--mtime=2026-01-01 00:00:00" -- ${files}
    WORKING_DIRECTORY ${ARG_SOURCE_DIR}
    DEPENDS ${deps}
    COMMENT "Packing ${ARG_SOURCE_DIR} into ${ARG_OUTPUT}"
    VERBATIM)
endfunction()

# trel_embed_file(OUTPUT cpp INPUT file SYMBOL name): a source file that
# links the file's bytes in as `const unsigned char name[]` with its size
# in `const std::size_t name_size`.
function(trel_embed_file)
  cmake_parse_arguments(ARG "" "OUTPUT;INPUT;SYMBOL" "" ${ARGN})
  file(WRITE ${ARG_OUTPUT}.in
"// Generated: the bytes of ${ARG_INPUT}.
#include <cstddef>
asm(\".section .rodata\\n\"
    \".global ${ARG_SYMBOL}\\n\"
    \".balign 16\\n\"
    \"${ARG_SYMBOL}:\\n\"
    \".incbin \\\"${ARG_INPUT}\\\"\\n\"
    \"${ARG_SYMBOL}_end:\\n\"
    \".byte 0\\n\"
    \".global ${ARG_SYMBOL}_size\\n\"
    \".balign 8\\n\"
    \"${ARG_SYMBOL}_size:\\n\"
    \".quad ${ARG_SYMBOL}_end - ${ARG_SYMBOL}\\n\"
    \".previous\\n\");
")
  configure_file(${ARG_OUTPUT}.in ${ARG_OUTPUT} COPYONLY)
  set_source_files_properties(${ARG_OUTPUT} PROPERTIES OBJECT_DEPENDS ${ARG_INPUT})
endfunction()

# trel_site_stage_archive(OUTPUT zip SOURCE_DIR dir FOLDERS f... FILES dest=src...):
# stages the given folders of dir and the extra files (each copied from src
# to dest, a name relative to the site) in a build folder and packs that as
# trel_site_archive does. Extra files that are missing fail the build.
function(trel_site_stage_archive)
  cmake_parse_arguments(ARG "" "OUTPUT;SOURCE_DIR" "FOLDERS;FILES" ${ARGN})
  set(deps)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/${folder}/*)
    list(APPEND deps ${found})
  endforeach()
  set(pairs)
  foreach(pair IN LISTS ARG_FILES)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} dest)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 src)
    list(APPEND deps ${src})
    string(APPEND pairs "${dest}=${src};")
  endforeach()
  set(stage ${ARG_OUTPUT}.stage)
  set(script ${ARG_OUTPUT}.cmake)
  file(WRITE ${script} "
set(stage \"${stage}\")
file(REMOVE_RECURSE \"\${stage}\")
foreach(folder ${ARG_FOLDERS})
  file(COPY \"${ARG_SOURCE_DIR}/\${folder}\" DESTINATION \"\${stage}\")
endforeach()
set(pairs \"${pairs}\")
foreach(pair IN LISTS pairs)
  if(pair STREQUAL \"\")
    continue()
  endif()
  string(FIND \"\${pair}\" \"=\" at)
  string(SUBSTRING \"\${pair}\" 0 \${at} dest)
  math(EXPR from \"\${at} + 1\")
  string(SUBSTRING \"\${pair}\" \${from} -1 src)
  if(NOT EXISTS \"\${src}\")
    message(FATAL_ERROR \"\${src} is missing: run scripts/install-deps\")
  endif()
  get_filename_component(dir \"\${stage}/\${dest}\" DIRECTORY)
  file(MAKE_DIRECTORY \"\${dir}\")
  file(COPY_FILE \"\${src}\" \"\${stage}/\${dest}\")
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE \"\${stage}\" \"\${stage}/*\")
list(SORT files)
file(REMOVE \"${ARG_OUTPUT}\")
execute_process(COMMAND \"${CMAKE_COMMAND}\" -E tar cf \"${ARG_OUTPUT}\" --format=zip
  \"--mtime=2026-01-01 00:00:00\" -- \${files}
  WORKING_DIRECTORY \"\${stage}\" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR \"packing the site failed\")
endif()
")
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -P ${script}
    DEPENDS ${deps} ${script}
    COMMENT "Packing the site into ${ARG_OUTPUT}"
    VERBATIM)
endfunction()

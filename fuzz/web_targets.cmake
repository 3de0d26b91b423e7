# The web stack's targets; fuzz/CMakeLists.txt includes this file.
trel_fuzz_target(http_request LIBS trel_web)
trel_fuzz_target(ws_message LIBS trel_web)

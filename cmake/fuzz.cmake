# velkin_fuzzer(<name> SOURCE <fuzzer.cpp> FUZZED <file>... LINK <lib>... SEEDS <dir>)
# A libFuzzer target shaped like the stanza reader's (xmpp/CMakeLists.txt): the fuzzer and
# the files under test are compiled with GCC's trace-pc coverage, which
# xmpp/fuzz/coverage_bridge.cpp turns into libFuzzer's counters; everything else comes from
# the uninstrumented libraries. ctest runs it for 20 seconds in the "unit" label; new inputs
# go to the build tree, the committed seeds are only read.
function(velkin_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;SEEDS" "FUZZED;LINK" ${ARGN})
  if(NOT TARGET velkin_libfuzzer_weak)
    return()
  endif()
  set(weak_fuzzer "${PROJECT_BINARY_DIR}/xmpp/libfuzzer_weak.a")
  add_library(${name}_objects OBJECT "${ARG_SOURCE}" ${ARG_FUZZED})
  target_compile_options(${name}_objects PRIVATE ${VELKIN_WARNINGS} -fsanitize-coverage=trace-pc)
  target_link_libraries(${name}_objects PRIVATE ${ARG_LINK})
  add_executable(${name} "${PROJECT_SOURCE_DIR}/xmpp/fuzz/coverage_bridge.cpp" $<TARGET_OBJECTS:${name}_objects>)
  target_compile_options(${name} PRIVATE ${VELKIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} "${weak_fuzzer}")
  add_dependencies(${name} velkin_libfuzzer_weak)
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=20 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1
            "${corpus}" "${ARG_SEEDS}")
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# One fuzzer per parser of outside input besides the stanza reader.
velkin_fuzzer(json_read_fuzz SOURCE "${PROJECT_SOURCE_DIR}/platform/fuzz/json_read_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/platform/json_read.cpp"
  LINK velkin_platform SEEDS "${PROJECT_SOURCE_DIR}/platform/fuzz/json_seeds")
velkin_fuzzer(csv_fuzz SOURCE "${PROJECT_SOURCE_DIR}/platform/fuzz/csv_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/platform/csv.cpp"
  LINK velkin_platform SEEDS "${PROJECT_SOURCE_DIR}/platform/fuzz/csv_seeds")
velkin_fuzzer(history_records_fuzz SOURCE "${PROJECT_SOURCE_DIR}/history/fuzz/records_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/history/records.cpp"
  LINK velkin_engine SEEDS "${PROJECT_SOURCE_DIR}/history/fuzz/seeds")
velkin_fuzzer(message_ext_fuzz SOURCE "${PROJECT_SOURCE_DIR}/messages/fuzz/message_ext_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/messages/incoming.cpp" "${PROJECT_SOURCE_DIR}/messages/msg_ext.cpp"
         "${PROJECT_SOURCE_DIR}/platform/xml.cpp"
  LINK velkin_engine SEEDS "${PROJECT_SOURCE_DIR}/messages/fuzz/seeds")
velkin_fuzzer(link_page_fuzz SOURCE "${PROJECT_SOURCE_DIR}/links/fuzz/page_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/links/page_meta.cpp" "${PROJECT_SOURCE_DIR}/links/link_preview.cpp"
  LINK velkin_engine PkgConfig::GUMBO SEEDS "${PROJECT_SOURCE_DIR}/links/fuzz/page_seeds")
velkin_fuzzer(oembed_scheme_fuzz SOURCE "${PROJECT_SOURCE_DIR}/links/fuzz/scheme_fuzz.cpp"
  FUZZED "${PROJECT_SOURCE_DIR}/links/oembed.cpp"
  LINK velkin_engine SEEDS "${PROJECT_SOURCE_DIR}/links/fuzz/scheme_seeds")

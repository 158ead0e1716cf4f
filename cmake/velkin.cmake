# Warnings for our own code. g++ 12 reports -Wrestrict on std::string concatenation at -O3
# where no overlap can happen (GCC bug 105329), and -Warray-bounds/-Wstringop-overflow on
# vector and string inserts after inlining (GCC bugs 106199, 107852). Debug builds keep the
# last two; optimised builds drop them so Release doesn't fail on library-internal noise.
set(VELKIN_WARNINGS -Wall -Wextra -Werror -Wno-restrict
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)

# velkin_library(<target> FOLDERS <dir>... [SOURCES <file>...] [EXCLUDE <file>...] [LINK <lib>...])
# Makes a static library from the .cpp files of the given folders (not recursive) and, when
# there are any <name>_test.cpp files beside them, one test executable <target>_tests with the
# ctest label "unit". New files are picked up at the next build without editing CMake.
# SOURCES adds single files of other folders, EXCLUDE leaves files out (both from the project
# root), so a file can belong to a library below the one that takes its folder.
# WRAPPED names the gtest patterns that entries of their own run (a private session bus, a
# namespace): they are left out of discovery, so each test runs once. LONG names those that
# take ten seconds or more in a Debug build: they get the label "long" in place of "unit", so a
# unit run stays short.
function(velkin_library target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;SOURCES;EXCLUDE;LINK;TEST_LINK;WRAPPED;LONG" ${ARGN})
  set(sources)
  set(tests)
  set(found_all)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND found_all ${found})
  endforeach()
  foreach(file ${ARG_SOURCES})
    list(APPEND found_all "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM found_all "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
  foreach(file ${found_all})
    if(file MATCHES "_test\\.cpp$")
      list(APPEND tests ${file})
    else()
      list(APPEND sources ${file})
    endif()
  endforeach()
  if(NOT sources)
    # a folder whose code has not been written yet still gives a linkable target
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
    file(WRITE "${stub}" "// nothing here yet\n")
    set(sources "${stub}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE ${VELKIN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  if(tests)
    add_executable(${target}_tests ${tests})
    target_compile_options(${target}_tests PRIVATE ${VELKIN_WARNINGS})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_LINK} GTest::gmock GTest::gtest_main)
    set(environment "VELKIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    velkin_gtest_filter(unit_filter "" ${ARG_WRAPPED} ${ARG_LONG})
    gtest_discover_tests(${target}_tests
      TEST_FILTER "${unit_filter}"
      PROPERTIES LABELS unit ENVIRONMENT "${environment}"
      DISCOVERY_TIMEOUT 60)
    if(ARG_LONG)
      list(JOIN ARG_LONG ":" long_tests)
      velkin_gtest_filter(long_filter "${long_tests}" ${ARG_WRAPPED})
      gtest_discover_tests(${target}_tests
        TEST_FILTER "${long_filter}"
        PROPERTIES LABELS long ENVIRONMENT "${environment}"
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# velkin_gtest_filter(<out> <positive> [<left-out pattern>...])
# A --gtest_filter value: the positive patterns (empty: all tests) less the left-out ones.
function(velkin_gtest_filter out positive)
  set(filter "${positive}")
  if(ARGN)
    list(JOIN ARGN ":" negative)
    set(filter "${filter}-${negative}")
  endif()
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# velkin_forbid_includes(<target> FILES <file>... FORBID <folder>...)
# Makes <target> fail to build when one of FILES (from the project root), or a project header
# they reach through their includes however deeply, includes a header of a FORBID folder. The
# check (cmake/check_includes.cmake) runs again whenever one of FILES changes.
function(velkin_forbid_includes target)
  cmake_parse_arguments(ARG "" "" "FILES;FORBID" ${ARGN})
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp")
  set(paths)
  foreach(file ${ARG_FILES})
    list(APPEND paths "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  string(REPLACE ";" "|" forbid_arg "${ARG_FORBID}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${PROJECT_SOURCE_DIR}" "-DFILES=${files_arg}" "-DFORBID=${forbid_arg}"
            "-DLAYER=${target}" "-DSTAMP=${stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake"
    DEPENDS ${paths} "${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake"
    COMMENT "Checking that ${target} includes nothing from ${ARG_FORBID}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_includes)
endfunction()

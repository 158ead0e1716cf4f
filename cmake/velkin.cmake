# Warnings for our own code. g++ 12 reports -Wrestrict on std::string concatenation at -O3
# where no overlap can happen (GCC bug 105329), and -Warray-bounds/-Wstringop-overflow on
# vector and string inserts after inlining (GCC bugs 106199, 107852). Debug builds keep the
# last two; optimised builds drop them so Release doesn't fail on library-internal noise.
set(VELKIN_WARNINGS -Wall -Wextra -Werror -Wno-restrict
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)

# velkin_library(<target> FOLDERS <dir>... [LINK <lib>...])
# Makes a static library from the .cpp files of the given folders (not recursive) and, when
# there are any <name>_test.cpp files beside them, one test executable <target>_tests with the
# ctest label "unit". New files are picked up at the next build without editing CMake.
function(velkin_library target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LINK;TEST_LINK" ${ARGN})
  set(sources)
  set(tests)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    foreach(file ${found})
      if(file MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      else()
        list(APPEND sources ${file})
      endif()
    endforeach()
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
    gtest_discover_tests(${target}_tests
      PROPERTIES LABELS unit ENVIRONMENT "VELKIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# SPDX-License-Identifier: GPL-3.0-or-later
# zelm_discover_tests(TARGET LABELS label... [WORKING_DIRECTORY dir]
#                     [GROUP label suite...]...)
#
# Adds every GoogleTest test of TARGET to CTest at build time (so `ctest -N`
# lists them all, no display needed), each with LABELS; the tests of the
# suites named in a GROUP (a suite matches where its name appears in the
# test's full name, parameterised ones included) also carry that group's
# label. A group suite that no longer matches any test fails the build, so a
# renamed suite cannot drop out of its label's run unnoticed.
function(zelm_discover_tests target)
  set(base_labels)
  set(groups)
  set(current)
  set(workdir ${CMAKE_CURRENT_BINARY_DIR})
  foreach(arg ${ARGN})
    if(arg STREQUAL "LABELS" OR arg STREQUAL "GROUP" OR arg STREQUAL "WORKING_DIRECTORY")
      set(current ${arg})
      set(group_label)
      continue()
    endif()
    if(current STREQUAL "LABELS")
      list(APPEND base_labels ${arg})
    elseif(current STREQUAL "WORKING_DIRECTORY")
      set(workdir ${arg})
    elseif(current STREQUAL "GROUP")
      if(NOT group_label)
        set(group_label ${arg})
        list(APPEND groups ${arg})
      else()
        list(APPEND group_${group_label}_suites ${arg})
      endif()
    endif()
  endforeach()

  # GoogleTest's discovery flattens a list of labels in PROPERTIES: a test
  # gets its first label there, and the full list from a script CTest reads
  # after the discovered tests.
  list(GET base_labels 0 first_label)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(script_text "")
  set(all_patterns)
  foreach(group ${groups})
    set(patterns)
    foreach(suite ${group_${group}_suites})
      list(APPEND patterns "*${suite}*")
    endforeach()
    list(APPEND all_patterns ${patterns})
    string(JOIN ":" filter ${patterns})
    gtest_discover_tests(${target} TEST_FILTER "${filter}" TEST_LIST ${target}_${group}_tests
      DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${workdir}
      PROPERTIES TIMEOUT 300 LABELS ${first_label})
    string(APPEND script_text "if(${target}_${group}_tests)\n"
      "  set_tests_properties(\${${target}_${group}_tests} PROPERTIES LABELS \"${base_labels};${group}\")\n"
      "endif()\n")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>"
        -D "PATTERNS=${patterns}" -D "LABEL=${group}"
        -P ${CMAKE_SOURCE_DIR}/cmake/ZelmTestsCheck.cmake
      VERBATIM)
  endforeach()
  if(all_patterns)
    string(JOIN ":" rest ${all_patterns})
    set(rest "-${rest}")
  else()
    set(rest "*")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${rest}" TEST_LIST ${target}_tests
    DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${workdir}
    PROPERTIES TIMEOUT 300 LABELS ${first_label})
  list(LENGTH base_labels label_count)
  if(label_count GREATER 1)
    string(APPEND script_text "if(${target}_tests)\n"
      "  set_tests_properties(\${${target}_tests} PROPERTIES LABELS \"${base_labels}\")\n"
      "endif()\n")
  endif()
  file(WRITE ${label_script} "${script_text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

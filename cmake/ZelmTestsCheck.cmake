# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -D EXECUTABLE=... -D PATTERNS=a;b -D LABEL=tsan -P ZelmTestsCheck.cmake
# Fails when a pattern of a label's group matches no test of the program.
foreach(pattern ${PATTERNS})
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests "--gtest_filter=${pattern}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE result TIMEOUT 60)
  # Test lines are indented; suite lines are not.
  if(NOT result EQUAL 0 OR NOT listed MATCHES "\n  [^ \n]")
    message(FATAL_ERROR "${EXECUTABLE}: no test matches ${pattern} of the ${LABEL} label")
  endif()
endforeach()

# Builds each probe target of the include rule. Those in REFUSED must fail
# because the header is not found; those in ALLOWED must build, which shows
# that a refusal comes from the rule and not from a broken probe.
#   cmake -DBUILD_DIR=DIR "-DREFUSED=t1;t2" "-DALLOWED=t3;t4" -P check.cmake
cmake_minimum_required(VERSION 3.20)
set(failures "")
foreach(target IN LISTS REFUSED ALLOWED)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(target IN_LIST ALLOWED)
    if(NOT result EQUAL 0)
      string(APPEND failures "${target} should build but did not:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "${target} built: an include across the rule went through\n")
  elseif(NOT output MATCHES "No such file or directory|file not found")
    string(APPEND failures "${target} failed for another reason than the missing header:\n${output}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

# Checks one release archive as a user would get it (see dist.cmake):
#   cmake -Dversion=V -Dsource=DIR -Ddist=DIR -Dlipo=PATH -Dotool=PATH
#         -Dcheck=linux-x86_64|linux-aarch64|macos|source [-Dtests=DIR] [-Demulator=PATH]
#         -P check-dist.cmake
# A Linux binary must be static and pass the test suite built for its target;
# the macOS one must hold both processors, each asking for the macOS that the
# README states, and the arm64 one must be signed, since Apple Silicon runs
# no unsigned code.

cmake_minimum_required(VERSION 3.25)

# Sets out to what the first group of regex matches in the README; fails the
# check, saying what, when nothing does.
function(from_readme regex what out)
  file(READ ${source}/README.md readme)
  if(NOT readme MATCHES "${regex}")
    message(FATAL_ERROR "README.md does not state ${what}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

if(check STREQUAL "source")
  # Made once more, it must be the same bytes; unpacked, it must pass the
  # README's test command.
  set(name lintrim-${version})
  set(again ${dist}/check/${name}.tar.gz)
  file(MAKE_DIRECTORY ${dist}/check)
  execute_process(COMMAND git -C ${source} archive --format=tar --prefix=${name}/ HEAD
                  COMMAND gzip -9n OUTPUT_FILE ${again})
  file(SHA256 ${again} made_again)
  file(SHA256 ${dist}/${name}.tar.gz made)
  if(NOT made STREQUAL made_again)
    message(FATAL_ERROR "${name}.tar.gz differs when made again from the same commit")
  endif()
  from_readme("\n```sh\n(cmake --workflow --preset test)\n```" "its test command" command)
  separate_arguments(command)
  file(REMOVE_RECURSE ${dist}/check/source)
  file(MAKE_DIRECTORY ${dist}/check/source)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${dist}/${name}.tar.gz
                  WORKING_DIRECTORY ${dist}/check/source)
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${dist}/check/source/${name}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${name}.tar.gz: the README's test command failed (${failed})")
  endif()
  return()
endif()

set(name lintrim-${version}-${check})
set(dir ${dist}/check/${check})
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${dist}/${name}.tar.gz
                WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed)
set(binary ${dir}/${name}/lintrim)
foreach(file ${binary} ${dir}/${name}/lintrim.1 ${dir}/${name}/README.md)
  if(failed OR NOT EXISTS ${file})
    message(FATAL_ERROR "${name}.tar.gz does not hold ${file}")
  endif()
endforeach()

# Runs a command; fails the check unless it succeeds, and returns its output.
function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed (${failed}):\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(check MATCHES "^linux")
  execute_process(COMMAND ldd ${binary} OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT text MATCHES "not a dynamic executable")
    message(FATAL_ERROR "${name}: lintrim is not static:\n${text}")
  endif()
  foreach(test trim_test cli_test)
    run(text ${CMAKE_COMMAND} -E env LINTRIM_BINARY=${binary} ${emulator} ${tests}/${test})
    string(REGEX MATCH "[^\n]*PASSED[^\n]*" passed "${text}")
    message(STATUS "${name}: ${test}: ${passed}")
  endforeach()
  return()
endif()

run(text ${lipo} -info ${binary})
if(NOT text MATCHES "x86_64" OR NOT text MATCHES "arm64")
  message(FATAL_ERROR "${name}: not both processors: ${text}")
endif()
from_readme("which needs macOS ([0-9.]+) or later" "the macOS the archive needs" stated)
foreach(arch x86_64 arm64)
  run(text ${lipo} -thin ${arch} -output ${dir}/${arch} ${binary})
  run(text ${otool} -l ${dir}/${arch})
  if(NOT text MATCHES "minos ([0-9.]+)" OR NOT CMAKE_MATCH_1 VERSION_EQUAL stated)
    message(FATAL_ERROR "${name}: the ${arch} binary asks for macOS ${CMAKE_MATCH_1}, "
                        "the README says ${stated}")
  endif()
  message(STATUS "${name}: ${arch} asks for macOS ${CMAKE_MATCH_1}")
  if(arch STREQUAL "arm64" AND NOT text MATCHES "LC_CODE_SIGNATURE")
    message(FATAL_ERROR "${name}: the arm64 binary carries no code signature")
  endif()
endforeach()

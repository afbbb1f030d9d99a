# The release files, made by the dist preset: archives of the static Linux
# binaries for x86-64 and aarch64 (musl, built by zig) and of one macOS
# binary for both processors (llvm-lipo), each packed with the manual page
# and the README; Debian packages of the Linux binaries; the source tarball;
# and SHA256SUMS beside them, in this build tree. Each target is built by its
# own preset, in its own tree, so a tree built already is only brought up to
# date. The tests check the archives: the Linux binaries pass the test suite
# (natively, and under qemu-aarch64), and the macOS one holds both
# processors, asks for the macOS the README states, and is signed for arm64.

set(dist_presets linux-x86_64-musl linux-arm64-musl macos-x86_64 macos-arm64)
file(GLOB llvm_bins /usr/lib/llvm-*/bin) # where Debian and Ubuntu keep LLVM's tools
find_program(LINTRIM_LIPO NAMES llvm-lipo HINTS ${llvm_bins} REQUIRED)
find_program(LINTRIM_OTOOL NAMES llvm-otool HINTS ${llvm_bins} REQUIRED)
find_program(LINTRIM_STRIP NAMES llvm-strip HINTS ${llvm_bins} REQUIRED)
find_program(LINTRIM_QEMU_AARCH64 qemu-aarch64 REQUIRED)

foreach(preset ${dist_presets})
  add_custom_target(dist-${preset} ALL
    COMMAND ${CMAKE_COMMAND} --preset ${preset}
    COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Building ${preset}" VERBATIM)
endforeach()

set(dist_args -Dversion=${PROJECT_VERSION} -Dsource=${CMAKE_SOURCE_DIR} -Ddist=${CMAKE_BINARY_DIR}
              -Dlipo=${LINTRIM_LIPO} -Dotool=${LINTRIM_OTOOL} -Dstrip=${LINTRIM_STRIP})
add_custom_target(archives ALL
  COMMAND ${CMAKE_COMMAND} ${dist_args} -P ${CMAKE_SOURCE_DIR}/cmake/pack.cmake
  COMMENT "Packing the archives" VERBATIM)
foreach(preset ${dist_presets})
  add_dependencies(archives dist-${preset})
endforeach()

enable_testing()
set(build ${CMAKE_SOURCE_DIR}/build)
add_test(NAME archive-linux-x86_64
  COMMAND ${CMAKE_COMMAND} ${dist_args} -Dcheck=linux-x86_64
          -Dtests=${build}/linux-x86_64-musl/tests -P ${CMAKE_SOURCE_DIR}/cmake/check-dist.cmake)
add_test(NAME archive-linux-aarch64
  COMMAND ${CMAKE_COMMAND} ${dist_args} -Dcheck=linux-aarch64 -Demulator=${LINTRIM_QEMU_AARCH64}
          -Dtests=${build}/linux-arm64-musl/tests -P ${CMAKE_SOURCE_DIR}/cmake/check-dist.cmake)
add_test(NAME archive-macos
  COMMAND ${CMAKE_COMMAND} ${dist_args} -Dcheck=macos -P ${CMAKE_SOURCE_DIR}/cmake/check-dist.cmake)
add_test(NAME archive-sums
  COMMAND sha256sum --check --strict SHA256SUMS WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
# The source tarball: the same bytes made again, and the README's test
# command passing inside it, so that a file it lacks shows here.
add_test(NAME source-tarball
  COMMAND ${CMAKE_COMMAND} ${dist_args} -Dcheck=source -P ${CMAKE_SOURCE_DIR}/cmake/check-dist.cmake)
# The Debian packages, by Debian's own checker, where it is installed
# (package lintian): no error, and no warning either.
find_program(LINTRIM_LINTIAN lintian)
if(LINTRIM_LINTIAN)
  add_test(NAME deb-lintian
    COMMAND ${LINTRIM_LINTIAN} --fail-on error,warning --tag-display-limit 0
            lintrim_${PROJECT_VERSION}_amd64.deb lintrim_${PROJECT_VERSION}_arm64.deb
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
else()
  message(STATUS "lintian not found: the Debian packages are not checked")
endif()

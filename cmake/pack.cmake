# Packs the release files from the targets' build trees (see dist.cmake):
#   cmake -Dversion=V -Dsource=DIR -Ddist=DIR -Dlipo=PATH -Dstrip=PATH -P pack.cmake
# Each archive holds one directory named like it, with the binary, the manual
# page and the README. Beside them: the Debian packages of the two static
# Linux binaries, made by CPack in their build trees, and the source tarball,
# made by git archive from the commit checked out (uncommitted changes are
# not in it), the same bytes whenever it is made from that commit.
# SHA256SUMS lists them all. The Linux binaries are
# stripped here, not when linked: zig would build its runtimes once more for a
# stripped link. The macOS ones are left as they are, since zig signs them
# when it links them, and stripping would break the signature.

cmake_minimum_required(VERSION 3.25)

set(build ${source}/build)
set(archives "")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dist} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}")
  endif()
endfunction()

function(pack name binary)
  set(dir ${dist}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${binary} ${build}/linux-x86_64-musl/lintrim.1 ${source}/README.md DESTINATION ${dir})
  if(name MATCHES "linux")
    run(${strip} ${dir}/lintrim)
  endif()
  run(${CMAKE_COMMAND} -E tar czf ${name}.tar.gz ${name})
  set(archives ${archives} ${name}.tar.gz PARENT_SCOPE)
endfunction()

pack(lintrim-${version}-linux-x86_64 ${build}/linux-x86_64-musl/lintrim)
pack(lintrim-${version}-linux-aarch64 ${build}/linux-arm64-musl/lintrim)
file(MAKE_DIRECTORY ${dist}/universal)
run(${lipo} -create -output ${dist}/universal/lintrim
    ${build}/macos-x86_64/lintrim ${build}/macos-arm64/lintrim)
pack(lintrim-${version}-macos ${dist}/universal/lintrim)

foreach(preset linux-x86_64-musl linux-arm64-musl)
  run(${CMAKE_COMMAND} -E rm -rf ${dist}/deb-${preset})
  run(cpack -G DEB --config ${build}/${preset}/CPackConfig.cmake -B ${dist}/deb-${preset})
  file(GLOB deb RELATIVE ${dist}/deb-${preset} ${dist}/deb-${preset}/lintrim_${version}_*.deb)
  file(COPY_FILE ${dist}/deb-${preset}/${deb} ${dist}/${deb})
  list(APPEND archives ${deb})
endforeach()

set(tarball lintrim-${version}.tar.gz)
execute_process(COMMAND git -C ${source} archive --format=tar --prefix=lintrim-${version}/ HEAD
                COMMAND gzip -9n
                OUTPUT_FILE ${dist}/${tarball} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "git archive failed (${failed}): the dist workflow needs a git checkout")
endif()
list(APPEND archives ${tarball})

set(sums "")
foreach(archive ${archives})
  file(SHA256 ${dist}/${archive} sum)
  string(APPEND sums "${sum}  ${archive}\n")
endforeach()
file(WRITE ${dist}/SHA256SUMS "${sums}")
message(STATUS "Archives in ${dist}: ${archives}, SHA256SUMS")

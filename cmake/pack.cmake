# Packs the release archives from the targets' build trees (see dist.cmake):
#   cmake -Dversion=V -Dsource=DIR -Ddist=DIR -Dlipo=PATH -Dstrip=PATH -P pack.cmake
# Each archive holds one directory named like it, with the binary, the manual
# page and the README; SHA256SUMS lists them all. The Linux binaries are
# stripped here, not when linked: zig would build its runtimes once more for a
# stripped link. The macOS ones are left as they are, since zig signs them
# when it links them, and stripping would break the signature.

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

set(sums "")
foreach(archive ${archives})
  file(SHA256 ${dist}/${archive} sum)
  string(APPEND sums "${sum}  ${archive}\n")
endforeach()
file(WRITE ${dist}/SHA256SUMS "${sums}")
message(STATUS "Archives in ${dist}: ${archives}, SHA256SUMS")

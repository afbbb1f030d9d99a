# Points the Homebrew formula at a version's source tarball:
#   cmake -Dversion=V -Dsums=SHA256SUMS -Durl=BASE [-Dformula=FILE] -P formula.cmake
# BASE is where the release's files are downloaded from, the tarball's name
# (lintrim-V.tar.gz) following it after a slash; its sha256 is taken from
# SHA256SUMS. FILE is Formula/lintrim.rb unless given.

if(NOT formula)
  set(formula ${CMAKE_CURRENT_LIST_DIR}/../Formula/lintrim.rb)
endif()
set(tarball lintrim-${version}.tar.gz)
file(STRINGS ${sums} line REGEX "^[0-9a-f]+  ${tarball}$")
if(NOT line MATCHES "^([0-9a-f]+)  ")
  message(FATAL_ERROR "${sums} lists no ${tarball}")
endif()
set(sha256 ${CMAKE_MATCH_1})
file(READ ${formula} text)
foreach(field url sha256)
  if(NOT text MATCHES "\n  ${field} \"[^\"]*\"\n")
    message(FATAL_ERROR "${formula} has no ${field} line")
  endif()
endforeach()
string(REGEX REPLACE "\n  url \"[^\"]*\"\n" "\n  url \"${url}/${tarball}\"\n" text "${text}")
string(REGEX REPLACE "\n  sha256 \"[^\"]*\"\n" "\n  sha256 \"${sha256}\"\n" text "${text}")
file(WRITE ${formula} "${text}")
message(STATUS "${formula}: ${url}/${tarball}, sha256 ${sha256}")

# Run by CPack once it has installed the files into its staging directory:
# for the Debian package only, what Debian's policy asks of one beside the
# program and its manual page. The manual page is compressed (gzip -9n, so
# that the package is the same bytes when made twice), and the package gets
# its changelog (CHANGELOG.md's released entries, in Debian's format), its
# copyright file and the overrides of the lintian tags
# that are choices of this project's, each with its reason.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(doc ${root}/usr/share/doc/lintrim)
file(MAKE_DIRECTORY ${doc} ${root}/usr/share/lintian/overrides)

function(gzip from to)
  execute_process(COMMAND gzip -9nc ${from} OUTPUT_FILE ${to} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9nc ${from} failed (${failed})")
  endif()
endfunction()

set(man ${root}/usr/share/man/man1/lintrim.1)
gzip(${man} ${man}.gz)
file(REMOVE ${man})
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
debian_changelog(${CPACK_LINTRIM_SOURCE_DIR}/CHANGELOG.md ${CPACK_TOPLEVEL_DIRECTORY}/changelog
                 "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
gzip(${CPACK_TOPLEVEL_DIRECTORY}/changelog ${doc}/changelog.gz)

# No license has been chosen for lintrim: that is its owner's to do, and
# until then this file grants none.
file(WRITE ${doc}/copyright "\
lintrim ${CPACK_PACKAGE_VERSION}
${CPACK_DEBIAN_PACKAGE_HOMEPAGE}

Copyright 2026 the lintrim authors.

No license granted. The owner of lintrim has not yet chosen a license for
it, so none is granted here: no permission to copy, modify or distribute
lintrim is given beyond what the law allows without one.
")

file(WRITE ${root}/usr/share/lintian/overrides/lintrim "\
# Static by design: one binary, built against musl, runs on every Linux
# distribution, and starts in half the time of a dynamic one, which is most
# of the cost of a run on a small file.
lintrim: statically-linked-binary [usr/bin/lintrim]
")

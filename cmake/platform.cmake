# What the system offers beyond POSIX, found by compiling and linking small
# probes, so that cross builds learn it from the target's own headers and
# libraries. Each finding becomes one LINTRIM_HAVE_* definition; the code
# has a plain POSIX path for every one of them.
include(CheckCXXSymbolExists)
include(CheckStructHasMember)

set(lintrim_platform_definitions "")
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)

# Fast path: the kernel copies between files (Linux, FreeBSD 13). It links
# only with glibc 2.27 or later, whatever the headers declare.
if(NOT LINTRIM_PORTABLE)
  check_cxx_symbol_exists(copy_file_range "unistd.h" LINTRIM_HAVE_COPY_FILE_RANGE)
endif()

# A flush that reaches the medium, not just the drive's cache (Apple).
check_cxx_symbol_exists(F_FULLFSYNC "fcntl.h" LINTRIM_HAVE_F_FULLFSYNC)

# A file's birth time, which tells a file from a later one that reuses its
# inode number: statx on Linux (glibc 2.28, musl 1.2.5), a stat field on the BSDs.
check_cxx_symbol_exists(statx "sys/stat.h" LINTRIM_HAVE_STATX)
check_struct_has_member("struct stat" st_birthtimespec "sys/stat.h" LINTRIM_HAVE_ST_BIRTHTIMESPEC
                        LANGUAGE CXX)
check_struct_has_member("struct stat" st_birthtim "sys/stat.h" LINTRIM_HAVE_ST_BIRTHTIM LANGUAGE CXX)

foreach(have LINTRIM_HAVE_COPY_FILE_RANGE LINTRIM_HAVE_F_FULLFSYNC LINTRIM_HAVE_STATX
             LINTRIM_HAVE_ST_BIRTHTIMESPEC LINTRIM_HAVE_ST_BIRTHTIM)
  if(${have})
    list(APPEND lintrim_platform_definitions ${have})
  endif()
endforeach()
list(APPEND lintrim_platform_definitions _GNU_SOURCE)
if(LINTRIM_PORTABLE)
  list(APPEND lintrim_platform_definitions LINTRIM_PORTABLE)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)
message(STATUS "lintrim platform: ${lintrim_platform_definitions}")

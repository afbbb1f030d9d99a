# What the system offers beyond POSIX, found by compiling and linking small
# probes, so that cross builds learn it from the target's own headers and
# libraries. Each finding becomes one LINTRIM_HAVE_* definition; the code
# has a plain POSIX path for every one of them.
include(CheckCXXSourceCompiles)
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

# Wider vectors for the checksum, used where the processor turns out to have
# them (x86-64 with AVX2).
if(NOT LINTRIM_PORTABLE)
  check_cxx_source_compiles([[
    #include <cpuid.h>
    __attribute__((target("avx2"))) static int f() { return 1; }
    int main() {
      unsigned a, b, c, d, lo, hi;
      __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) ? f() + (int)lo : 0;
    }
  ]] LINTRIM_HAVE_AVX2_DISPATCH)
endif()

# A flush that only orders writes on the drive, much cheaper than a full one
# (Apple).
check_cxx_symbol_exists(F_BARRIERFSYNC "fcntl.h" LINTRIM_HAVE_F_BARRIERFSYNC)

# Extended attributes, where the file keeps the record of a rewrite under way:
# Linux's calls or Apple's, which take a position and options besides. The
# portable build leaves them out, to test what runs where there are none.
if(NOT LINTRIM_PORTABLE)
  check_cxx_source_compiles([[
    #include <sys/xattr.h>
    int main() { char b[1]; return (int)fgetxattr(0, "user.x", b, 1) + fremovexattr(0, "user.x"); }
  ]] LINTRIM_HAVE_LINUX_XATTR)
  # zig's macOS headers leave <sys/xattr.h> out: then the calls are declared
  # as platform.cpp declares them, and must link.
  check_cxx_source_compiles([[
    #include <sys/mount.h>
    #include <sys/types.h>
    #if __has_include(<sys/xattr.h>)
    #include <sys/xattr.h>
    #else
    extern "C" ssize_t fgetxattr(int, const char*, void*, size_t, unsigned, int);
    #endif
    int main() { struct statfs f; char b[1]; return (int)fgetxattr(0, "x", b, 1, 0, 0) + fstatfs(0, &f); }
  ]] LINTRIM_HAVE_DARWIN_XATTR)
endif()

# A look at a file that opens nothing (Linux, FreeBSD 13): a FIFO or device
# named where a regular file should be is then never opened.
if(NOT LINTRIM_PORTABLE)
  check_cxx_symbol_exists(O_PATH "fcntl.h" LINTRIM_HAVE_O_PATH)
endif()

# Whether this process's writes keep a file's set-ID bits: its capabilities
# (Linux); elsewhere, whether it is root. Who holds a lock that a run waits
# for: /proc (Linux) or sysctl (Apple); elsewhere only what kill(pid, 0)
# tells a user who is not root.
if(NOT LINTRIM_PORTABLE)
  check_cxx_source_compiles([[
    #include <linux/capability.h>
    #include <sys/syscall.h>
    #include <unistd.h>
    int main() {
      __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
      return (int)syscall(SYS_capget, &h, d) + CAP_FSETID;
    }
  ]] LINTRIM_HAVE_CAPGET)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(LINTRIM_HAVE_PROC_OWNER ON)
  endif()
  check_cxx_source_compiles([[
    #include <sys/sysctl.h>
    #include <sys/types.h>
    int main() {
      int n[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, 1};
      struct kinfo_proc p;
      size_t s = sizeof p;
      return sysctl(n, 4, &p, &s, 0, 0) + (int)p.kp_eproc.e_ucred.cr_uid;
    }
  ]] LINTRIM_HAVE_KINFO_PROC)
endif()

# A file's birth time, which tells a file from a later one that reuses its
# inode number: statx on Linux (glibc 2.28, musl 1.2.5), a stat field on the BSDs.
check_cxx_symbol_exists(statx "sys/stat.h" LINTRIM_HAVE_STATX)
check_struct_has_member("struct stat" st_birthtimespec "sys/stat.h" LINTRIM_HAVE_ST_BIRTHTIMESPEC
                        LANGUAGE CXX)
check_struct_has_member("struct stat" st_birthtim "sys/stat.h" LINTRIM_HAVE_ST_BIRTHTIM LANGUAGE CXX)

foreach(have LINTRIM_HAVE_COPY_FILE_RANGE LINTRIM_HAVE_AVX2_DISPATCH LINTRIM_HAVE_F_FULLFSYNC
             LINTRIM_HAVE_F_BARRIERFSYNC
             LINTRIM_HAVE_LINUX_XATTR LINTRIM_HAVE_DARWIN_XATTR LINTRIM_HAVE_O_PATH LINTRIM_HAVE_STATX
             LINTRIM_HAVE_ST_BIRTHTIMESPEC LINTRIM_HAVE_ST_BIRTHTIM LINTRIM_HAVE_CAPGET
             LINTRIM_HAVE_PROC_OWNER LINTRIM_HAVE_KINFO_PROC)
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

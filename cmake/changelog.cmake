# Reads CHANGELOG.md, whose entries open with "## [VERSION] - YYYY-MM-DD":
#   cmake -Dchangelog=CHANGELOG.md -Dversion=V -Dout=FILE -P changelog.cmake
# writes the entry for version V, without its heading, as the release notes;
# it fails when there is none. Included, it offers debian_changelog(), which
# writes every released entry as a Debian changelog, for the package.

cmake_minimum_required(VERSION 3.25)

# Sets the list `versions` and, for each version V, entry_V to its text and
# date_V to its date, from the changelog at path.
function(read_changelog path)
  # Lines are CMake list items here: what a list would take for its own
  # (semicolons, brackets) stands in for itself until written out.
  file(READ ${path} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(versions "")
  set(version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## <open>([0-9.]+)<close> - ([0-9-]+)$")
      set(version ${CMAKE_MATCH_1})
      list(APPEND versions ${version})
      set(date_${version} ${CMAKE_MATCH_2} PARENT_SCOPE)
      set(entry_${version} "")
    elseif(line MATCHES "^(## |<open>)")
      set(version "") # the unreleased entry, or the links at the end
    elseif(version)
      string(APPEND entry_${version} "${line}\n")
    endif()
  endforeach()
  foreach(v IN LISTS versions)
    string(STRIP "${entry_${v}}" text)
    set(entry_${v} "${text}\n" PARENT_SCOPE)
  endforeach()
  set(versions ${versions} PARENT_SCOPE)
endfunction()

# Puts back in text, named var, what read_changelog stood in for.
function(restore var)
  set(text "${${var}}")
  string(REPLACE "<semicolon>" ";" text "${text}")
  string(REPLACE "<open>" "[" text "${text}")
  string(REPLACE "<close>" "]" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Writes the released entries of the changelog at path to out as a Debian
# changelog, maintained by maintainer (Name <address>): bullets become its
# stars, headings and paragraphs lines of their own.
function(debian_changelog path out maintainer)
  read_changelog(${path})
  set(text "")
  foreach(v IN LISTS versions)
    execute_process(COMMAND date -R -u -d "${date_${v}} 12:00" OUTPUT_VARIABLE when
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot read the date of ${v}: ${date_${v}}")
    endif()
    string(APPEND text "lintrim (${v}) unstable; urgency=medium\n\n")
    string(REPLACE "\n" ";" lines "${entry_${v}}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^### (.*)")
        string(APPEND text "  [ ${CMAKE_MATCH_1} ]\n")
      elseif(line MATCHES "^- (.*)")
        string(APPEND text "  * ${CMAKE_MATCH_1}\n")
      elseif(line MATCHES "^  (.*)")
        string(APPEND text "    ${CMAKE_MATCH_1}\n")
      elseif(NOT line STREQUAL "")
        string(APPEND text "  ${line}\n")
      endif()
    endforeach()
    string(APPEND text "\n -- ${maintainer}  ${when}\n\n")
  endforeach()
  restore(text)
  file(WRITE ${out} "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  read_changelog(${changelog})
  if(NOT version IN_LIST versions)
    message(FATAL_ERROR "${changelog} has no entry for ${version}")
  endif()
  set(text "${entry_${version}}")
  restore(text)
  file(WRITE ${out} "${text}")
endif()

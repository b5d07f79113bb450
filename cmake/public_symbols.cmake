# Rewrites the public static library so that it defines no global name but
# the File API's (fs_*): a caller's own `geometry`, `disk_read` or inline
# function of the same name then neither clashes with the library's at link
# time nor is silently taken for it.
#
#   cmake -DARCHIVE=libtrifat.a -DFORMAT=elf|coff -DCXX=... -DOBJCOPY=... -DNM=... -DAR=... -DRANLIB=...
#         -DWORK=DIR -P public_symbols.cmake
#
# elf:  the members are linked into one relocatable object (section groups
#       dissolved, so that no inline function or template copy of the
#       library's can be dropped for the caller's), whose names but fs_* are
#       then made local.
# coff: a relocatable link keeps stale references to the copies it drops, so
#       every member stays apart and each name the library defines, but
#       fs_*, is renamed to "trifat." and the name, consistently in every
#       member. The dot keeps them out of reach of any C or C++ identifier,
#       and of the COMDAT copies a caller makes of the same templates.
cmake_minimum_required(VERSION 3.20)
foreach(var ARCHIVE FORMAT CXX OBJCOPY NM AR RANLIB WORK)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "public_symbols.cmake: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "public_symbols.cmake: ${line}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(FORMAT STREQUAL "elf")
  set(joined ${WORK}/trifat_joined.o)
  set(public ${WORK}/trifat.o)
  run(${CXX} -r -nostdlib -Wl,--force-group-allocation
      -Wl,--whole-archive ${ARCHIVE} -Wl,--no-whole-archive -o ${joined})
  run(${OBJCOPY} --wildcard --keep-global-symbol=fs_* ${joined} ${public})
  file(REMOVE ${ARCHIVE})
  run(${AR} qc ${ARCHIVE} ${public})
  run(${RANLIB} ${ARCHIVE})
elseif(FORMAT STREQUAL "coff")
  # 32-bit Windows names C functions with a leading underscore.
  run(${NM} -g --defined-only ${ARCHIVE})
  string(REPLACE "\n" ";" lines "${run_output}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "^_?fs_")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  # A template copy or an inline function is defined in every member that
  # uses it: one rename each.
  list(REMOVE_DUPLICATES names)
  set(map "")
  foreach(name IN LISTS names)
    string(APPEND map "${name} trifat.${name}\n")
  endforeach()
  set(map_file ${WORK}/renames.txt)
  file(WRITE ${map_file} "${map}")
  # objcopy on an archive rewrites every member in place, duplicate member
  # names (fat/check.cpp and exfat/check.cpp) included.
  run(${OBJCOPY} --redefine-syms=${map_file} ${ARCHIVE})
  run(${RANLIB} ${ARCHIVE})
else()
  message(FATAL_ERROR "public_symbols.cmake: FORMAT is elf or coff, not ${FORMAT}")
endif()

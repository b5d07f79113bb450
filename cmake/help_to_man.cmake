# Writes the manual page of the image tool from its own help texts, so the two
# never differ: cmake -DTOOL=path/to/trifat -DVERSION=x.y.z -DOUT=trifat.1 -P help_to_man.cmake
#
# The help is laid out as a manual already: section names at the left edge,
# their text indented. Each section becomes .SH with its text kept as laid
# out; the DESCRIPTION of every command's own help follows under COMMAND
# DETAILS.

function(escape_troff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  # A line may not start with a control character.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Appends the sections of a help text to page, each under .SH; or, with
# only, that one section's text without a heading.
function(append_sections help page_var only)
  set(page "${${page_var}}")
  string(REPLACE ";" "\\;" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  set(section "")
  set(body "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[A-Z][A-Z ]+$")
      if(section AND (NOT only OR section STREQUAL only))
        escape_troff("${body}" body)
        string(APPEND page ".nf\n${body}.fi\n")
      endif()
      set(section "${line}")
      set(body "")
      if(NOT only)
        string(APPEND page ".SH ${line}\n")
      endif()
    else()
      # (REGEX REPLACE would take every leading group of four spaces.)
      if(line MATCHES "^    ")
        string(SUBSTRING "${line}" 4 -1 line)
      endif()
      string(APPEND body "${line}\n")
    endif()
  endforeach()
  if(section AND (NOT only OR section STREQUAL only))
    escape_troff("${body}" body)
    string(APPEND page ".nf\n${body}.fi\n")
  endif()
  set(${page_var} "${page}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()
set(page ".TH TRIFAT 1 \"\" \"trifat ${VERSION}\" \"User Commands\"\n")
append_sections("${help}" page "")

string(APPEND page ".SH COMMAND DETAILS\n")
string(REGEX MATCH "COMMANDS\n(.*)\nPATHS" commands "${help}")
string(REGEX MATCHALL "\n    [a-z]+ " names "\n${CMAKE_MATCH_1}")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${TOOL} ${name} --help OUTPUT_VARIABLE command_help)
  string(REGEX MATCH "SYNOPSIS\n    ([^\n]*)" _ "${command_help}")
  escape_troff("${CMAKE_MATCH_1}" synopsis)
  string(APPEND page ".SS ${name}\n.nf\n${synopsis}\n.fi\n")
  append_sections("${command_help}" page "DESCRIPTION")
endforeach()
file(WRITE ${OUT} "${page}")

# Makes a gzip-compressed manual page (section 1) from a program's --help and
# the --help of each of its commands (the words listed under "Commands" in
# its help):
#   cmake -DPROGRAM=path -DOUTPUT=name.1.gz -P help_man.cmake
get_filename_component(name "${PROGRAM}" NAME)
string(TOUPPER "${name}" title)

function(run_help out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help ended with ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as lines of roff that are set as they are: backslashes and
# hyphens written as roff characters, no line read as a request.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

run_help(help)
string(REGEX MATCH "\nCommands[^\n]*\n(  [a-z][^\n]*\n)+" listed "${help}")
string(REGEX MATCHALL "\n  [a-z]+" commands "${listed}")
as_roff(page "${help}")
set(page ".TH ${title} 1\n.SH NAME\n${name} \\- ${DESCRIPTION}\n.SH SYNOPSIS AND OPTIONS\n${page}")
if(commands)
  string(APPEND page ".SH COMMANDS\n")
endif()
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  run_help(text "${command}")
  as_roff(text "${text}")
  string(APPEND page ".SS ${command}\n${text}")
endforeach()

get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${page}")
# -n: no name or time in the header, so the same help makes the same file.
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed")
endif()

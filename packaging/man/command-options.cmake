# Writes a help2man include file with one section that lists every command of
# a program with its arguments and options, taken from each command's own
# --help, so the manual page cannot drift from what the program accepts.
#
#   cmake -DPROGRAM=<executable> -DOUTPUT=<file.h2m> -P command-options.cmake
#
# The commands are the lines of the "Befehle:" block of `PROGRAM --help`; each
# command's help has the CLI11 layout: its description, "Aufruf: …", then the
# blocks "Argumente:" and "Optionen:" with one entry a line (long entries
# continue on a line of their own, indented), then a footer.

cmake_minimum_required(VERSION 3.25)

get_filename_component(NAME ${PROGRAM} NAME)

# Semicolons and square brackets would break CMake's lists; they stand in as
# control characters until the text is written.
string(ASCII 1 SEMICOLON)
string(ASCII 2 OPEN)
string(ASCII 3 CLOSE)

function(help_lines out)
    execute_process(COMMAND ${PROGRAM} ${ARGN} --help
        OUTPUT_VARIABLE text RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${NAME} ${ARGN} --help failed: ${result}")
    endif()
    string(REPLACE ";" "${SEMICOLON}" text "${text}")
    string(REPLACE "[" "${OPEN}" text "${text}")
    string(REPLACE "]" "${CLOSE}" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Text for roff: backslashes kept, minus signs of options as \-, and no
# hyphenation inside paths.
function(roff out text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|[ (])--" "\\1\\\\-\\\\-" text "${text}")
    string(REGEX REPLACE "(^|[ (])-" "\\1\\\\-" text "${text}")
    string(REGEX REPLACE "(^|[ (])([~/][^ ]*/)" "\\1\\\\%\\2" text "${text}")
    string(REPLACE "${SEMICOLON}" ";" text "${text}")
    string(REPLACE "${OPEN}" "[" text "${text}")
    string(REPLACE "${CLOSE}" "]" text "${text}")
    if(text MATCHES "^[.']")
        set(text "\\&${text}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# "-o,--output INDEX" → bold names, italic value; "TEXT" (an argument) → italic.
function(roff_term out term)
    string(REGEX MATCH "^([^ ]+)(.*)$" _ "${term}")
    set(names "${CMAKE_MATCH_1}")
    set(rest "${CMAKE_MATCH_2}")
    if(names MATCHES "^-")
        string(REPLACE "," ";" names "${names}")
        set(parts)
        foreach(name IN LISTS names)
            string(REPLACE "-" "\\-" name "${name}")
            list(APPEND parts "\\fB${name}\\fR")
        endforeach()
        list(JOIN parts ", " result)
    else()
        set(result "\\fI${names}\\fR")
    endif()
    # The value's name, and its default as CLI11 prints it (N=64).
    if(rest MATCHES "^ ([A-ZÄÖÜ]+)(=([^ ]+))?(.*)$")
        set(result "${result} \\fI${CMAKE_MATCH_1}\\fR")
        set(default "${CMAKE_MATCH_3}")
        set(rest "${CMAKE_MATCH_4}")
        if(NOT default STREQUAL "")
            set(result "${result} (Standard: ${default})")
        endif()
    endif()
    roff(rest "${rest}")
    set(${out} "${result}${rest}" PARENT_SCOPE)
endfunction()

# The commands, from the program's own help.
help_lines(lines)
set(commands)
set(in_block FALSE)
foreach(line IN LISTS lines)
    if(line STREQUAL "Befehle:")
        set(in_block TRUE)
    elseif(in_block AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
        list(APPEND commands ${CMAKE_MATCH_1})
    elseif(in_block)
        break()
    endif()
endforeach()
if(NOT commands)
    message(FATAL_ERROR "${NAME} --help lists no commands")
endif()

string(REPLACE "-" "\\-" program "${NAME}")
# Left-aligned: the default paths are long words that a justified line
# would pad with wide gaps.
set(page "[OPTIONEN DER BEFEHLE]\n.ad l\n")
string(APPEND page "Jeder Befehl hat eigene Optionen; \\fB${program} \\fIBEFEHL\\fB \\-\\-help\\fR zeigt sie.\n")
foreach(command IN LISTS commands)
    help_lines(lines ${command})
    list(GET lines 0 description)
    roff(description "${description}")
    string(APPEND page ".SS ${command}\n${description}\n")
    set(block "")
    set(entry "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^Aufruf: ${NAME} ${command}(.*)$")
            roff(usage "${CMAKE_MATCH_1}")
            string(APPEND page ".PP\nAufruf: \\fB${program} ${command}\\fR${usage}\n")
        elseif(line MATCHES "^[^ ].*:$")
            set(block "${line}")
            if(NOT block MATCHES "^(Argumente|Optionen):$")
                break()
            endif()
        elseif(NOT block STREQUAL "" AND line MATCHES "^  ([^ ].*[^ ])  +([^ ].*)$")
            set(entry "${CMAKE_MATCH_1}")
            set(text "${CMAKE_MATCH_2}")
        elseif(NOT block STREQUAL "" AND line MATCHES "^  ([^ ].*)$")
            # The entry is too long for its column: the text follows below.
            set(entry "${CMAKE_MATCH_1}")
            set(text "")
            continue()
        elseif(NOT block STREQUAL "" AND NOT entry STREQUAL "" AND line MATCHES "^   +([^ ].*)$")
            set(text "${CMAKE_MATCH_1}")
        else()
            continue()
        endif()
        if(NOT entry STREQUAL "" AND NOT text STREQUAL "" AND NOT entry STREQUAL "-h,--help")
            roff_term(term "${entry}")
            roff(text "${text}")
            string(APPEND page ".TP\n${term}\n${text}\n")
        endif()
        if(NOT text STREQUAL "")
            set(entry "")
        endif()
    endforeach()
endforeach()

string(APPEND page ".ad b\n")
file(WRITE ${OUTPUT} "${page}")

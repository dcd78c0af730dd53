# Checks the layers of src/: every folder is a room, and a file may include
# another room's header only if its target links a library of that room
# directly (target_link_libraries). A direct link, not one that comes through
# another library: that one's PUBLIC link could become PRIVATE tomorrow, and
# the include would then break for a reason far away from it.
#
# Also fails when a library room (one without a program) links a program
# room, when a room includes its own header with its folder name, and when it
# includes another room's header by its bare name ("Curl.h" instead of
# "http/Curl.h"), so a reader sees the room of every include that leaves it.
#
#   cmake -DLAYERS=<data> -P CheckLayers.cmake
#
# LAYERS is the file cmake/LayerData.cmake writes (or a test's own).
cmake_minimum_required(VERSION 3.25)

if(NOT LAYERS OR NOT EXISTS "${LAYERS}")
    message(FATAL_ERROR "No layer data: -DLAYERS=<file> (written at configure time).")
endif()
include("${LAYERS}")
set(root "${LAYER_SOURCE_ROOT}")

file(GLOB room_paths LIST_DIRECTORIES true "${root}/*")
set(rooms)
foreach(path IN LISTS room_paths)
    if(IS_DIRECTORY "${path}")
        get_filename_component(room "${path}" NAME)
        list(APPEND rooms ${room})
    endif()
endforeach()

# Which rooms each file may include: those of the targets it belongs to. A
# file that no target lists (a header only included) gets its folder's.
set(checked_files)
foreach(target IN LISTS LAYER_TARGETS)
    set(room ${LAYER_ROOM_${target}})
    list(APPEND room_targets_${room} ${target})
    foreach(file IN LISTS LAYER_FILES_${target})
        list(APPEND checked_files ${file})
        list(APPEND owners_${file} ${target})
    endforeach()
endforeach()
foreach(room IN LISTS rooms)
    file(GLOB unlisted RELATIVE "${root}" "${root}/${room}/*.h" "${root}/${room}/*.cpp")
    foreach(file IN LISTS unlisted)
        if(NOT DEFINED owners_${file} AND DEFINED room_targets_${room})
            list(APPEND checked_files ${file})
            set(owners_${file} ${room_targets_${room}})
        endif()
    endforeach()
endforeach()
list(REMOVE_DUPLICATES checked_files)
list(SORT checked_files)

set(violations)
set(include_count 0)

foreach(target IN LISTS LAYER_TARGETS)
    set(room ${LAYER_ROOM_${target}})
    if(NOT room IN_LIST LAYER_PROGRAM_ROOMS)
        foreach(linked IN LISTS LAYER_LINKS_${target})
            if(linked IN_LIST LAYER_PROGRAM_ROOMS)
                list(APPEND violations
                     "${room}: ${target} links a library of the program room ${linked}")
            endif()
        endforeach()
    endif()
endforeach()

foreach(file IN LISTS checked_files)
    string(REGEX REPLACE "/.*" "" room "${file}")
    set(allowed ${room})
    set(declaring)
    foreach(target IN LISTS owners_${file})
        list(APPEND allowed ${LAYER_LINKS_${target}})
        list(APPEND declaring ${target})
    endforeach()
    list(JOIN declaring "/" declaring)

    # Lines as a list: characters that CMake's list syntax reads are made
    # harmless first (only include lines are looked at).
    file(READ "${root}/${file}" text)
    string(REPLACE "\\" "/" text "${text}")
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")

    set(number 0)
    foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
            continue()
        endif()
        set(header "${CMAKE_MATCH_1}")
        math(EXPR include_count "${include_count} + 1")
        set(where "${file}:${number}")

        if(header MATCHES "^([^/]+)/(.+)$" AND CMAKE_MATCH_1 IN_LIST rooms)
            set(other ${CMAKE_MATCH_1})
            set(rest ${CMAKE_MATCH_2})
            if(other STREQUAL room)
                list(APPEND violations
                     "${where}: \"${header}\" is this room's own header: include \"${rest}\"")
            elseif(NOT other IN_LIST allowed)
                list(APPEND violations
                     "${where}: \"${header}\" of room ${other}, which ${declaring} does not link")
            endif()
        elseif(NOT header MATCHES "/" AND NOT EXISTS "${root}/${room}/${header}")
            foreach(other IN LISTS rooms)
                if(NOT EXISTS "${root}/${other}/${header}")
                    continue()
                endif()
                if(NOT other IN_LIST allowed)
                    list(APPEND violations
                         "${where}: \"${header}\" of room ${other}, which ${declaring} does not link")
                else()
                    list(APPEND violations
                         "${where}: \"${header}\" of room ${other} without its folder: include \"${other}/${header}\"")
                endif()
            endforeach()
        endif()
    endforeach()
endforeach()

list(LENGTH checked_files file_count)
if(file_count EQUAL 0 OR include_count EQUAL 0)
    message(FATAL_ERROR "No files or no includes found under ${root}: the layer data is wrong.")
endif()
if(violations)
    list(LENGTH violations count)
    list(JOIN violations "\n" text)
    message("${text}")
    message(FATAL_ERROR "${count} include(s) or link(s) against the layers of src/.")
endif()
message(STATUS "Layers kept: ${include_count} includes in ${file_count} files.")

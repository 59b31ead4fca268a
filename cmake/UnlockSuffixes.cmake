# DMI unlock suffixes: the three access codes that allow a written DMI field
# or the system UUID to be changed again. They are build settings without a
# value in the source tree:
#
#   FW_DMI_UNLOCK_SUFFIX_1  8 printable characters (system, enclosure, UUID)
#   FW_DMI_UNLOCK_SUFFIX_2  32 printable characters (baseboard)
#   FW_DMI_UNLOCK_SUFFIX_3  8 printable characters (asset tag)
#
# A build that leaves one empty gets a random value, generated once into the
# build folder and reused by every later configure of that folder. The values
# go into ${FW_GENERATED_DIR}/UnlockSuffixes.h (as code units, for the driver
# and the tests) and are never printed: messages name the settings only.

set(FW_DMI_UNLOCK_SUFFIX_1 "" CACHE STRING "DMI unlock suffix of group 1: 8 printable characters (empty: generated)")
set(FW_DMI_UNLOCK_SUFFIX_2 "" CACHE STRING "DMI unlock suffix of group 2: 32 printable characters (empty: generated)")
set(FW_DMI_UNLOCK_SUFFIX_3 "" CACHE STRING "DMI unlock suffix of group 3: 8 printable characters (empty: generated)")
mark_as_advanced(FW_DMI_UNLOCK_SUFFIX_1 FW_DMI_UNLOCK_SUFFIX_2 FW_DMI_UNLOCK_SUFFIX_3)

set(_fw_unlock_lengths 8 32 8)
set(_fw_unlock_store ${CMAKE_BINARY_DIR}/UnlockSuffixes.generated)

# Code units of Text as a C initialiser list ("0x0041, 0x0042"), or an error
# in ${Error} when Text is not exactly Length printable ASCII characters.
function(_fw_unlock_code_units Text Length OutUnits OutError)
  set(${OutError} "" PARENT_SCOPE)
  string(HEX "${Text}" _hex)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _expected "${Length} * 2")
  if(NOT _hex_length EQUAL _expected)
    set(${OutError} "must be ${Length} characters long" PARENT_SCOPE)
    return()
  endif()
  set(_units "")
  math(EXPR _last "${Length} - 1")
  foreach(_i RANGE 0 ${_last})
    math(EXPR _at "${_i} * 2")
    string(SUBSTRING "${_hex}" ${_at} 2 _byte)
    math(EXPR _value "0x${_byte}")
    if(_value LESS 32 OR _value GREATER 126)
      set(${OutError} "must consist of printable ASCII characters" PARENT_SCOPE)
      return()
    endif()
    if(_units)
      string(APPEND _units ", ")
    endif()
    string(APPEND _units "0x00${_byte}")
  endforeach()
  set(${OutUnits} "${_units}" PARENT_SCOPE)
endfunction()

# A random string of Length letters and digits from the system's random
# source (string(RANDOM) only where there is none).
function(_fw_unlock_random Length OutText)
  set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
  set(_text "")
  if(EXISTS /dev/urandom)
    string(LENGTH "${_text}" _have)
    while(_have LESS Length)
      file(READ /dev/urandom _hex LIMIT 64 HEX)
      string(LENGTH "${_hex}" _hex_length)
      math(EXPR _last "${_hex_length} / 2 - 1")
      foreach(_i RANGE 0 ${_last})
        math(EXPR _at "${_i} * 2")
        string(SUBSTRING "${_hex}" ${_at} 2 _byte)
        math(EXPR _value "0x${_byte}")
        # 248 = 4 * 62: rejecting the rest keeps every character equally likely.
        if(_value LESS 248 AND _have LESS Length)
          math(EXPR _index "${_value} % 62")
          string(SUBSTRING "${_alphabet}" ${_index} 1 _char)
          string(APPEND _text "${_char}")
          math(EXPR _have "${_have} + 1")
        endif()
      endforeach()
    endwhile()
  else()
    string(RANDOM LENGTH ${Length} ALPHABET "${_alphabet}" _text)
  endif()
  set(${OutText} "${_text}" PARENT_SCOPE)
endfunction()

# Values generated earlier for this build folder, one line "<group>:<value>"
# per group that has one.
set(_fw_unlock_stored "")
if(EXISTS ${_fw_unlock_store})
  file(STRINGS ${_fw_unlock_store} _fw_unlock_stored REGEX "^[123]:")
endif()

set(_fw_unlock_generated FALSE)
set(_fw_unlock_reused FALSE)
set(_fw_unlock_new_store "")
foreach(_group 1 2 3)
  math(EXPR _index "${_group} - 1")
  list(GET _fw_unlock_lengths ${_index} _length)
  set(_setting FW_DMI_UNLOCK_SUFFIX_${_group})
  set(_value "${${_setting}}")
  set(_stored "")
  foreach(_line IN LISTS _fw_unlock_stored)
    if(_line MATCHES "^${_group}:(.*)$")
      set(_stored "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_value STREQUAL "")
    string(LENGTH "${_stored}" _stored_length)
    if(_stored_length EQUAL _length)
      set(_value "${_stored}")
      set(_fw_unlock_reused TRUE)
    else()
      _fw_unlock_random(${_length} _value)
      set(_fw_unlock_generated TRUE)
    endif()
    set(_keep "${_value}")
  else()
    # A value set for the build is not copied into the store; an earlier
    # generated one stays there in case the setting is cleared again.
    set(_keep "${_stored}")
  endif()
  _fw_unlock_code_units("${_value}" ${_length} _units _error)
  if(_error)
    message(FATAL_ERROR "${_setting} ${_error}")
  endif()
  set(FW_DMI_UNLOCK_SUFFIX_${_group}_UNITS "${_units}")
  set(FW_DMI_UNLOCK_SUFFIX_${_group}_LENGTH ${_length})
  if(NOT _keep STREQUAL "")
    string(APPEND _fw_unlock_new_store "${_group}:${_keep}\n")
  endif()
endforeach()

if(_fw_unlock_generated OR NOT EXISTS ${_fw_unlock_store})
  file(WRITE ${_fw_unlock_store} "${_fw_unlock_new_store}")
  file(CHMOD ${_fw_unlock_store} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(_fw_unlock_generated)
  message(STATUS "DMI unlock suffixes not set for this build: generated random ones into ${_fw_unlock_store}")
elseif(_fw_unlock_reused)
  message(STATUS "DMI unlock suffixes: using the ones generated earlier for this build folder")
endif()

set(_fw_unlock_header [=[
// Generated at configure time from the DMI unlock suffix settings. Do not
// edit. The values are access codes: they are never printed, logged or put
// into a message.
#pragma once

// Code units of each suffix, without terminator, and their count.
#define FW_DMI_UNLOCK_SUFFIX_1_UNITS @FW_DMI_UNLOCK_SUFFIX_1_UNITS@
#define FW_DMI_UNLOCK_SUFFIX_1_LENGTH @FW_DMI_UNLOCK_SUFFIX_1_LENGTH@
#define FW_DMI_UNLOCK_SUFFIX_2_UNITS @FW_DMI_UNLOCK_SUFFIX_2_UNITS@
#define FW_DMI_UNLOCK_SUFFIX_2_LENGTH @FW_DMI_UNLOCK_SUFFIX_2_LENGTH@
#define FW_DMI_UNLOCK_SUFFIX_3_UNITS @FW_DMI_UNLOCK_SUFFIX_3_UNITS@
#define FW_DMI_UNLOCK_SUFFIX_3_LENGTH @FW_DMI_UNLOCK_SUFFIX_3_LENGTH@
]=])
# Written only when the contents change, so a re-configure rebuilds nothing.
file(CONFIGURE OUTPUT ${FW_GENERATED_DIR}/UnlockSuffixes.h CONTENT "${_fw_unlock_header}" @ONLY)
file(CHMOD ${FW_GENERATED_DIR}/UnlockSuffixes.h PERMISSIONS OWNER_READ OWNER_WRITE)

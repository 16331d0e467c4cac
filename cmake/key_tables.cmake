# Turns a package key file into the two position tables that upgrade-decrypt
# holds instead of the key. Runs on the build host only, so cross builds need
# nothing of the target's.
#
#   cmake -DKEY_FILE=<key file> -DOUTPUT=<tables.inc> -P cmake/key_tables.cmake
#
# The key file holds the key as 64 hexadecimal digits and the IV as 32,
# separated by white space, as `openssl enc -K ... -iv ...` takes them.
# Errors name the file and the fault, never a digit of the key. upgrade-package
# reads the same file with upgrade-package/keys/key_file.cpp: the two must give
# the same verdicts.

# Modern rules in script mode too: under the old ones, CMake's warning about
# evaluating odd file contents would print the key.
cmake_policy(VERSION 3.18)

function(package_key_fail reason)
  message(FATAL_ERROR "package key file ${KEY_FILE}: ${reason}")
endfunction()

# Appends to `body` the statements that fill table `table`, whose rows hold
# `row_max` positions, with the digits of `hex`, the text of the `what`.
function(package_key_rows table what hex row_max)
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" len)
  math(EXPR last "${len} - 1")
  set(lines "")
  foreach(v RANGE 15)
    string(SUBSTRING "0123456789abcdef" ${v} 1 digit)
    set(slot 0)
    foreach(p RANGE ${last})
      string(SUBSTRING "${hex}" ${p} 1 c)
      if(c STREQUAL digit)
        math(EXPR slot "${slot} + 1")
        set(stored ${p})
        if(p EQUAL 0)
          set(stored 255)   # 0 ends a row, so position 0 is written as 255
        endif()
        string(APPEND lines "${table}[${v}][${slot}] = ${stored};\n")
      endif()
    endforeach()
    if(slot GREATER row_max)
      package_key_fail("one digit fills every position of the ${what}; the table form cannot hold such a value")
    endif()
  endforeach()
  set(body "${body}${lines}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${KEY_FILE}" OR IS_DIRECTORY "${KEY_FILE}")
  package_key_fail("cannot be read")
endif()
# CMake strings end at a NUL byte, which would hide whatever follows it.
file(READ "${KEY_FILE}" content_hex HEX)
if(content_hex MATCHES "^(..)*00")
  package_key_fail("the file holds a NUL byte")
endif()
file(READ "${KEY_FILE}" content)
string(REGEX MATCHALL "[^ \t\r\n]+" words "${content}")
list(LENGTH words count)
if(count LESS 2)
  package_key_fail("expected the key (64 hexadecimal digits) and then the IV (32); the IV is missing")
elseif(count GREATER 2)
  string(REGEX REPLACE "[ \t\r\n]" "" digits "${content}")
  string(LENGTH "${digits}" digits_len)
  if(digits MATCHES "^[0-9a-fA-F]+$" AND digits_len EQUAL 96)
    package_key_fail("the key and the IV are in more than two pieces (wrapped?): give the key's 64 digits and the IV's 32, each on one line")
  endif()
  package_key_fail("unexpected text after the IV")
endif()
list(GET words 0 key)
list(GET words 1 iv)
if(NOT key MATCHES "^[0-9a-fA-F]+$")
  package_key_fail("the key holds a character that is not a hexadecimal digit")
endif()
if(NOT iv MATCHES "^[0-9a-fA-F]+$")
  package_key_fail("the IV holds a character that is not a hexadecimal digit")
endif()
string(LENGTH "${key}" key_len)
string(LENGTH "${iv}" iv_len)
if(NOT key_len EQUAL 64)
  package_key_fail("the key does not have 64 hexadecimal digits")
endif()
if(NOT iv_len EQUAL 32)
  package_key_fail("the IV does not have 32 hexadecimal digits")
endif()

set(body "")
package_key_rows(key_table key "${key}" 63)
package_key_rows(iv_table IV "${iv}" 31)
# Written only when it changes, so a reconfigure does not rebuild the program.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from the package key file. Never commit it.\n${body}" @ONLY)

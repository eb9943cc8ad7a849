# Writes a SPIR-V module as a C++ word array (cmake -P, at build time).
# In: SPV (the module), HEADER (the file to write), SYMBOL (the array's name).
file(READ ${SPV} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR partial "${digits} % 8")
if(digits EQUAL 0 OR NOT partial EQUAL 0)
  message(FATAL_ERROR "${SPV} is not a whole number of 32-bit words")
endif()
# The module's words are little-endian: each four bytes become one word, high byte first.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1," words "${hex}")
set(word "0x[0-9a-f]+,")
string(REGEX REPLACE "(${word}${word}${word}${word}${word}${word}${word}${word})" "\\1\n    " words "${words}")
string(STRIP "${words}" words)
get_filename_component(name ${SPV} NAME)
file(WRITE ${HEADER} "#pragma once\n// ${name}, made by the build.\n#include <cstdint>\n\n"
     "const uint32_t ${SYMBOL}[] = {\n    ${words}\n};\n")

# qorn_aarch64_module(): AArch64 shared objects (and NSO files) built at build time with clang and
# ld.lld; included by every CMake file that makes module fixtures. The nso_pack target comes
# from tools/CMakeLists.txt.
include_guard(GLOBAL)
find_program(QORN_CLANG NAMES clang-14 clang REQUIRED)
find_program(QORN_LLD NAMES ld.lld-14 ld.lld REQUIRED)

# qorn_aarch64_module(<elf> SOURCES <c...> [COMPILE_FLAGS <flags...>] [LINK_FLAGS <flags...>]
#                     [NSO <nso>] [UNCOMPRESSED])
# Compiles the C sources for AArch64 Linux (PIC, no standard library), links a shared object
# with ld.lld and, with NSO, packs it.
function(qorn_aarch64_module elf)
  cmake_parse_arguments(M "UNCOMPRESSED" "NSO" "SOURCES;COMPILE_FLAGS;LINK_FLAGS" ${ARGN})
  set(objs)
  foreach(src ${M_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${elf}.${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${QORN_CLANG} --target=aarch64-linux-gnu -fPIC -O1 -ffreestanding -fno-stack-protector
              -nostdlib ${M_COMPILE_FLAGS} -c ${src} -o ${obj}
      DEPENDS ${src} VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${elf}
    COMMAND ${QORN_LLD} -shared --no-rosegment -z max-page-size=0x1000 ${M_LINK_FLAGS} ${objs} -o ${elf}
    DEPENDS ${objs} VERBATIM)
  if(M_NSO)
    set(pack_flags)
    if(M_UNCOMPRESSED)
      set(pack_flags --uncompressed)
    endif()
    add_custom_command(OUTPUT ${M_NSO}
      COMMAND nso_pack ${pack_flags} ${elf} ${M_NSO}
      DEPENDS nso_pack ${elf} VERBATIM)
  endif()
endfunction()

# qorn_module_symbols_header(<header> MODULES <name=elf...> BASES <hex...>)
# Writes at build time the C++ header of a sample title's modules: each module's guest base, its
# defined functions and its data objects at their guest addresses (gen_symbols.cmake reads them
# from the linked ELF files with llvm-nm).
function(qorn_module_symbols_header header)
  cmake_parse_arguments(H "" "" "MODULES;BASES" ${ARGN})
  find_program(QORN_LLVM_NM NAMES llvm-nm-14 llvm-nm REQUIRED)
  set(elves)
  foreach(pair ${H_MODULES})
    string(REGEX REPLACE "^[^=]*=" "" elf "${pair}")
    list(APPEND elves ${elf})
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/samples/demo/modules/gen_symbols.cmake)
  string(REPLACE ";" "\\;" modules_arg "${H_MODULES}")
  string(REPLACE ";" "\\;" bases_arg "${H_BASES}")
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DNM=${QORN_LLVM_NM} -DOUT=${header} -DMODULES=${modules_arg} -DBASES=${bases_arg} -P ${script}
    DEPENDS ${elves} ${script} VERBATIM)
endfunction()

# qorn_sample_title_modules(<target> SOURCE_DIR <dir> EXEFS <dir> ELF_DIR <dir> HEADER <h>
#                           BASES <hex...> OWN <name...> [DEPENDS <file...>])
# A sample title's six modules (rtld main sdk subsdk0 subsdk1 subsdk2) as NSO files in EXEFS
# (linked in ELF_DIR) and their symbols header: a module named in OWN is built from <name>.c in
# SOURCE_DIR, the others from stub.c with STUB_NAME=<name>_stub. <target> builds them all
# (and the DEPENDS files).
function(qorn_sample_title_modules target)
  cmake_parse_arguments(S "" "SOURCE_DIR;EXEFS;ELF_DIR;HEADER" "BASES;OWN;DEPENDS" ${ARGN})
  set(exefs ${S_EXEFS})
  set(obj ${S_ELF_DIR})
  get_filename_component(header_dir ${S_HEADER} DIRECTORY)
  file(MAKE_DIRECTORY ${exefs} ${obj} ${header_dir})
  set(nsos)
  set(pairs)
  foreach(name rtld main sdk subsdk0 subsdk1 subsdk2)
    set(src ${S_SOURCE_DIR}/stub.c)
    set(cflags -DSTUB_NAME=${name}_stub)
    if(name IN_LIST S_OWN)
      set(src ${S_SOURCE_DIR}/${name}.c)
      set(cflags)
    endif()
    qorn_aarch64_module(${obj}/${name}.so SOURCES ${src} COMPILE_FLAGS ${cflags} NSO ${exefs}/${name})
    list(APPEND nsos ${exefs}/${name})
    list(APPEND pairs "${name}=${obj}/${name}.so")
  endforeach()
  qorn_module_symbols_header(${S_HEADER} MODULES ${pairs} BASES ${S_BASES})
  add_custom_target(${target} DEPENDS ${nsos} ${S_HEADER} ${S_DEPENDS})
endfunction()

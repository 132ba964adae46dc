# Compile flags shared by every target of one kind of build.
#
# kestu_freestanding: what all code that can end up in the image is compiled
# with. In the image build that is the bare-metal set; in host builds it only
# marks the code as the image's (KESTU_HOST is defined there instead).
add_library(kestu_freestanding INTERFACE)

if(KESTU_IMAGE)
  set(KESTU_ARM_CPU_FLAGS -march=armv6t2 -marm -mfloat-abi=soft -mno-unaligned-access)
  target_compile_options(kestu_freestanding INTERFACE
    ${KESTU_ARM_CPU_FLAGS}
    -ffreestanding -nostdinc -fno-builtin
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
    # The register fields that sysreg_asm.h defines as assembler symbols
    # stay out of the objects' symbol tables.
    $<$<COMPILE_LANGUAGE:ASM>:-Wa,--strip-local-absolute>
    -fno-unwind-tables -fno-asynchronous-unwind-tables
    -fno-stack-protector -fno-common -fno-short-enums
    -ffunction-sections -fdata-sections
    -O2 -g -Wall -Wextra)
  # The compiler's own freestanding headers (stdint.h, stddef.h, ...) and our
  # lib/include for string.h; no C library headers are reachable.
  # (Given as plain options: CMake drops include directories it takes for the
  # compiler's implicit ones.)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE KESTU_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include-fixed
                  OUTPUT_VARIABLE KESTU_GCC_INCLUDE_FIXED OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_options(kestu_freestanding INTERFACE
    "SHELL:-isystem ${KESTU_GCC_INCLUDE}" "SHELL:-isystem ${KESTU_GCC_INCLUDE_FIXED}")
  add_compile_definitions(KESTU_IMAGE=1)
else()
  add_compile_definitions(KESTU_HOST=1)
  target_compile_options(kestu_freestanding INTERFACE -Wall -Wextra -g
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(KESTU_M32)
    add_compile_options(-m32)
    add_link_options(-m32)
  endif()
  if(KESTU_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  endif()
endif()

# Project-wide include root: headers are included by their path from the top,
# e.g. "unpack/xz/xz.h", "platform/efi/efi.h".
include_directories(${PROJECT_SOURCE_DIR})

# libfdt, from Debian: for the image its armel build unpacked into .deps/ by
# tools/setup.sh (soft-float ARMv5TE, -fPIC, stack protector, 32-bit enums);
# for the 32-bit host build its i386 build, unpacked there too; for the
# native host build the host's libfdt-dev.
add_library(kestu_libfdt INTERFACE)
if(KESTU_IMAGE)
  target_compile_options(kestu_libfdt INTERFACE "SHELL:-isystem ${KESTU_ARMEL_LIBFDT_ROOT}/include")
  target_link_libraries(kestu_libfdt INTERFACE ${KESTU_ARMEL_LIBFDT_ARCHIVE})
elseif(KESTU_M32)
  set(KESTU_I386_LIBFDT_ROOT ${PROJECT_SOURCE_DIR}/.deps/i386-libfdt/usr)
  target_compile_options(kestu_libfdt INTERFACE "SHELL:-isystem ${KESTU_I386_LIBFDT_ROOT}/include")
  target_link_libraries(kestu_libfdt INTERFACE ${KESTU_I386_LIBFDT_ROOT}/lib/i386-linux-gnu/libfdt.a)
else()
  find_library(KESTU_HOST_LIBFDT fdt REQUIRED)
  target_link_libraries(kestu_libfdt INTERFACE ${KESTU_HOST_LIBFDT})
endif()

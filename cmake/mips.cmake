# How code for the board is compiled: `mips_code` for all of it, `kernel_code` for the kernel and
# its modules.

# libc++'s headers work without a library once their configuration says that there is no host.
function(write_freestanding_config output)
    file(READ ${LIBCXX_HEADERS}/__config_site config)
    foreach(feature THREADS MONOTONIC_CLOCK TERMINAL FILESYSTEM RANDOM_DEVICE LOCALIZATION UNICODE
                    WIDE_CHARACTERS TIME_ZONE_DATABASE)
        string(REPLACE "_LIBCPP_HAS_${feature} 1" "_LIBCPP_HAS_${feature} 0" config "${config}")
    endforeach()
    string(REPLACE _LIBCPP_PSTL_BACKEND_STD_THREAD _LIBCPP_PSTL_BACKEND_SERIAL config "${config}")
    string(APPEND config "#define _LIBCPP_VERBOSE_ABORT(...) __builtin_trap()\n"
                         # Keeps <vector> from including the formatting library, and so <cerrno>.
                         "#define _LIBCPP___VECTOR_VECTOR_BOOL_FORMATTER_H\n")
    file(CONFIGURE OUTPUT ${output} CONTENT "${config}" @ONLY)
endfunction()

set(LIBCXX_HEADERS /usr/lib/llvm-22/include/c++/v1)
write_freestanding_config(${PROJECT_BINARY_DIR}/libcxx/__config_site)

add_library(mips_code INTERFACE)
target_include_directories(mips_code INTERFACE ${PROJECT_SOURCE_DIR}/kernel/include)
target_compile_options(mips_code INTERFACE
    --target=mipsel-unknown-elf -march=mips2 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
    -ffreestanding -nostdlibinc -fomit-frame-pointer -fno-strict-aliasing
    # gdb-multiarch finds no lines, arguments or variables at kernel addresses in the debug records
    # of later versions.
    -gdwarf-4
    "SHELL:-idirafter ${PROJECT_SOURCE_DIR}/kernel/include/freestanding"
    # Without -fno-finite-loops an empty endless loop is deleted and the code runs off its end.
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-finite-loops;-fno-threadsafe-statics>"
    "$<$<COMPILE_LANGUAGE:CXX>:-nostdinc++;-isystem${PROJECT_BINARY_DIR}/libcxx;-isystem${LIBCXX_HEADERS}>")

add_library(kernel_code INTERFACE)
target_link_libraries(kernel_code INTERFACE mips_code)
target_compile_options(kernel_code INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX>:-Wframe-larger-than=1024;-Wglobal-constructors>")

# What the host's code and the board's code have in common.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

set(TOOLS ${PROJECT_SOURCE_DIR}/tools)

add_compile_options(-O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers)
# The preprocessor takes the record named `module` for the start of a C++ module.
add_compile_options(-Wno-include-angled-in-module-purview)
add_link_options(-fuse-ld=lld)

# File names in messages and debug records are relative to the top of the checkout. The compiler
# sees them as absolute paths, or through ccache as paths from the build folder.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=../=
                    -fdebug-compilation-dir=.)

find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

# Sets `result` to the files under the current folder that match the patterns. Adding or removing
# such a file is noticed by the next build.
function(find_sources result)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${ARGN})
    set(${result} ${files} PARENT_SCOPE)
endfunction()

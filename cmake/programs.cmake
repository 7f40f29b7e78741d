# User programs and loadable modules.

# Adds the target `name`, which links the sources with the user runtime (or another form of it)
# into `output`.
#   add_program(name output SOURCES file... [LIBRARIES library...] [RUNTIME library])
function(add_program name output)
    cmake_parse_arguments(PARSE_ARGV 2 program "" "RUNTIME" "SOURCES;LIBRARIES")
    list(GET program_SOURCES 0 first_source)
    cmake_path(ABSOLUTE_PATH first_source)
    if(NOT program_RUNTIME)
        set(program_RUNTIME runtime)
    endif()
    set(libraries ${program_LIBRARIES} ${program_RUNTIME})
    list(TRANSFORM libraries REPLACE ".+" "$<TARGET_FILE:\\0>" OUTPUT_VARIABLE archives)

    add_library(${name}.objects OBJECT EXCLUDE_FROM_ALL ${program_SOURCES})
    target_link_libraries(${name}.objects PRIVATE ${libraries})
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${TOOLS}/link-program ${output} ${first_source} $<TARGET_OBJECTS:${name}.objects>
                ${archives}
        DEPENDS ${name}.objects $<TARGET_OBJECTS:${name}.objects> ${libraries} ${TOOLS}/link-program
        COMMENT "Linking ${name}"
        COMMAND_EXPAND_LISTS)
    add_custom_target(${name} DEPENDS ${output})
endfunction()

# Adds the target module.NAME, which makes the relocatable object modules/NAME.o in the build folder
# from NAME.cpp. A module lives in mapped memory, out of a jump instruction's reach of the kernel,
# and knows the kernel's symbols by their exported names.
function(add_module source)
    cmake_path(GET source STEM name)
    set(objects module.${name}.objects)
    set(output ${PROJECT_BINARY_DIR}/modules/${name}.o)
    set(exports ${PROJECT_BINARY_DIR}/kernel.exports)

    add_library(${objects} OBJECT EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${objects} PRIVATE kernel_code)
    target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${objects} PRIVATE MODULE)
    target_compile_options(${objects} PRIVATE -mlong-calls)
    add_custom_command(
        OUTPUT ${output}
        COMMAND mkdir -p ${PROJECT_BINARY_DIR}/modules
        COMMAND ld.lld-22 -r --force-group-allocation --strip-debug -o ${output}.unversioned
                $<TARGET_OBJECTS:${objects}>
        COMMAND llvm-objcopy-22 --redefine-syms=${exports} ${output}.unversioned ${output}
        DEPENDS ${objects} $<TARGET_OBJECTS:${objects}> kernel_exports ${exports}
        COMMENT "Linking module ${name}")
    add_custom_target(module.${name} DEPENDS ${output})
endfunction()

# Sets `result` to the name of the target that builds `source`: its path from the top of the
# checkout, with dots for slashes and without "tests/" or its extension.
function(target_name_of source result)
    cmake_path(ABSOLUTE_PATH source)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(REGEX REPLACE "^tests/|\\.[A-Za-z]+$" "" name ${source})
    string(REPLACE / . name ${name})
    set(${result} ${name} PARENT_SCOPE)
endfunction()

# Adds a program made of one source and the test harness, left at the same path in the build folder.
# One whose source has the line "// @hard-float" is compiled for the FP unit, with the harness and
# the runtime compiled so too: the linker joins no code of the two kinds.
function(add_test_program source)
    target_name_of(${source} name)
    cmake_path(REMOVE_EXTENSION source OUTPUT_VARIABLE output)
    file(STRINGS ${source} hard_float REGEX "^// @hard-float$")
    if(hard_float)
        add_program(${name} ${CMAKE_CURRENT_BINARY_DIR}/${output} SOURCES ${source}
                    LIBRARIES harness.hard_float RUNTIME runtime.hard_float)
    else()
        add_program(${name} ${CMAKE_CURRENT_BINARY_DIR}/${output} SOURCES ${source} LIBRARIES harness)
    endif()
endfunction()

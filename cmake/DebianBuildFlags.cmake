# Debian's build flags for the packaged programs: what `dpkg-buildflags`
# gives with every hardening feature on (fortified functions, the stack
# protector, RELRO with immediate binding; GCC builds PIE itself), the way a
# Debian package build passes them. The preprocessor's flags go with the
# compilers', as CMake reads no CPPFLAGS. Included by the package preset.
find_program(LARKPOST_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# larkpost_debian_flag(VARIABLE FLAG): dpkg-buildflags' FLAG in VARIABLE.
function(larkpost_debian_flag variable flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${LARKPOST_DPKG_BUILDFLAGS} --get ${flag}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}  # its -ffile-prefix-map makes paths relative to it
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

larkpost_debian_flag(debian_cppflags CPPFLAGS)
larkpost_debian_flag(debian_cflags CFLAGS)
larkpost_debian_flag(debian_cxxflags CXXFLAGS)
larkpost_debian_flag(debian_ldflags LDFLAGS)
string(APPEND CMAKE_C_FLAGS " ${debian_cppflags} ${debian_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${debian_cppflags} ${debian_cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${debian_ldflags}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${debian_ldflags}")
message(STATUS "Debian build flags: ${debian_cppflags} ${debian_cxxflags} ${debian_ldflags}")

# Read by CMake after its Darwin platform rules (CMAKE_USER_MAKE_RULES_OVERRIDE, from the
# toolchain). Those give run paths, and @rpath install names with them, only when `sw_vers`
# reports macOS 10.5 or later; there is no `sw_vers` here, so they are given as on any Mac.
set(CMAKE_SHARED_LIBRARY_RUNTIME_C_FLAG "-Wl,-rpath,")

# The Secret Service (credential store) and GIO (opening outside addresses).
# Prefixes of our own, so other modules' pkg-config lookups cannot collide.
pkg_check_modules(VORN_PLATFORM_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(VORN_PLATFORM_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
target_link_libraries(vorn_lib PRIVATE PkgConfig::VORN_PLATFORM_SECRET PkgConfig::VORN_PLATFORM_GIO)

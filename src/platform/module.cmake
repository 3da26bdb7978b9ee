# The Secret Service (credential store) and GIO (opening outside addresses).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vorn_lib PRIVATE PkgConfig::LIBSECRET PkgConfig::GIO)

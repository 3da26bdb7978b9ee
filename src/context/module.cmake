# The asset table decodes Brotli at run time.
pkg_check_modules(VORN_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(vorn_lib PUBLIC PkgConfig::VORN_BROTLIDEC)

# Listing order needs the full Unicode lower-case mapping.
pkg_check_modules(VORN_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(vorn_lib PUBLIC PkgConfig::VORN_ICU_UC)

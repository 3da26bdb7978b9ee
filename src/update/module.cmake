# Update signatures: minisign's Ed25519 and BLAKE2b through libsodium.
pkg_check_modules(VORN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(vorn_lib PUBLIC PkgConfig::VORN_SODIUM)

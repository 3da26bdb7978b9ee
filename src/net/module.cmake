# HTTP client on libcurl; loopback servers on Boost.Beast/Asio (headers only).
pkg_check_modules(VORN_CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(Boost 1.81 EXACT REQUIRED)
target_link_libraries(vorn_lib PUBLIC PkgConfig::VORN_CURL Boost::headers)
# The box terminal's WebSocket over TLS.
target_link_libraries(vorn_lib PUBLIC OpenSSL::SSL)

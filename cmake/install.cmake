# The installable package of the application's side: `cmake --install` puts the update library (client/)
# and the layers it stands on, their headers and an exported CMake package "OrvaneUpdate" under the prefix:
#
#     include/orvane/<layer>/*.h                 the headers, included as "client/update_check.h" etc.
#     lib/liborvane_<layer>.a                    base, trust, release, job, package, client
#     lib/cmake/OrvaneUpdate/                    the package: targets Orvane::client (and the layers below
#                                                it), the key translation unit templates
#     bin/                                       the shipped helper when it is built, the command-line
#                                                front-end
#
# The layers leave the trusted public key undefined, as in this build: the package's config file makes the
# consumer's key unit from its setting ORVANE_TRUSTED_PUBLIC_KEY (cmake/OrvaneUpdateConfig.cmake.in).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(orvane_installed_layers base trust release job package client)
set(orvane_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneUpdate)
foreach(folder IN LISTS orvane_installed_layers)
    set_target_properties(orvane_${folder} PROPERTIES EXPORT_NAME ${folder})
    install(TARGETS orvane_${folder} EXPORT OrvaneUpdateTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY ${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane/${folder}
            FILES_MATCHING PATTERN "*.h")
endforeach()
if(ORVANE_SANITIZE)
    # Sanitized objects need the sanitizer runtimes in whatever links them (the consumer test links the
    # sanitized development build).
    target_link_options(orvane_base INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(EXPORT OrvaneUpdateTargets NAMESPACE Orvane:: DESTINATION ${orvane_package_dir})
# What the layers link, so that the config file finds the same dependencies again.
if(TARGET OpenSSL::Crypto AND NOT WIN32)
    set(ORVANE_PACKAGE_NEEDS_OPENSSL ON)
else()
    set(ORVANE_PACKAGE_NEEDS_OPENSSL OFF)
endif()
configure_package_config_file(cmake/OrvaneUpdateConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/OrvaneUpdateConfig.cmake INSTALL_DESTINATION ${orvane_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvaneUpdateConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvaneUpdateConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvaneUpdateConfigVersion.cmake
              trust/embedded_public_key.cpp.in
        DESTINATION ${orvane_package_dir})
# The test key unit under a name that says what it is; the config file uses it only when asked by name.
install(FILES tests/keys/test_public_key.cpp DESTINATION ${orvane_package_dir}
        RENAME test_public_key_do_not_ship.cpp)
foreach(program orvane-updater orvane-update)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

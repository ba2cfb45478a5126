# The macOS property lists of the helper, configured from their templates. Used by the macOS build
# and, with the same values, by the test that parses them on any system.

set(KESTRUNE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# kestrune_configure_macos_plists(OUTPUT_DIR dir VERSION version APPLICATIONS_DIR dir)
# writes <dir>/Info.plist (the bundle's) and <dir>/<bundle identifier>.plist (the LaunchAgent).
function(kestrune_configure_macos_plists)
    cmake_parse_arguments(P "" "OUTPUT_DIR;VERSION;APPLICATIONS_DIR" "" ${ARGN})
    set(KESTRUNE_VERSION ${P_VERSION})
    set(KESTRUNE_APPLICATIONS_DIR ${P_APPLICATIONS_DIR})
    set(KESTRUNE_EXECUTABLE_NAME Kestrune)
    set(KESTRUNE_BUNDLE_DIR ${KESTRUNE_EXECUTABLE_NAME}.app)
    set(KESTRUNE_BUNDLE_IDENTIFIER org.kestrune.Kestrune)
    configure_file(${KESTRUNE_PACKAGING_DIR}/macos/Info.plist.in ${P_OUTPUT_DIR}/Info.plist @ONLY)
    configure_file(${KESTRUNE_PACKAGING_DIR}/macos/LaunchAgent.plist.in
                   ${P_OUTPUT_DIR}/${KESTRUNE_BUNDLE_IDENTIFIER}.plist @ONLY)
    set(KESTRUNE_BUNDLE_IDENTIFIER ${KESTRUNE_BUNDLE_IDENTIFIER} PARENT_SCOPE)
    set(KESTRUNE_EXECUTABLE_NAME ${KESTRUNE_EXECUTABLE_NAME} PARENT_SCOPE)
    set(KESTRUNE_BUNDLE_DIR ${KESTRUNE_BUNDLE_DIR} PARENT_SCOPE)
endfunction()

# Configures the macOS property lists into OUTPUT_DIR with the values the macOS build uses.
# cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DVERSION=... -P configure_plists.cmake
include(${SOURCE_DIR}/packaging/MacBundle.cmake)
kestrune_configure_macos_plists(OUTPUT_DIR ${OUTPUT_DIR} VERSION ${VERSION} APPLICATIONS_DIR /Applications)

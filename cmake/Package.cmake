# The Debian package (cpack -G DEB in the build folder): what cmake --install
# puts in place, with its library dependencies computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME orvale)
set(CPACK_PACKAGE_VENDOR orvale)
set(CPACK_PACKAGE_CONTACT "orvale maintainers <orvale@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Copy the recordings from a camera's SD card")
set(CPACK_PACKAGE_DESCRIPTION
    "orvale writes the recordings of a camera's SD card as MP4 videos and JPEG snapshots, in a folder per camera and day.\n"
    "It comes with mcard, the same export on the command line.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY orvale)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)

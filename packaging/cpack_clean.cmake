# Run by cpack before it writes the package: packages of earlier versions are removed, so the
# README's `apt install ./build/release/velmora_*.deb` names one package.
file(GLOB earlier "${CPACK_PACKAGE_DIRECTORY}/velmora_*.deb")
if(earlier)
    file(REMOVE ${earlier})
endif()

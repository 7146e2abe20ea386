# What `cmake --install` puts on the system besides the executable (installed beside its
# add_executable): the desktop entry, the application icons and the udev rule that lets the
# user at the seat open USB printers.
#
#   cmake --install build                 # /usr/local/bin, /usr/local/share, /etc/udev/rules.d
#   DESTDIR=/tmp/stage cmake --install build   # the same tree under a staging folder
include(GNUInstallDirs)

set(TOLMI_APP_ID "lt.tolmi.dervinta")

# udev reads rules only from its own folders (on Debian 12 /etc/udev/rules.d,
# /run/udev/rules.d, /usr/local/lib/udev/rules.d and /usr/lib/udev/rules.d), not from under the
# install prefix, so the rule's folder is set on its own. Packagers installing to /usr may point
# this at /usr/lib/udev/rules.d.
set(TOLMI_UDEV_RULES_DIR "/etc/udev/rules.d" CACHE PATH
    "Where the udev rule for USB printer access is installed")

install(FILES "${PROJECT_SOURCE_DIR}/packaging/${TOLMI_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/60-tolmi-dervinta-printers.rules"
        DESTINATION "${TOLMI_UDEV_RULES_DIR}")

# The icon theme's sizes, from the application's icon files ("128x128@2x" is 256 pixels).
foreach(pair "32x32.png:32x32" "48x48.png:48x48" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${file}"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME "${TOLMI_APP_ID}.png")
endforeach()

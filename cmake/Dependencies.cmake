find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

if(NRV_BUILD_APP)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(WEBKIT_EXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  # The desktop helper: AT-SPI for element trees, EWMH and XRes for windows and their processes,
  # RandR for displays, XShm for pixels (libpng, above, writes them), GIO for desktop entries.
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
  pkg_check_modules(XRES REQUIRED IMPORTED_TARGET xres)
  pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
  pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
  # XTest: the real input of clicks, wheels and keys.
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
  # xkbcommon: characters of keysyms and keysyms of characters, for typing any text.
  pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
  # Composite and Damage: a window's own pixels, whatever covers it, once it has drawn them.
  pkg_check_modules(XCOMPOSITE REQUIRED IMPORTED_TARGET xcomposite)
  pkg_check_modules(XDAMAGE REQUIRED IMPORTED_TARGET xdamage)
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()

if(NRV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NRV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

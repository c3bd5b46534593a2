# Every library the project links, found once. The Debian packages behind them are listed in
# scripts/debian-packages.txt.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Svg Test DBus Qml TextToSpeech Concurrent Multimedia)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
qcoro_enable_coroutines()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xi xtst xres)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
# The GitHub extensions ship without a pkg-config file of their own.
find_library(CMARK_GFM_EXTENSIONS_LIBRARY NAMES cmark-gfm-extensions REQUIRED)
pkg_check_modules(SOURCE_HIGHLIGHT REQUIRED IMPORTED_TARGET source-highlight)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(Threads REQUIRED)

if(VELMORA_SANITIZE)
  # Sanitizers apply to everything built here, tests included. Failures stop the program so that
  # a test cannot pass with a report on its output.
  # clang 14's function-type check emits relocations that its assembler rejects ("Cannot
  # represent a difference across sections") for coroutine templates, so it stays off.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # This build makes some 130 test programs, each linking most of the application: with full
  # debug info they filled about 10 GB and ran small CI disks out of space. Line tables keep every
  # sanitizer report's file:line; the linker compresses what is left.
  add_compile_options(-gline-tables-only)
  add_link_options(-Wl,--compress-debug-sections=zlib)
  # intercept_tls_get_addr=0: clang 14's runtime takes a dynamic TLS block (a library opened at run
  # time: our plugins, GStreamer's) that happens to sit at one offset in its page for an old glibc
  # layout, and its leak checker then dies at exit ("Tracer caught signal 11") with no leak to report.
  set(VELMORA_SANITIZER_ENV
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

add_link_options(-fuse-ld=lld)

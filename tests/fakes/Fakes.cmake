# The library of servers and other stand-ins that tests start on 127.0.0.1, defined once for every
# tree that needs it: the tests, and the benchmarks that stream from a fake server.
if(NOT TARGET VelmoraFakes)
  file(GLOB fake_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp" "${CMAKE_CURRENT_LIST_DIR}/*.h")
  list(FILTER fake_sources EXCLUDE REGEX "(Test|Main)\\.cpp$")
  velmora_add_library(VelmoraFakes SOURCES ${fake_sources}
    DEPS Qt6::Core Qt6::DBus Qt6::Network OpenSSL::Crypto Tollwick VelmoraSecurity)
endif()

# Page events (pure) and the UI side of the page bridge (GTK/WebKit).
add_library(telvar_events STATIC
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.hpp)
target_link_libraries(telvar_events PUBLIC telvar_flags telvar_bridge nlohmann_json::nlohmann_json)

add_library(telvar_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_transport.hpp
  ${CMAKE_CURRENT_LIST_DIR}/webext/protocol.hpp)
target_link_libraries(telvar_transport
  PUBLIC telvar_flags PkgConfig::GTK PkgConfig::WEBKIT nlohmann_json::nlohmann_json)
# Test builds read TELVAR_TEST_* overrides (see bridge_transport.cpp).
target_compile_definitions(telvar_transport PRIVATE TELVAR_TEST_OVERRIDES_ON=$<BOOL:${TELVAR_TEST_OVERRIDES}>)

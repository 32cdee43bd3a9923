# Our web-view application layer: event loop, windows and web views by
# label, start-up scripts, dispatch of page calls, the shell's own page
# facilities, the task pool, exit and restart.
add_library(telvar_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_scripts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_triggers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu_facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigation_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/new_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_quota.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_process_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_activation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_states.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_drag.cpp)
add_dependencies(telvar_shell telvar-webext)
target_link_libraries(telvar_shell
  PUBLIC telvar_flags telvar_bridge telvar_net telvar_transport telvar_events telvar_tray PkgConfig::GTK PkgConfig::WEBKIT
         nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE telvar_scripts)

# xferclock --bandwidth and --p2p on the emulated platform against bare event-timed loops of the
# same copies (the bare loop also builds as copy_peer_sim, the emulated twin of copy_peer).
if(TARGET quelvan_sim_gpu AND TARGET xferclock_options)
  add_executable(xferclock_bandwidth_bench ${CMAKE_CURRENT_LIST_DIR}/xferclock_bandwidth_bench.cpp
                 ${CMAKE_SOURCE_DIR}/xferclock/bandwidth.cpp ${CMAKE_SOURCE_DIR}/xferclock/xferclock.cpp)
  target_include_directories(xferclock_bandwidth_bench PRIVATE ${CMAKE_SOURCE_DIR}/xferclock)
  target_link_libraries(xferclock_bandwidth_bench PRIVATE quelvan_sim_gpu quelvan_report)
  add_executable(copy_peer_sim ${CMAKE_CURRENT_LIST_DIR}/copy_peer.cpp)
  target_link_libraries(copy_peer_sim PRIVATE quelvan_sim_gpu)
endif()

# What `cmake --install` lays out: libraries, headers, tools, the pkg-config
# module and the CMake package (target zorvo::zorvo, zorvo_trace_catalogue()).
include(CMakePackageConfigHelpers)

set(ZORVO_LIBRARIES zorvo ztrace ztalloc zerrlog ztime zchassis zbuildinfo zevloop zunwindsim)
# Installed libraries find each other beside themselves.
set_target_properties(${ZORVO_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The libraries alone are the component "libraries" (the start-up benchmark
# installs them so).
install(TARGETS ${ZORVO_LIBRARIES} EXPORT zorvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zorvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZORVO_PC_LIBS "-lzorvo -lztrace -lztalloc -lzerrlog -lztime -lzchassis -lzbuildinfo -lzevloop -lzunwindsim")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zorvo.pc.in ${PROJECT_BINARY_DIR}/zorvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZORVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorvo)
install(EXPORT zorvoTargets NAMESPACE zorvo:: DESTINATION ${ZORVO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zorvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zorvoConfig.cmake
  INSTALL_DESTINATION ${ZORVO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zorvoConfig.cmake ${PROJECT_BINARY_DIR}/zorvoConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/ZorvoTrace.cmake
  ${PROJECT_SOURCE_DIR}/cmake/ZorvoStamp.cmake
  DESTINATION ${ZORVO_CMAKE_DIR})

# The process catalogue, against which zorvo_stamp() checks tag names.
install(FILES ${PROJECT_SOURCE_DIR}/data/processes.tsv DESTINATION ${CMAKE_INSTALL_DATADIR}/zorvo)

# Sample simulated chassis, for ZORVO_CHASSIS_DIR.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/chassis/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zorvo/chassis)

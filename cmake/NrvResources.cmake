# The program finds its helper programs in resources/ beside its own real path. The build lays
# out the same tree beside the built program as the install does, so a program started from the
# build tree finds its helpers with no setting.
set(NRV_RESOURCES_BUILD_DIR "${CMAKE_BINARY_DIR}/app/resources")
set(NRV_INSTALL_PROGRAM_DIR "lib/norvessa")

# A helper program of ours: built into resources/bin/<subdir> and installed there.
function(nrv_resource_program target subdir)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                             "${NRV_RESOURCES_BUILD_DIR}/bin/${subdir}")
  install(TARGETS ${target} RUNTIME DESTINATION "${NRV_INSTALL_PROGRAM_DIR}/resources/bin/${subdir}")
endfunction()

# A ready-made program file: copied into resources/bin/<subdir>/<name> and installed there.
function(nrv_resource_file source subdir name)
  configure_file("${source}" "${NRV_RESOURCES_BUILD_DIR}/bin/${subdir}/${name}" COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  install(PROGRAMS "${source}" DESTINATION "${NRV_INSTALL_PROGRAM_DIR}/resources/bin/${subdir}"
          RENAME "${name}")
endfunction()

# The runtime tests start the real pelmora-server binary.
if(TARGET pelmora_runtime_tests)
  add_dependencies(pelmora_runtime_tests pelmora-server)
endif()

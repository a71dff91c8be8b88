# The admin tests also run the real pelmora-admin binary.
if(TARGET pelmora_admin_tests AND TARGET pelmora-admin)
  add_dependencies(pelmora_admin_tests pelmora-admin)
endif()

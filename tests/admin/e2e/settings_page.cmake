# The settings page in headless Chromium against the real pelmora-admin.
add_test(NAME admin_settings_page
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/admin/e2e)
set_tests_properties(admin_settings_page PROPERTIES
  TIMEOUT 600
  ENVIRONMENT "PELMORA_ADMIN=$<TARGET_FILE:pelmora-admin>;PYTHONDONTWRITEBYTECODE=1")

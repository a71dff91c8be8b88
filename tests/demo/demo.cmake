# The demo page in headless Chromium against the real gateway, prepared by
# demo/prepare.sh, beside the Python panel client and a controller.
add_test(NAME demo_browser
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/demo)
set_tests_properties(demo_browser PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PELMORA_SERVER=$<TARGET_FILE:pelmora-server>;PYTHONDONTWRITEBYTECODE=1")

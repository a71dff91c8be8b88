# `make demo`'s set-up (demo/run.sh: the gateway, pelmora-admin and the
# MQTT broker under demo/supervise.py) driven as a person would: the admin
# steps with curl and a Python client, every command of README.md and
# docs/ as written, and the demo page in headless Chromium beside the
# Python panel client and a controller.
add_test(NAME demo
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/demo)
set_tests_properties(demo PROPERTIES
  TIMEOUT 900
  ENVIRONMENT "PELMORA_SERVER=$<TARGET_FILE:pelmora-server>;PELMORA_ADMIN=$<TARGET_FILE:pelmora-admin>;PYTHONDONTWRITEBYTECODE=1")

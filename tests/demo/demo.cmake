# `make demo`'s set-up (demo/run.sh: the gateway, pelmora-admin and the
# MQTT broker under demo/supervise.py) driven as a person would: the admin
# steps with curl and a Python client, every command of README.md and
# docs/ as written, and the demo page in headless Chromium beside the
# Python panel client and a controller. The page's screenshots (desktop
# and phone) are kept in demo-shots/ of the build tree for a person to see.
add_test(NAME demo
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/demo
          --ignore=${CMAKE_SOURCE_DIR}/tests/demo/crypto)
set_tests_properties(demo PROPERTIES
  TIMEOUT 900
  ENVIRONMENT "PELMORA_SERVER=$<TARGET_FILE:pelmora-server>;PELMORA_ADMIN=$<TARGET_FILE:pelmora-admin>;PYTHONDONTWRITEBYTECODE=1;PELMORA_DEMO_SHOTS=${CMAKE_BINARY_DIR}/demo-shots")

# The page's vendored cryptography against its lock file (the tarballs kept
# in demo/crypto/packages, no registry); a property of the tree, checked
# once, not per architecture.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME panel_crypto_bundle
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/demo/crypto)
  set_tests_properties(panel_crypto_bundle PROPERTIES TIMEOUT 300 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()

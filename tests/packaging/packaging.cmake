# The install rules staged into a scratch DESTDIR: the layout a package
# ships, units that systemd accepts, and the first-install step. The suites
# that install the package itself are make test-package and test-container.
add_test(NAME packaging_layout
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/packaging/layout)
set_tests_properties(packaging_layout PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PELMORA_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")

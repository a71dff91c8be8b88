# The interface of this repository: deps, build, test, demo, bench, fuzz.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/pelmora-ccache
export CCACHE_MAXSIZE ?= 5G
# Clones in other folders share the cache (debug info then names the first).
export CCACHE_NOHASHDIR := 1
# The precompiled headers come in by -include; ccache caches around them.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

DEBS := libboost1.81-all-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev \
  libssl-dev libcrypt-dev uuid-dev libzip-dev zlib1g-dev zipcmp zipmerge ziptool zip unzip \
  libmosquitto-dev mosquitto mosquitto-clients libicu-dev \
  python3 python3-paho-mqtt python3-websockets python3-cryptography python3-pytest python3-pil \
  libgtest-dev libgmock-dev libbenchmark-dev pkg-config cmake make g++ ccache openssl curl \
  chromium chromium-driver python3-selenium esbuild
# Only `make fuzz` needs these.
FUZZ_DEBS := clang libclang-rt-14-dev

# Only `make test-network` needs these.
NET_DEBS := vde2 nftables rabbitmq-server iproute2

# Only the package and container targets need these.
PKG_DEBS := debhelper dpkg-dev fakeroot lintian
CONTAINER_DEBS := debootstrap

.PHONY: deps deps-node panel-crypto build test test-network demo bench fuzz tsan clean deps-armhf build-armhf test-armhf
.PHONY: package package-amd64 package-armhf test-package test-container

# Installs the Debian packages named in $(1) that are missing.
define install_debs
@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt="apt-get -o DPkg::Lock::Timeout=900"; \
	  $$apt install -y --no-install-recommends $$missing || { $$apt update && $$apt install -y --no-install-recommends $$missing; }; \
	fi
endef

deps:
	$(call install_debs,$(DEBS))

# npm, only for `make panel-crypto`: Debian's, unless an npm is on PATH
# already (another Node.js package would conflict with it).
deps-node:
	@command -v npm >/dev/null 2>&1 || { export DEBIAN_FRONTEND=noninteractive; \
	  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends nodejs npm || \
	  { apt-get -o DPkg::Lock::Timeout=900 update && apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends nodejs npm; }; }

# The panel page's cryptography (demo/www/vendor/): the noble libraries at
# the versions and integrity demo/crypto/package-lock.json pins, fetched
# from the registry into demo/crypto/packages/ and bundled into one module
# with their licences by Debian's esbuild. Tarballs and bundle are
# committed, so only this target needs the network; a test bundles the
# tarballs again and checks the result. For other versions: change
# demo/crypto/package.json, run `npm install --package-lock-only` there,
# then this target.
panel-crypto: deps deps-node
	demo/crypto/bundle.py --fetch
	demo/crypto/bundle.py

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(CURDIR)/build/bin
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_TESTS=ON
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# Test hosts in network namespaces, as root (tests/network, each scenario on
# hosts of its own, all at once): panels over Wi-Fi with delay and loss, a
# tablet and a controller that vanish, a partitioned broker, two gateways on
# a clustered broker. The gateway is the sanitizer build's of `make test`,
# brought up to date here (that binary only).
test-network: deps
	$(call install_debs,$(NET_DEBS))
	@[ -f build/sanitize/CMakeCache.txt ] || \
	  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_TESTS=ON
	cmake --build build/sanitize --target pelmora-server -j $(JOBS)
	tests/network/run.sh $(CURDIR)/build/sanitize/bin/pelmora-server

# The gateway and pelmora-admin in the foreground until Ctrl-C (demo/run.sh).
demo: build
	PELMORA_DEMO_SERVER=$(CURDIR)/build/bin/pelmora-server PELMORA_DEMO_ADMIN=$(CURDIR)/build/bin/pelmora-admin \
	  exec ./demo/run.sh build/demo

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@set -e; for b in build/bench/bin/*_bench; do echo "== $$b"; $$b; done

# ThreadSanitizer: every suite of `make test` (pelmora-admin's pools, the
# broker's threads and the gateway's blocking pool are where threads meet),
# then one fan-out run against a TSan gateway. Reports end the process.
TSAN_OPTIONS_RUN := halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DPELMORA_TSAN=ON -DPELMORA_TESTS=ON -DPELMORA_BENCH=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=$(TSAN_OPTIONS_RUN) ctest --output-on-failure -j $(JOBS) --timeout 600
	rm -f build/tsan/fanout.tsan.*
	TSAN_OPTIONS=$(TSAN_OPTIONS_RUN):log_path=$(CURDIR)/build/tsan/fanout.tsan build/tsan/bin/fanout_bench \
	  --server $(CURDIR)/build/tsan/bin/pelmora-server --panels 20 --rate 200 --lines 200 --rounds 1 \
	  --skip-mosquitto --memory none
	@if ls build/tsan/fanout.tsan.* >/dev/null 2>&1; then cat build/tsan/fanout.tsan.*; exit 1; fi

# Every fuzz target for FUZZ_SECONDS (and at most FUZZ_RUNS executions) on
# its corpus, FUZZ_JOBS at a time; new inputs go to build/fuzz/work/<target>,
# findings to build/fuzz/artifacts/<target>; FUZZ_TARGETS picks some,
# FUZZ_FLAGS adds libFuzzer flags (e.g. -fork=1 -ignore_crashes=1).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_RUNS ?= -1
fuzz: deps
	$(call install_debs,$(FUZZ_DEBS))
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF
	cmake --build build/fuzz --target fuzz_targets -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_RUNS=$(FUZZ_RUNS) tests/fuzz/run.sh build/fuzz

# 32-bit ARM (Debian armhf), cross-built with cmake/armhf-toolchain.cmake.
# The -dev packages come in their :armhf form beside the host's; the
# header-only ones serve both. mosquitto:armhf cannot be installed beside the
# host's mosquitto, so it is unpacked into the build tree for the tests; its
# libraries are ordinary :armhf packages.
ARMHF_DEV_DEBS := libboost1.81-dev libspdlog-dev libfmt-dev libssl-dev libcrypt-dev uuid-dev libzip-dev \
  zlib1g-dev libmosquitto-dev libicu-dev libgtest-dev libgmock-dev
ARMHF_MOSQUITTO_LIBS := libcjson1 libmosquitto1 libcap2 libdlt2 libssl3 libsystemd0 libwrap0
ARMHF_DEBS := crossbuild-essential-armhf qemu-user-static pkgconf:armhf \
  $(addsuffix :armhf,$(ARMHF_DEV_DEBS) $(ARMHF_MOSQUITTO_LIBS)) \
  nlohmann-json3-dev libcli11-dev cmake make ccache pkg-config
ARMHF_ROOT := $(CURDIR)/build/armhf-root
ARMHF_MOSQUITTO := $(ARMHF_ROOT)/usr/sbin/mosquitto

deps-armhf:
	@dpkg --print-foreign-architectures | grep -qx armhf || { \
	  echo "adding the armhf architecture"; dpkg --add-architecture armhf && \
	  apt-get -o DPkg::Lock::Timeout=900 update; }
	$(call install_debs,$(ARMHF_DEBS))
	@[ -x $(ARMHF_MOSQUITTO) ] || { set -e; rm -rf $(ARMHF_ROOT).tmp; mkdir -p $(ARMHF_ROOT).tmp/debs; \
	  cd $(ARMHF_ROOT).tmp/debs && apt-get download mosquitto:armhf; \
	  dpkg -x mosquitto_*_armhf.deb $(ARMHF_ROOT).tmp; rm -rf $(ARMHF_ROOT); mv $(ARMHF_ROOT).tmp $(ARMHF_ROOT); \
	  echo "mosquitto:armhf unpacked into $(ARMHF_ROOT)"; }

# The armhf tests run optimised as the device runs (-O2) with line tables
# for a crash under qemu; no sanitizers, which do not run under qemu-user.
ARMHF_BUILD := build/armhf
build-armhf: deps-armhf
	cmake -S . -B $(ARMHF_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=ON -DPELMORA_TEST_MOSQUITTO=$(ARMHF_MOSQUITTO)
	cmake --build $(ARMHF_BUILD) -j $(JOBS)

# Every test of `make test` against the armhf binaries, in a user namespace
# with qemu-arm in its own binfmt_misc (tests/armhf/userns.sh; Linux 6.7 or
# later, checked before anything is built). Python and Chromium stay the
# host's and drive the ARM services over sockets, as a person's would.
# A test that fails runs once more here, and only here: Debian 12's
# qemu-user now and then leaves the child of a fork in a program with
# threads waiting for ever on a lock of qemu's own (docs/arm.md). A test
# that fails twice fails the stage.
test-armhf: deps deps-armhf
	@tests/armhf/userns.sh --check
	$(MAKE) build-armhf
	cd $(ARMHF_BUILD) && $(CURDIR)/tests/armhf/userns.sh ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  --repeat until-pass:2

# Debian packages in build/package/ (each built from a copy of the tree under
# build/package/ARCH, lintian run on it).
package: package-amd64 package-armhf

package-amd64: deps
	$(call install_debs,$(PKG_DEBS))
	packaging/build-deb.sh amd64 $(JOBS)

package-armhf: deps-armhf
	$(call install_debs,$(PKG_DEBS))
	packaging/build-deb.sh armhf $(JOBS)

# Installs the amd64 package on this machine, checks it and purges it again,
# pass or fail (the suite purges; this purges too should the suite itself be
# killed), unless it was installed here before.
test-package: package-amd64
	@before=$$(dpkg-query -W -f='$${Status}' pelmora 2>/dev/null || true); \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packaging/host; rc=$$?; \
	  case "$$before" in *installed*|*config-files*) ;; *) \
	    if dpkg-query -W -f='$${Status}' pelmora 2>/dev/null | grep -q 'installed\|config-files'; then \
	      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y pelmora; fi ;; esac; \
	  exit $$rc

# The amd64 package under a real systemd: a Debian 12 root made once by
# debootstrap (kept in build/container/root), booted by systemd-nspawn with
# the package installed in a throw-away overlay. systemd-container is pinned
# to the installed systemd's version, or apt would upgrade the host's systemd.
test-container: package-amd64
	$(call install_debs,$(CONTAINER_DEBS))
	@dpkg-query -W -f='$${Status}' systemd-container 2>/dev/null | grep -q '^install ok installed' || \
	  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends \
	    systemd-container=$$(dpkg-query -W -f='$${Version}' systemd)
	tests/packaging/container/run.sh build/container build/package/pelmora_*_amd64.deb

clean:
	rm -rf build

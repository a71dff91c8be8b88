# The interface of this repository: deps, build, test, demo, bench.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/pelmora-ccache
export CCACHE_MAXSIZE ?= 5G
# Clones in other folders share the cache (debug info then names the first).
export CCACHE_NOHASHDIR := 1

DEBS := libboost1.81-all-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev \
  libssl-dev libcrypt-dev uuid-dev libzip-dev zlib1g-dev zipcmp zipmerge ziptool zip unzip \
  libmosquitto-dev mosquitto mosquitto-clients libicu-dev \
  python3 python3-paho-mqtt python3-websockets python3-cryptography python3-pytest \
  libgtest-dev libgmock-dev libbenchmark-dev pkg-config cmake make g++ ccache openssl curl \
  chromium chromium-driver python3-selenium

.PHONY: deps build test demo bench clean

deps:
	@missing=$$(for p in $(DEBS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y --no-install-recommends $$missing || { apt-get update && apt-get install -y --no-install-recommends $$missing; }; \
	fi

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(CURDIR)/build/bin
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_TESTS=ON
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	./demo/prepare.sh build/demo
	cd build/demo && PELMORA_CONFIG_FILE=$(CURDIR)/build/demo/config/pelmora.conf.json exec ../bin/pelmora-server

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@set -e; for b in build/bench/bin/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build

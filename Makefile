# Operator entry points. `make demo` runs a local tunnel; `make test` runs the whole suite.
#
#   make test   dependencies, the build in build/ and every CTest label (unit, mux,
#               integration), the integration tests again against the release program, then
#               every test under AddressSanitizer and
#               UndefinedBehaviorSanitizer with leak checks (build-asan/), the multiplexer,
#               router, proxy and tunnel client tests under ThreadSanitizer (build-tsan/), then
#               every fuzz target for FUZZ_SECONDS each (build-fuzz/).
#   make soak   the long run of scripts/soak.py against build/zephlin (SOAK_MINUTES).
#   make build  dependencies and the optimised build in build/ only (the program and its tests).
#   make bench  the benchmark programs under bench/ as well.
#   make release  the release program alone, $(RELEASE_BUILD)/zephlin: built with a profile of a
#               training run and link-time optimisation (scripts/build-release).
#   make demo   the zephlin program alone, then a local tunnel on 127.0.0.1 (scripts/demo).
#   make install  the release program, installed under PREFIX (/usr/local; DESTDIR for
#               staging): program, shell completions, a systemd unit per mode (scripts/install).
#   make deb    the release program, packed as $(BUILD)/zephlin_<version>_<arch>.deb with
#               dpkg-deb (scripts/make-deb; DEB_DIR= another folder).
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 15
# A test that fails fails the run, and so does a stage that finds no test; no test is run
# again.
CLANG_CXX ?= clang++-14
PREFIX ?= /usr/local
DESTDIR ?=
# `make install BINARY=path` (and `make deb`) take that program as it is instead of building one.
BINARY ?=
DEB_DIR ?= $(BUILD)

# Sanitizer builds: clang 14, asserts kept, not optimised (compiling Beast and Asio at -O0 takes
# well under half the time of -O1; the tests run fast enough either way).
SANITIZER_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O0" \
	-DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DZEPHLIN_BUILD_BENCH=OFF
# ccache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export ASAN_OPTIONS ?= detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build bench test unit-tests release release-tests asan tsan fuzz soak demo install deb program clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target benchmarks -j $(JOBS)

test: unit-tests release-tests asan tsan fuzz

unit-tests: bench
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

release: deps
	@JOBS=$(JOBS) scripts/build-release $(RELEASE_BUILD)

# The program that is installed and packaged is built otherwise than the one the suite ran:
# the integration tests run once more against it.
release-tests: release unit-tests
	@echo "release: the integration tests against $(RELEASE_BUILD)/zephlin"
	@ZEPHLIN_TEST_BINARY=$(abspath $(RELEASE_BUILD))/zephlin ctest --test-dir $(BUILD) -L integration \
	  --output-on-failure --no-tests=error -j $(JOBS)

asan: deps
	@cmake -S . -B build-asan $(SANITIZER_CMAKE) -DZEPHLIN_SANITIZE=address,undefined >/dev/null
	@echo "asan: every test (unit, mux, integration) under AddressSanitizer + UndefinedBehaviorSanitizer, leaks checked"
	@cmake --build build-asan -j $(JOBS)
	@ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS)

# ThreadSanitizer's shadow memory needs at most 28 bits of mmap randomisation; with more,
# the run goes under setarch -R (no address randomisation), else the stage cannot run.
tsan: deps
	@cmake -S . -B build-tsan $(SANITIZER_CMAKE) -DZEPHLIN_SANITIZE=thread >/dev/null
	@cmake --build build-tsan --target tsan_tests -j $(JOBS)
	@bits=$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0); prefix=""; \
	if [ "$$bits" -gt 28 ]; then \
	  if setarch "$$(uname -m)" -R true 2>/dev/null; then prefix="setarch $$(uname -m) -R"; \
	  elif sysctl -qw vm.mmap_rnd_bits=28 2>/dev/null; then prefix=""; \
	  else echo "tsan: vm.mmap_rnd_bits is $$bits and neither setarch -R nor sysctl works; stage cannot run" >&2; exit 1; fi; \
	fi; \
	echo "tsan: multiplexer, router, proxy and tunnel client tests under ThreadSanitizer$${prefix:+ ($$prefix)}" && \
	$$prefix ctest --test-dir build-tsan -L '^(mux|routing|proxy|tunnel_client)$$' --output-on-failure --no-tests=error -j $(JOBS)

# Every fuzz target (fuzz/CMakeLists.txt) runs for FUZZ_SECONDS, three at a time. Seeds are read
# from fuzz/corpus/<target>; what a run finds new goes to build-fuzz/corpus/<target> and grows
# from run to run. A crash, leak or timeout fails the stage and leaves its input in
# build-fuzz/<target>/ (crash-..., leak-..., timeout-...); the fault's fix comes with that input
# added to fuzz/corpus/<target> and a regression test.
FUZZ_JOBS ?= 3
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DZEPHLIN_FUZZ=ON \
	  -DZEPHLIN_SANITIZE=address,undefined -DZEPHLIN_BUILD_TESTS=OFF -DZEPHLIN_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	@echo "fuzz: every target for $(FUZZ_SECONDS) s, $(FUZZ_JOBS) at a time"
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz build-fuzz $(FUZZ_JOBS) < build-fuzz/fuzz_targets.txt

# The soak (scripts/soak.py): SOAK_CONNECTIONS virtual connections of 0..4 MiB each way, 64 at
# a time, SHA-256 compared, then SOAK_MINUTES of mixed traffic with the RSS and open descriptors
# of server and client sampled against stated bounds. Not part of `make test`.
SOAK_MINUTES ?= 30
SOAK_CONNECTIONS ?= 10000
soak: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) --target zephlin -j $(JOBS)
	@/usr/bin/python3 scripts/soak.py --binary $(BUILD)/zephlin --minutes $(SOAK_MINUTES) \
	  --connections $(SOAK_CONNECTIONS)

# The program alone, without the tests.
program: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) --target zephlin -j $(JOBS) -- --quiet

install: $(if $(BINARY),,release)
	@PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) scripts/install $(or $(BINARY),$(RELEASE_BUILD)/zephlin)

deb: $(if $(BINARY),,release)
	@scripts/make-deb $(or $(BINARY),$(RELEASE_BUILD)/zephlin) $(DEB_DIR)

# scripts/demo builds the zephlin program alone (not the tests), then runs the demo.
demo:
	@BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) build-asan build-tsan build-fuzz

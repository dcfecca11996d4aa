# Entry points for people and CI. Every target installs what it needs first.
SHELL := /bin/bash
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# Warnings are fatal in CI (CI=true) and advisory elsewhere.
WERROR := $(if $(filter true 1 yes,$(CI)),ON,OFF)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQEL_WARNINGS_AS_ERRORS=$(WERROR)
CTEST_FLAGS := --output-on-failure --timeout 300 -j2

.PHONY: all deps configure build run test test-windows package package-check bench-build bench bench-runs test-sanitize fuzz-build fuzz-smoke fuzz clean format format-check

all: build

deps:
	@scripts/ensure-packages build

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

# Builds pumpdeadline and what it links, nothing else. It comes with the
# tests, so a build directory configured without them cannot run it.
run: configure
	@if grep -q '^QEL_BUILD_TESTS:BOOL=OFF' $(BUILD_DIR)/CMakeCache.txt; then \
		echo "make run: $(BUILD_DIR) has QEL_BUILD_TESTS=OFF; pumpdeadline comes with the tests:" \
			"cmake -S . -B $(BUILD_DIR) -DQEL_BUILD_TESTS=ON" >&2; \
		exit 2; \
	fi
	@cmake --build $(BUILD_DIR) --target pumpdeadline
	@$(BUILD_DIR)/pumpdeadline/pumpdeadline

test: build
	@ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# Windows executables cross-built with mingw-w64 and run under Wine, in a
# prefix of their own inside the build directory.
WINDOWS_BUILD_DIR ?= build-windows
WINE64 := /usr/lib/wine/wine64
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_BUILD_DIR))/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
test-windows:
	@scripts/ensure-packages windows
	@cmake -S . -B $(WINDOWS_BUILD_DIR) $(CMAKE_FLAGS) \
		-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake >/dev/null
	@cmake --build $(WINDOWS_BUILD_DIR)
	@# Create the prefix once, before tests start Wine side by side.
	@env $(WINE_ENV) $(WINE64) wineboot --init >/dev/null
	@ctest --test-dir $(WINDOWS_BUILD_DIR) $(CTEST_FLAGS)
	@if [[ -f $(WINDOWS_BUILD_DIR)/pumpdeadline/pumpdeadline.exe ]]; then \
		env $(WINE_ENV) scripts/wine-run $(WINE64) $(WINDOWS_BUILD_DIR)/pumpdeadline/pumpdeadline.exe; \
	fi

# The Debian package: a Release tree of its own for /usr, with the shared and
# static libraries, the headers, the CMake and pkg-config files, qel-ipc and
# its man page; the .deb lands in $(PACKAGE_BUILD_DIR)/package/.
# package-check installs it with dpkg, builds tests/consumer against it with
# no prefix given, runs qel-ipc and its man page, and removes it again.
PACKAGE_BUILD_DIR ?= build-package
package:
	@scripts/ensure-packages build package
	@cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_INSTALL_PREFIX=/usr -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_EXAMPLES=OFF \
		-DQEL_BUILD_SHARED=ON -DQEL_BUILD_MAN=ON -DQEL_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	@cmake --build $(PACKAGE_BUILD_DIR)
	@cd $(PACKAGE_BUILD_DIR) && cpack -G DEB >/dev/null
	@ls $(PACKAGE_BUILD_DIR)/package/*.deb

package-check: package
	@scripts/package-check $(PACKAGE_BUILD_DIR)/package

# Release build without sanitizers; one run prints every figure and writes
# results.json, ratios.svg and results.md next to the program, never over a
# tracked file: docs/bench-ratios.svg is copied in by hand with the figures
# it goes with.
BENCH_BUILD_DIR ?= build-bench
bench-build:
	@scripts/ensure-packages build bench
	@cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQEL_SANITIZE= \
		-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON -DQEL_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) --target qel_bench

bench: bench-build
	@$(BENCH_BUILD_DIR)/bench/qel_bench $(BENCH_BUILD_DIR)/bench

# The spread: RUNS runs of each set of CPUs in BENCH_CPUS, taking turns, and
# every figure's median and range for each set side by side, then each
# set's values run by run (scripts/bench-runs). A set is `all` (a free run)
# or a list for taskset -c: the default is a free run and the same on two
# CPUs; BENCH_CPUS=0 keeps every thread on one CPU. BENCH_PREFIX goes in
# front of each run as well.
RUNS ?= 5
BENCH_CPUS ?= all 0,1
BENCH_PREFIX ?=
bench-runs: bench-build
	@BENCH_BUILD_DIR=$(BENCH_BUILD_DIR) scripts/bench-runs $(RUNS) --cpus "$(BENCH_CPUS)" \
		$(if $(BENCH_PREFIX),-- $(BENCH_PREFIX))

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (LeakSanitizer included), then under ThreadSanitizer. Any report fails.
# install_test and subproject_test are left out: they link the instrumented
# library into a consumer built without sanitizers, which cannot link; the
# layering check reads sources only. `make test` runs all three.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
SANITIZE_CTEST_FLAGS := $(CTEST_FLAGS) --exclude-regex '^(install_test|subproject_test|layering_check)$$'
test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) $(CMAKE_FLAGS) $(SANITIZE_FLAGS) \
		-DQEL_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD_DIR)
	@env ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD_DIR) $(SANITIZE_CTEST_FLAGS)
	@cmake -S . -B $(TSAN_BUILD_DIR) $(CMAKE_FLAGS) $(SANITIZE_FLAGS) \
		-DQEL_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD_DIR)
	@env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir $(TSAN_BUILD_DIR) $(SANITIZE_CTEST_FLAGS)

# libFuzzer targets (fuzz/), built with clang under ASan and UBSan. New inputs
# go to the build directory; the committed seeds in fuzz/corpus are only read.
FUZZ_BUILD_DIR ?= build-fuzz
# One target per fuzz/fuzz_*.cpp, as fuzz/CMakeLists.txt builds them.
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_SMOKE_SECONDS ?= 30
# Inputs are a few KiB: a single allocation of this many MiB is a finding
# (memory that grows with the number of inputs), not a slow death.
FUZZ_MALLOC_LIMIT_MB ?= 64
SECONDS ?= 600
fuzz-build:
	@scripts/ensure-packages build fuzz
	@cmake -S fuzz -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR)

# Runs one target: $(call run_fuzzer,name,seconds)
run_fuzzer = mkdir -p $(FUZZ_BUILD_DIR)/corpus/$(1) $(FUZZ_BUILD_DIR)/findings && \
	$(FUZZ_BUILD_DIR)/$(1) -max_total_time=$(2) -print_final_stats=1 \
		-malloc_limit_mb=$(FUZZ_MALLOC_LIMIT_MB) \
		-artifact_prefix=$(FUZZ_BUILD_DIR)/findings/$(1)- \
		$(FUZZ_BUILD_DIR)/corpus/$(1) fuzz/corpus/$(1)

fuzz-smoke: fuzz-build
	@set -e; for target in $(FUZZ_TARGETS); do \
		echo "fuzz-smoke: $$target for $(FUZZ_SMOKE_SECONDS) s"; \
		$(call run_fuzzer,$$target,$(FUZZ_SMOKE_SECONDS)) 2>$(FUZZ_BUILD_DIR)/$$target.log \
			|| { tail -n 60 $(FUZZ_BUILD_DIR)/$$target.log; exit 1; }; \
		grep -h '^stat::number_of_executed_units' $(FUZZ_BUILD_DIR)/$$target.log; \
	done

fuzz: fuzz-build
	@if [[ -z "$(TARGET)" ]]; then echo "usage: make fuzz TARGET=<$(FUZZ_TARGETS)> [SECONDS=n]"; exit 2; fi
	@$(call run_fuzzer,$(TARGET),$(SECONDS))

clean:
	rm -rf $(BUILD_DIR) build-*

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

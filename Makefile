# Entry points for people and CI. Every target installs what it needs first.
SHELL := /bin/bash
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# Warnings are fatal in CI (CI=true) and advisory elsewhere.
WERROR := $(if $(filter true 1 yes,$(CI)),ON,OFF)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQEL_WARNINGS_AS_ERRORS=$(WERROR)
CTEST_FLAGS := --output-on-failure --timeout 300 -j2

.PHONY: all deps configure build run test bench clean format format-check

all: build

deps:
	@scripts/ensure-packages build

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	@if [[ -x $(BUILD_DIR)/pumpdeadline/pumpdeadline ]]; then \
		$(BUILD_DIR)/pumpdeadline/pumpdeadline; \
	else \
		echo "pumpdeadline is not built yet; running the unit tests instead"; \
		ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS); \
	fi

test: build
	@ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# Release build without sanitizers; one run prints every figure and writes
# results.json and ratios.svg next to the program.
BENCH_BUILD_DIR ?= build-bench
bench:
	@scripts/ensure-packages build bench
	@cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQEL_SANITIZE= \
		-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON -DQEL_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) --target qel_bench
	@$(BENCH_BUILD_DIR)/bench/qel_bench $(BENCH_BUILD_DIR)/bench

clean:
	rm -rf $(BUILD_DIR) build-*

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

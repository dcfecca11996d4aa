# Entry points for people and CI. Every target installs what it needs first.
SHELL := /bin/bash
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# Warnings are fatal in CI (CI=true) and advisory elsewhere.
WERROR := $(if $(filter true 1 yes,$(CI)),ON,OFF)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQEL_WARNINGS_AS_ERRORS=$(WERROR)
CTEST_FLAGS := --output-on-failure --timeout 300 -j2

.PHONY: all deps configure build run test clean format format-check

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

clean:
	rm -rf $(BUILD_DIR) build-*

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

# Lorimet: `make run` sets up, builds what `lorimet` needs, installs it and runs the main job;
# `make test` does the same, then builds and runs every test; `make bench` the benchmarks.
SHELL := /bin/bash
ROOT := $(CURDIR)
BUILD ?= $(ROOT)/build
JOBS ?= $(shell nproc)

# ccache shares compiles between clones in different folders under the same parent.
export CCACHE_BASEDIR := $(abspath $(ROOT)/..)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE := 5G

.PHONY: all setup build install run test test-fast bench clean

all: build

setup:
	@bash scripts/setup.sh

# Everything: the module, the tests, their helper programs and the benchmarks.
build: setup
	@bash scripts/build.sh "$(BUILD)" -DCMAKE_BUILD_TYPE=Release

# The test run's build fails on any compiler warning, so a new one is mended where it appears;
# `make run` still builds with another compiler's warnings.
test test-fast: RELEASE_OPTIONS += -DLORIMET_WERROR=ON

# Only what `lorimet` needs (the libraries and the Python module), then installs it.
install: setup
	@bash scripts/build.sh "$(BUILD)" -DCMAKE_BUILD_TYPE=Release $(RELEASE_OPTIONS) -- _lorimet
	@bash scripts/install.sh "$(BUILD)"

run: install
	@bash scripts/run.sh

# test.sh builds the tests themselves (and the sanitizer and fuzz builds) as its first steps.
test: install
	@bash scripts/test.sh "$(BUILD)"

# Only the normal build's tests, without the sanitizer and fuzz builds.
test-fast: install
	@LORIMET_TEST_FAST=1 bash scripts/test.sh "$(BUILD)"

bench: install
	@bash scripts/build.sh "$(BUILD)" -DCMAKE_BUILD_TYPE=Release -- lorimet_benches
	@bash scripts/bench.sh "$(BUILD)"

clean:
	rm -rf "$(BUILD)" "$(ROOT)"/build-*

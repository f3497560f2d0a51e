# Lorimet: `make run` sets up, builds, installs and runs the main job; `make test` sets up,
# builds and runs every test.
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

build: setup
	@bash scripts/build.sh "$(BUILD)" -DCMAKE_BUILD_TYPE=Release

install: build
	@bash scripts/install.sh "$(BUILD)"

run: install
	@bash scripts/run.sh

test: install
	@bash scripts/test.sh "$(BUILD)"

# Only the normal build's tests, without the sanitizer and fuzz builds.
test-fast: install
	@LORIMET_TEST_FAST=1 bash scripts/test.sh "$(BUILD)"

bench: build
	@bash scripts/bench.sh "$(BUILD)"

clean:
	rm -rf "$(BUILD)" "$(ROOT)"/build-*

# The README's commands. SANITIZE=address (address + undefined) or SANITIZE=thread build into their own folders.
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
BUILD_DIR := build/$(if $(SANITIZE),$(SANITIZE),default)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKINETRA_SANITIZE=$(SANITIZE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done; true

run: build
	@bash scripts/run-kinetra.sh $(BUILD_DIR)

clean:
	rm -rf build

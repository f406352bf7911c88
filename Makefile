# Two set-up commands: `make run` (the blackboard server on the defaults) and
# `make test` (every test). Both install what is missing first: `run` only what building
# and running need, `test` the test tool-chain too. `make install` puts the executable
# (and the Python client, when python/ holds it) under PREFIX.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
PYTHON ?= python3

.PHONY: all deps deps-run configure build vesk format test run install bench clean

all: build

deps:
	@scripts/deps.sh test

deps-run:
	@scripts/deps.sh run

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null

# Quiet: ninja prints only what the compiler says (warnings, errors).
build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --quiet

# Only the executable: no test binary, no test tool.
vesk: deps-run
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vesk -- --quiet
	@echo "built $(BUILD)/vesk"

# Fails, before anything is built, on a C++ file that clang-format would change.
format: deps
	@scripts/check-format.sh

test: format
	@$(MAKE) --no-print-directory build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: vesk
	$(BUILD)/vesk start server

install: vesk
	@PYTHON=$(PYTHON) scripts/install.sh $(BUILD) $(PREFIX)

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

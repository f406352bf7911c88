# Two set-up commands: `make run` (the blackboard server on the defaults) and
# `make test` (every test). Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build format test run bench clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

# Quiet: ninja prints only what the compiler says (warnings, errors).
build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --quiet

# Fails, before anything is built, on a C++ file that clang-format would change.
format: deps
	@scripts/check-format.sh

test: format
	@$(MAKE) --no-print-directory build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/vesk start server

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The whole set-up is `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on child processes, servers and windows rather than the CPU: two at a time per
# core, and one more, keep the cores busy. Three per core took no less time on 8 cores, at half again
# the load, and bounds ran out on a machine that had nothing else to do; on two cores, four at a
# time were bound by the tests' own waits (their walls summed to four times the run): a fifth, with
# the heavy tests' half core more (cmake/Areas.cmake), took a two-core run from 671 to 635 s.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 + 1 )))
WERROR := $(if $(CI),ON,OFF)

.PHONY: run test bench fuzz build deps configure clean package docs

run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then echo "make run: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset); tarnlex needs one" >&2; exit 1; fi
	./$(BUILD_DIR)/bin/tarnlex

# Heavy tests (window tests, headless Chromium) take their measured tenths of a core of the `cpu`
# resource, ten per core and five more, and those that mostly wait one of the `waiting` lanes, one
# per core (build/test-resources.json; see tarnlex_heavy_test in cmake/Areas.cmake).
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --resource-spec-file test-resources.json

# The .deb (and, with rpmbuild, the .rpm) of Tarnlex in $(BUILD_DIR)/package (install with:
# sudo apt install ./build/package/tarnlex_*.deb, or sudo dnf install ./build/package/tarnlex-*.rpm).
package: build
	cd $(BUILD_DIR) && cpack

# The generated documents the structure tests compare: the area map and the command index.
docs: build
	python3 scripts/check-layers.py . --write
	TARNLEX_WRITE_DOCS=1 ./$(BUILD_DIR)/tests/commands/test_commands_contract --gtest_filter=Contract.CommandIndexIsCurrent

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnlex_benchmarks
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# The fuzz targets, in their own build folder, each run FUZZ_SECONDS (see scripts/fuzz.sh).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz: deps
	scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja -DTARNLEX_WERROR=$(WERROR)

deps:
	@scripts/install-deps.sh

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)

# The two commands of the project: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo clean fuzz-smoke

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz targets run briefly first, so that ctest's summary ends the output.
test: build fuzz-smoke
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

FUZZ_SECONDS ?= 5
fuzz-smoke: setup
	@mkdir -p $(BUILD_DIR)-fuzz
	@bash fuzz/run.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) > $(BUILD_DIR)-fuzz/run.log 2>&1 \
	  || { tail -n 80 $(BUILD_DIR)-fuzz/run.log; echo "fuzz: a target failed" >&2; exit 1; }
	@grep -E '^(fuzz:|stat::number_of_executed_units)' $(BUILD_DIR)-fuzz/run.log || true

demo: build
	@bash testenv/demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

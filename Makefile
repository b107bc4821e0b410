# The two commands of the project: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# WERROR=ON makes the project's own warnings errors, as CI builds (.ci/run).
WERROR ?= OFF

.PHONY: all setup configure build test demo clean fuzz-smoke sanitize thread-safety

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCTRIMG_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz targets run briefly first, so that ctest's summary ends the output.
test: build fuzz-smoke
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

FUZZ_SECONDS ?= 5
fuzz-smoke: setup
	@mkdir -p $(BUILD_DIR)-fuzz
	@CTRIMG_WERROR=$(WERROR) bash fuzz/run.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) > $(BUILD_DIR)-fuzz/run.log 2>&1 \
	  || { tail -n 80 $(BUILD_DIR)-fuzz/run.log; echo "fuzz: a target failed" >&2; exit 1; }
	@grep -E '^(fuzz:|stat::number_of_executed_units)' $(BUILD_DIR)-fuzz/run.log || true

# Whether the demonstration can run here (root, namespaces) is checked before
# the build, not after it. Under sudo, the build tree stays the user's.
demo:
	@bash testenv/demo.sh --preflight
	@$(MAKE) --no-print-directory build
	@$(call give_back,$(BUILD_DIR))
	@bash testenv/demo.sh $(BUILD_DIR)

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, then
# under ThreadSanitizer, each in a build tree of its own. Debian's gRPC,
# abseil and protobuf are not instrumented: TSan ignores what they do
# (ignore_noninstrumented_modules) and the suppressions cover the hand-offs
# between their threads. The benchmarks are not tests and are left out.
# -O1 with line tables only halves the instrumented compile and shrinks the
# trees, and the reports still name file and line; SANITIZE_FLAGS="-O2 -g"
# gives a tree for a debugger.
SANITIZE_FLAGS ?= -O1 -g1
SANITIZE_CMAKE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_FLAGS) -DNDEBUG" \
  -DCTRIMG_WERROR=$(WERROR) -DCTRIMG_BENCH=OFF
sanitize: export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
sanitize: export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/tsan.supp:ignore_noninstrumented_modules=1:halt_on_error=1
sanitize: setup thread-safety
	@$(SANITIZE_CMAKE) -B build-asan -DCTRIMG_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(SANITIZE_CMAKE) -B build-tsan -DCTRIMG_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(call give_back,build-asan build-tsan)

# The product's libraries and programs built once with clang's
# -Wthread-safety, which checks the lock annotations (GUARDED_BY, REQUIRES;
# base/thread_annotations.h). The analysis runs in the front end, so the
# tree is built without optimisation or debug information, and without the
# tests, the test environment and the benchmarks.
thread-safety: setup
	@cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS= \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCTRIMG_THREAD_SAFETY=ON -DCTRIMG_WERROR=$(WERROR) -DCTRIMG_BENCH=OFF >/dev/null
	@cmake --build build-tsa -j $(JOBS) --target ctrimg ctrimg-demo
	@$(call give_back,build-tsa)

clean:
	rm -rf $(BUILD_DIR)

# Under sudo, hands the named trees back to the user who ran sudo.
give_back = if [ "$$(id -u)" = 0 ] && [ -n "$${SUDO_UID:-}" ] && [ "$${SUDO_UID}" != 0 ]; then \
	  chown -R "$${SUDO_UID}:$${SUDO_GID:-$${SUDO_UID}}" $(1); fi

# The two commands a newcomer needs: `make run` and `make test`.
# Everything else here is what those two are made of.

BUILD_DIR   ?= build
BENCH_DIR   ?= build-bench
FUZZ_DIR    ?= build-fuzz
FUZZ_SECONDS ?= 120
BUILD_TYPE  ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
WERROR      ?= $(if $(CORVANE_WERROR),ON,OFF)

# Lets ccache reuse objects between build folders and clones.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test run bench clang sanitize tsan clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      -DCORVANE_WERROR=$(WERROR) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD_DIR)

run: build
	@scripts/run-server $(BUILD_DIR)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	      -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@scripts/run-benches $(BENCH_DIR)
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# The tree must also build with clang, which adds its thread-safety analysis.
clang: deps
	cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-clang -j $(JOBS)

# The C++ suites under AddressSanitizer + UndefinedBehaviorSanitizer (leaks
# reported), and the threaded suites under ThreadSanitizer. CI runs both.
sanitize: deps
	@scripts/run-sanitizer address build-asan

tsan: deps
	@scripts/run-sanitizer thread build-tsan

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) build-clang build-asan build-tsan $(BUILD_DIR)-fuzz

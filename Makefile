# The two commands a newcomer needs: `make demo` and `make test`. Everything else is optional.
SHELL := /bin/bash
PY    := .venv/bin/python
BUILD := build
CMAKE_FLAGS := -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DLK_INPLACE=ON

.PHONY: all setup build test test-cpp test-py test-debian13 demo bench sanitize asan asan-py tsan \
  fuzz format format-check lint lint-changed clean inbound-long

all: build

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD)

test: build
	@$(MAKE) --no-print-directory test-cpp test-py

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc)

test-py:
	PYTHONPATH=python $(PY) -m pytest tests

# `pip install .` and the Python tests of the package's surface in a Debian 13 root file system
# made with debootstrap from Debian's packages (Python 3.13, g++ 14): scripts/debian13.sh. Needs
# root. The root file system, its compiler cache and the package last installed there are kept
# outside the clone, in /var/cache/larkspindle (LK_DEBIAN13_DIR).
test-debian13: setup
	@scripts/debian13.sh

demo: build
	@if [ -f examples/demo.py ]; then PYTHONPATH=python $(PY) examples/demo.py; \
	else PYTHONPATH=python $(PY) -c 'import larkspindle.runtime as rt; print("larkspindle", rt.get_runtime_version(), "available:", rt.is_available())'; fi

bench: setup
	@if [ -f bench/requirements.txt ]; then $(PY) -m pip install -q -r bench/requirements.txt; fi
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLK_BUILD_BENCH=ON \
	  -DLK_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(PY)) -DLK_INPLACE=ON
	cmake --build build-bench
	@set -e; for b in build-bench/bench/lk_bench_*; do if [ -x "$$b" ]; then echo "== $$b"; "$$b"; fi; done
	@set -e; for s in bench/*.py; do if [ -f "$$s" ]; then echo "== $$s"; PYTHONPATH=python $(PY) "$$s"; fi; done

# AddressSanitizer + UBSan over every C++ test and over the Python tests (the extension module
# built the same way), then ThreadSanitizer over the C++ tests.
sanitize: asan asan-py tsan

ASAN_BUILD_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLK_SANITIZE=address,undefined \
  -DLK_BUILD_PYTHON=ON -DLK_PY_TEST_HOOKS=ON -DPython_EXECUTABLE=$(abspath $(PY))

asan: setup
	cmake -S . -B build-asan $(ASAN_BUILD_FLAGS)
	cmake --build build-asan
	cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $$(nproc)

# The interpreter itself is not instrumented: the sanitizer runtime (and libstdc++, whose
# exception entry points it wraps) is preloaded so it is in place before the module loads.
# Python's own allocations are never freed at exit, so leak detection stays off. The package is
# staged in build-asan/py: the Python sources of python/larkspindle with the sanitizer build of
# the module (the in-place module of `make build` is left alone).
ASAN_PRELOAD = $(shell readlink -f $$(g++ -print-file-name=libasan.so)) \
  $(shell readlink -f $$(g++ -print-file-name=libstdc++.so))

asan-py: asan
	rm -rf build-asan/py && mkdir -p build-asan/py
	tar -C python -cf - --exclude='*.so' --exclude='*.so.*' --exclude=__pycache__ larkspindle \
	  | tar -C build-asan/py -xf -
	cp build-asan/cpp/larkspindle/python/runtime*.so build-asan/py/larkspindle/
	mkdir -p build-asan/py/larkspindle-stubs/runtime
	cp python/larkspindle-stubs/py.typed build-asan/py/larkspindle-stubs/
	$(ASAN_PY_ENV) $(PY) -m nanobind.stubgen -q -m larkspindle.runtime \
	  -p cpp/larkspindle/python/runtime_stub_patterns.txt -o build-asan/py/larkspindle-stubs/runtime/__init__.pyi
	$(ASAN_PY_ENV) $(PY) -m nanobind.stubgen -q -m larkspindle.runtime.telephony \
	  -p cpp/larkspindle/python/runtime_stub_patterns.txt -o build-asan/py/larkspindle-stubs/runtime/telephony.pyi
	$(ASAN_PY_ENV) $(PY) -m pytest tests -p no:cacheprovider -q

ASAN_PY_ENV = LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH=build-asan/py \
  LARKSPINDLE_TEST_PLUGIN_FULL=$(abspath build-asan/cpp/larkspindle/abi/lk_test_plugin_full.so)

tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLK_BUILD_PYTHON=OFF \
	  -DLK_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan
	cmake --build build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $$(nproc)

# The way in's generated calls over many seeds (LK_INBOUND_SEEDS, default 20000; make test: 500).
inbound-long: build
	LK_INBOUND_SEEDS=$${LK_INBOUND_SEEDS:-20000} \
	  $(BUILD)/cpp/larkspindle/telephony/lk_telephony_inbound_property_test \
	  --gtest_filter=InboundProperty.GeneratedCallsKeepTheInvariants

# Fuzz targets (fuzz/*_fuzz.cc) under ASan/UBSan, each for FUZZ_SECONDS (default 60); libFuzzer
# with clang when one that builds the core is installed, else g++ with a built-in driver.
fuzz: setup
	@fuzz/run.sh

# Style is the tools': clang-format (.clang-format) over every C++ file of the tree, and the
# clang-tidy checks of .clang-tidy. `make format-check` fails listing the files that differ from
# clang-format's output; `make lint` takes FILES=... (sources or headers) to check only those,
# LINT_JOBS=N for its parallelism.
CXX_FILES = $(shell git ls-files --cached --others --exclude-standard -- \
  'cpp/*.h' 'cpp/*.cc' 'bench/*.h' 'bench/*.cc' 'fuzz/*.h' 'fuzz/*.cc')

format:
	@clang-format -i $(CXX_FILES)

format-check: setup
	@scripts/format-check.sh $(CXX_FILES)

lint: setup $(BUILD)/build.ninja
	@$(PY) scripts/lint.py $(FILES)

# clang-tidy over every C++ file changed since the last landed main: since the merge base of HEAD
# and LINT_BASE (default origin/main, else main), or, when HEAD is on that branch already (its
# tip), since HEAD's first parent (a merge counts everything it brought in). Fails when that base
# is not in the clone. CI runs it so that no change lands unchecked.
lint-changed: setup $(BUILD)/build.ninja
	@LINT_BASE='$(LINT_BASE)' $(PY) scripts/lint.py --changed

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench

# The two commands of the README:
#   make run    build and install the package, then run `ostrel demo`
#   make test   install what is missing, then run every test
VENV      ?= build/venv
PKG_VENV  ?= build/pkg-venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
CTEST     := $(VENV)/bin/ctest
NINJA     := $(VENV)/bin/ninja
JOBS      ?= $(shell nproc)

.PHONY: all setup test unit asan tsan fuzz-smoke fuzz package typecheck pytest run bench format clean

all: test

setup:
	@scripts/setup.sh

test: setup unit tsan fuzz-smoke package typecheck pytest

# C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan), then
# under ThreadSanitizer (build/tsan). The build types and flags are the presets of the same
# names in CMakePresets.json; the ninja given here is the one in $(VENV). Under ThreadSanitizer
# a race fails its test at once: the tsan test preset sets TSAN_OPTIONS, and
# `make tsan TSAN_OPTIONS=...` adds to them.
PRESET_NINJA := -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA))

unit asan: setup
	$(CMAKE) --preset asan $(PRESET_NINJA)
	$(CMAKE) --build --preset asan -j $(JOBS)
	$(CTEST) --preset asan -j $(JOBS)

tsan: setup
	$(CMAKE) --preset tsan $(PRESET_NINJA)
	$(CMAKE) --build --preset tsan -j $(JOBS)
	$(CTEST) --preset tsan -j $(JOBS)

# libFuzzer targets under ASan and UBSan, built with clang in build/fuzz (the fuzz preset): a
# short run of each in `make test`, a longer one (FUZZ_SECONDS per target) on demand.
FUZZ_SECONDS ?= 300

fuzz-smoke: setup
	@scripts/setup-fuzz.sh
	VENV=$(VENV) JOBS=$(JOBS) tests/fuzz/run.sh 15

fuzz: setup
	@scripts/setup-fuzz.sh
	VENV=$(VENV) JOBS=$(JOBS) tests/fuzz/run.sh $(FUZZ_SECONDS)

# The packaging check: `pip install .` into a fresh virtual environment, as users install it,
# must build a module that imports. The Python tests then run against that installation.
package: setup
	rm -rf $(PKG_VENV)
	$(VENV)/bin/python -m venv $(PKG_VENV)
	$(PKG_VENV)/bin/python -m pip install -q --disable-pip-version-check ".[test]"
	cd /tmp && $(abspath $(PKG_VENV))/bin/python -c "import _ostrel; print('imported', _ostrel.__file__)"

# The package, its stubs and the examples must satisfy mypy in strict mode.
# Both run against the installed package; on a fresh clone they install it first.
typecheck:
	@test -x $(PKG_VENV)/bin/python || $(MAKE) package
	$(PKG_VENV)/bin/python -m mypy --strict python/ostrel examples

pytest:
	@test -x $(PKG_VENV)/bin/python || $(MAKE) package
	$(PKG_VENV)/bin/python -m pytest -q tests/python examples

run: setup
	@test -x $(PKG_VENV)/bin/ostrel || $(MAKE) package
	$(PKG_VENV)/bin/ostrel demo

# Benchmarks against a direct connection and haproxy; not part of `test`. About ten minutes;
# `make bench BENCH_ARGS=--quick` for a short smoke run. The engine measured is the Release
# build that `pip install .` gives, installed into its own environment.
BENCH_VENV ?= build/pkg-bench
BENCH_ARGS ?=

bench: setup
	@scripts/setup-bench.sh
	$(MAKE) -C bench tool
	@test -x $(BENCH_VENV)/bin/python || $(PY) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check \
	    -C build-dir=build/wheel-bench .
	$(BENCH_VENV)/bin/python bench/run.py $(BENCH_ARGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build

# Builds the extension into a local virtual environment and runs it; make help lists the targets.
#   make demo | make test | make test-heavy | make bench | make stubtest | make lint | make wheel | make docs
# Overrides: PYTHON (a Python 3.12), VENV, NUMPY (the requirement to install).

PYTHON ?= $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12; do \
	  if "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then echo "$$p"; break; fi; done)
VENV ?= .venv
NUMPY ?= numpy>=2
BUILD_DIR ?= build/$(notdir $(VENV))
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
CMAKE_DEFINES ?=
ASAN_VENV ?= .venv-asan
WHEEL_VENV ?= .venv-wheel
VALGRIND_VENV ?= .venv-valgrind
TSAN_VENV ?= .venv-tsan
# Settings profile of tests/module/test_fuzz.py: ci (fixed examples) or deep.
TESSIK_FUZZ ?= ci
TESTS ?= .
# pytest-xdist workers of the test runs: one per CPU this process may use
# (nproc honours the affinity mask, where xdist's "auto" may count the
# host's cores).  Tests marked serial (timing-sensitive ones) run
# afterwards, one at a time.
TEST_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Runs the selected tests with $(1) as the interpreter: in parallel, then
# the serial ones; $(3), if given, narrows both ("and not heavy").  Exit
# status 5 (nothing selected) is not a failure.
run_tests = $(1) -m pytest -q -p no:cacheprovider -n $(TEST_JOBS) -m "not serial $(3)" $(2) && \
	  { $(1) -m pytest -q -p no:cacheprovider -p no:xdist -m "serial $(3)" $(2) || test $$? -eq 5; }

.PHONY: help lint lint-imports build test test-heavy test-asan test-baseline-clone test-valgrind test-tsan fuzz demo bench stubtest stubtest-engine wheel docs docs-check clean

# The first target, so that a bare make lists the others.
help:
	@echo "make build            the extension, installed into $(VENV) (non-editable: again after every edit)"
	@echo "make test             the suite (CI=true leaves out the tests marked heavy)"
	@echo "make test-heavy       the long Monte Carlo tests alone"
	@echo "make lint             ruff over LINT_PATHS ($(LINT_PATHS))"
	@echo "make lint-imports     the layers of the package (import-linter)"
	@echo "make stubtest         the native module's stub against the module as built"
	@echo "make stubtest-engine  the engine's stub against nanobind.stubgen's"
	@echo "make bench            the benchmarks, with ratios against peers"
	@echo "make docs docs-check  the documentation site, then its pages in a browser"
	@echo "make demo | wheel     the worked example | a wheel smoke-tested in a fresh environment"
	@echo "make test-asan | test-tsan | test-valgrind | test-baseline-clone | fuzz   the sanitizer and clone runs"
	@echo "make clean            the builds and the environments"

# Each step says in one line what it is doing; pip itself stays quiet.
$(VENV)/.ready:
	@test -n "$(PYTHON)" || { echo "no Python 3.12 found: set PYTHON=/path/to/python3.12" >&2; exit 1; }
	@echo "make: virtual environment $(VENV) with $$($(PYTHON) -c 'import sys; print(sys.version.split()[0])')"
	@$(PYTHON) -m venv $(VENV)
	@$(PY) -m pip install -q --upgrade pip
	@echo "make: build tools, $(NUMPY) and the test tools (pip)"
	@$(PY) -m pip install -q "scikit-build-core>=0.10" cmake ninja nanobind "$(NUMPY)" pytest hypothesis
	@touch $@

# Dask, distributed, h5py and Zarr (the [dask] extra), for the scale-out
# tests; NumPy pinned again so that the NumPy 1.26 runs stay on 1.26.
$(VENV)/.dask: $(VENV)/.ready
	@echo "make: Dask, distributed, h5py and Zarr, for the scale-out tests (pip)"
	@$(PY) -m pip install -q "$(NUMPY)" "dask[array]>=2024.12" "distributed>=2024.12" "h5py>=3.8" "zarr>=3"
	@touch $@

# SpecUtils (the [formats] extra), for the tests of the binary spectrum formats.
$(VENV)/.formats: $(VENV)/.ready
	@echo "make: SpecUtils, for the spectrum-format tests (pip)"
	@$(PY) -m pip install -q "sandiaspecutils>=0.0.11"
	@touch $@

test: $(VENV)/.formats

# xarray and h5netcdf (the [xarray] extra), for the NetCDF/HDF5 output of
# tessik-unfold -o result.nc and its tests; h5py comes with them.
$(VENV)/.xarray: $(VENV)/.ready
	@echo "make: xarray and h5netcdf, for the NetCDF output tests (pip)"
	@$(PY) -m pip install -q "$(NUMPY)" "xarray>=2023.1" "h5netcdf>=1.0"
	@touch $@

test: $(VENV)/.xarray

# pytest-xdist, for the parallel test runs.
$(VENV)/.xdist: $(VENV)/.ready
	@$(PY) -m pip install -q pytest-xdist
	@touch $@

build: $(VENV)/.ready
	@echo "make: C++ build of the extension into $(VENV) (about 15 s the first time)"
	@$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR) $(CMAKE_DEFINES) .

# CI (CI=true) leaves out the tests marked heavy (the long Monte Carlo runs,
# each with a light version that CI runs); make test-heavy runs them alone.
TEST_MARKS ?= $(if $(CI),and not heavy,)
test: build $(VENV)/.xdist $(VENV)/.dask $(VENV)/.plot
	cd tests && $(call run_tests,../$(PY),$(PYTEST_ARGS) .,$(TEST_MARKS))

test-heavy: build $(VENV)/.xdist $(VENV)/.dask $(VENV)/.plot $(VENV)/.scipy $(VENV)/.formats
	cd tests && $(call run_tests,../$(PY),$(PYTEST_ARGS) .,and heavy)

# The suite against a build with AddressSanitizer and UBSan.  The runtimes are
# preloaded into the interpreter, and PYTHONMALLOC=malloc lets ASan see every
# allocation; leaks of the interpreter itself are not ours to report.
# The ASan report of a fault goes to file descriptor 2, which pytest would
# swallow with the dying process: --capture=sys leaves it alone.  The docs'
# pages and the tests marked heavy (long Monte Carlo runs and size bounds in
# NumPy code) are left out: under the sanitizers they take most of the run's
# time and reach no native path that the rest does not.  So are the layers
# written in Python over the same native calls (the readers, the command
# lines, the scale-out) and the physics and statistics checks that run the
# engine many times over on ordinary arrays (the line fits, activities, tunes,
# calibrations and the hold-out's choices among them): tests/module and
# tests/engine reach every native path with the inputs that can break it
# (tests/engine/test_engine_holdout.py and tests/api/test_simulate.py the
# hold-out's and the reference simulation's), and the rest of tests/api the
# ways the package calls them.  They take 40 % of the run.
ASAN_IGNORE = --ignore=docs --ignore=io --ignore=cli --ignore=scale --ignore=api/test_statistics.py \
  --ignore=api/test_detector.py --ignore=api/test_detector_validation.py --ignore=api/test_rules.py \
  --ignore=api/test_demo.py --ignore=api/test_line_fit.py --ignore=api/test_nuclides.py \
  --ignore=api/test_tune.py --ignore=api/test_tune_nai.py --ignore=api/test_eu152.py \
  --ignore=api/test_calibration.py --ignore=api/test_threshold.py --ignore=api/test_holdout_passes.py \
  --ignore=api/test_package_structure.py
test-asan:
	$(MAKE) build $(ASAN_VENV)/.xdist $(ASAN_VENV)/.dask VENV=$(ASAN_VENV) CMAKE_DEFINES="-Ccmake.define.TESSIK_SANITIZE=ON -Cinstall.strip=false"
	@so=$$(find $(ASAN_VENV)/lib -name 'deconvolution*.so'); ldd $$so | grep -q libasan || \
	  { echo "$$so is not built with AddressSanitizer" >&2; exit 1; }
	cd tests && export LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc TESSIK_FUZZ=$(TESSIK_FUZZ) && \
	  $(call run_tests,../$(ASAN_VENV)/bin/python,--capture=sys $(if $(filter .,$(TESTS)),$(ASAN_IGNORE)) $(PYTEST_ARGS) $(TESTS),and not heavy)

# The engine's tests against a build of tessik._engine with ThreadSanitizer
# (the interpreter itself is not instrumented; its locks are intercepted).
test-tsan:
	$(MAKE) build VENV=$(TSAN_VENV) CMAKE_DEFINES="-Ccmake.define.TESSIK_THREAD_SANITIZE=ON -Cinstall.strip=false"
	@so=$$(find $(TSAN_VENV)/lib -name '_engine*.so'); ldd $$so | grep -q libtsan || \
	  { echo "$$so is not built with ThreadSanitizer" >&2; exit 1; }
	cd tests && LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ../$(TSAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) engine

# Many random examples of the property tests, under the sanitizers; failing
# examples are kept in .hypothesis/ and tried first the next time.  Each
# property's 25000 examples run in 16 parts side by side, so that the run
# ends in bounded time: 12 min 49 s on 16 cores (the machine shared, load
# about 30); one property alone runs for over 14 minutes.
fuzz:
	$(MAKE) test-asan TESSIK_FUZZ=deep TESTS=module/test_fuzz.py PYTEST_ARGS="--hypothesis-show-statistics $(PYTEST_ARGS)"

# The kernels' bit-for-bit comparisons again on a build without the AVX2
# clones, so that "the same bits on every clone" is shown rather than
# assumed.  Masking AVX2 from the C library (GLIBC_TUNABLES) does not do it:
# the clones' resolver asks the processor itself, through libgcc.  The build
# is checked to hold no 256-bit instruction.
BASELINE_VENV ?= .venv-baseline
KERNEL_TESTS = module/test_ml_em.py module/test_fast_paths.py module/test_gaussian_response.py \
	module/test_process_response.py module/test_richardson_lucy.py module/test_unaligned.py
test-baseline-clone:
	$(MAKE) build $(BASELINE_VENV)/.xdist VENV=$(BASELINE_VENV) CMAKE_DEFINES="-Ccmake.define.TESSIK_VECTOR_CLONES=OFF"
	@for so in $$(find $(BASELINE_VENV)/lib -name '*.so' -path '*tessik*'); do \
	  if objdump -d --no-show-raw-insn $$so | grep -q '%ymm'; then echo "$$so holds AVX instructions" >&2; exit 1; fi; done
	cd tests && $(call run_tests,../$(BASELINE_VENV)/bin/python,$(PYTEST_ARGS) $(KERNEL_TESTS))

# memcheck over one call of every kind (tests/tools/valgrind_script.py), on a build
# with debug info.  tests/tools/valgrind_report.py fails on the reports that
# involve the module; the interpreter's and NumPy's own are left out (why:
# see there).
test-valgrind:
	$(MAKE) build VENV=$(VALGRIND_VENV) CMAKE_DEFINES="-Cinstall.strip=false -Ccmake.define.CMAKE_CXX_FLAGS=-g"
	cd tests && PYTHONPATH=. PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --num-callers=40 \
	  --xml=yes --xml-file=../build/valgrind.xml ../$(VALGRIND_VENV)/bin/python tools/valgrind_script.py
	$(VALGRIND_VENV)/bin/python tests/tools/valgrind_report.py build/valgrind.xml

# The demo writes its plot with matplotlib, the [plot] extra.
$(VENV)/.plot: $(VENV)/.ready
	@echo "make: matplotlib, for the demo's plot (pip)"
	@$(PY) -m pip install -q "matplotlib>=3.7"
	@touch $@

demo: build $(VENV)/.plot
	@echo "make: running the worked example (python -m tessik.demo)"
	@$(PY) -m tessik.demo

# The native module's stub against the module as built, the stubs beside
# Python modules against them, and the inline types of the pure-Python
# modules through mypy (stubtest refuses modules whose types do not check).
$(VENV)/.mypy: $(VENV)/.ready
	$(PY) -m pip install -q "mypy>=1.10"
	@touch $@

stubtest: build $(VENV)/.mypy $(VENV)/.dask
	$(PY) .ci/stubtest.py tessik.utils.numerics.native.deconvolution
	$(PY) .ci/stubtest.py tessik.stop tessik.response tessik.options

# The layers of the Python package (pyproject.toml, [tool.importlinter]),
# read from the source tree: the command lines over the readers and
# collections over the scale-out over the core, and no command importing
# another.
$(VENV)/.importlinter: $(VENV)/.ready
	@$(PY) -m pip install -q "import-linter>=2.1"
	@touch $@

lint-imports: $(VENV)/.importlinter
	cd src && ../$(VENV)/bin/lint-imports ../pyproject.toml

# ruff with the rules of pyproject.toml ([tool.ruff]); LINT_PATHS narrows it.
# One release, so that a new one cannot turn a green tree red between runs.
LINT_PATHS ?= src tests benchmarks docs
$(VENV)/.ruff: $(VENV)/.ready
	@echo "make: ruff, for make lint (pip)"
	@$(PY) -m pip install -q "ruff==0.17.8"
	@touch $@

lint: $(VENV)/.ruff
	$(VENV)/bin/ruff check $(LINT_PATHS)

# Response.from_scipy / .to_scipy are tested against SciPy, the [scipy] extra.
# NUMPY is repeated so that pip picks a SciPy for the NumPy under test instead of upgrading it.
$(VENV)/.scipy: $(VENV)/.ready
	$(PY) -m pip install -q "scipy>=1.8" "$(NUMPY)"
	@touch $@

test: $(VENV)/.scipy

# The engine's stub (made by nanobind.stubgen, checked in) against the stub
# that nanobind.stubgen makes from the module as built: signatures, defaults
# and docstrings all come from the binding, so any difference is a stale stub.
# (mypy's stubtest does not know nanobind's function and class types.)
stubtest-engine: build
	$(PY) -m nanobind.stubgen -q -m tessik._engine -o build/_engine.pyi
	diff -u src/tessik/_engine.pyi build/_engine.pyi

# A wheel in dist/, built with the toolchain of $(VENV), then installed into a
# fresh environment that holds nothing but NumPy and smoke-tested there.
wheel: $(VENV)/.ready
	rm -rf dist $(WHEEL_VENV)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR) -w dist .
	$(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install -q "$(NUMPY)"
	$(WHEEL_VENV)/bin/python -m pip install -q dist/tessik-*.whl
	cd dist && ../$(WHEEL_VENV)/bin/python ../tests/tools/wheel_smoke.py

bench: build $(VENV)/.dask $(VENV)/.formats
	$(PY) -m pip install -q scipy
	$(PY) benchmarks/bench.py $(BENCH_ARGS)
	$(PY) benchmarks/bench_engine.py $(BENCH_ENGINE_ARGS)
	@# U1 propagation: mlem_std on the 1024- and 4096-channel NaI responses against the FMA bound
	@# and the dense NumPy recursion (builds the responses, about 35 s; the runs about 2 minutes).
	$(PY) benchmarks/bench_jacobian.py $(BENCH_JACOBIAN_ARGS)
	$(PY) -m pip install -q pyunfold   # U1's peer, in the benchmark environment only
	$(PY) benchmarks/bench_unfold.py $(BENCH_UNFOLD_ARGS)
	@# tessik.lines against the unfolding on the same spectra (ratio printed; goal <= 1).
	$(PY) benchmarks/bench_lines.py $(BENCH_LINES_ARGS)
	$(PY) benchmarks/bench_dask.py $(BENCH_DASK_ARGS)
	@# H1: the default command line's hold-out against the fixed passes it chooses (builds the
	@# 1024- and 4096-channel NaI responses, about 40 s).
	$(PY) benchmarks/bench_holdout.py $(BENCH_HOLDOUT_ARGS)
	@# The table of stopping rules in docs/passes-and-uncertainties.md (ratios
	@# of MSEs, which load does not move; 5 minutes at load 10-21 on 16 cores);
	@# --design adds the hold-out's variants.
	$(PY) benchmarks/bench_rules.py $(BENCH_RULES_ARGS)
	$(PY) benchmarks/bench_simulate.py $(BENCH_SIMULATE_ARGS)
	@# D1: Response.detector in ms per row at 1024 and 4096 channels, and its two size goals
	@# (4096 x 4096 and 1024 x 16384 on every core; about a minute at load 15).
	$(PY) benchmarks/bench_detector.py $(BENCH_DETECTOR_ARGS)
	@# A 70 MB PCF that SpecUtils writes, read by tessik against SpecUtils' own loadFile.
	$(PY) benchmarks/bench_specutils.py $(BENCH_SPECUTILS_ARGS)

# The documentation site, into build/docs/html: Sphinx with numpydoc, the
# PyData theme, sphinx-gallery (the examples run and draw their figures) and
# MyST for the Markdown pages.  The sources are copied first, so that what
# Sphinx and the gallery generate stays out of docs/.  Every warning fails
# the build, after all of them are reported.
DOCS_BUILD ?= build/docs
$(VENV)/.docs: $(VENV)/.ready
	@echo "make: Sphinx, numpydoc, pydata-sphinx-theme, sphinx-gallery, MyST and matplotlib, for the docs (pip)"
	@$(PY) -m pip install -q "$(NUMPY)" "sphinx>=7" "numpydoc>=1.6" "pydata-sphinx-theme>=0.15" \
	  "sphinx-gallery>=0.16" "myst-parser>=2" "matplotlib>=3.7"
	@touch $@

docs: build $(VENV)/.docs $(VENV)/.dask
	@echo "make: the documentation site into $(DOCS_BUILD)/html"
	@rm -rf $(DOCS_BUILD)/source $(DOCS_BUILD)/html $(DOCS_BUILD)/doctrees
	@mkdir -p $(DOCS_BUILD) && cp -r docs $(DOCS_BUILD)/source
	MPLBACKEND=Agg $(PY) -m sphinx -W --keep-going -q -b html -d $(DOCS_BUILD)/doctrees \
	  $(DOCS_BUILD)/source $(DOCS_BUILD)/html

# The built site in headless Chromium (Debian's chromium), and every relative
# link and image of it; run after make docs.
docs-check: $(VENV)/.ready
	cd tests && TESSIK_DOCS_HTML=../$(DOCS_BUILD)/html TESSIK_DOCS_REQUIRED=1 \
	  ../$(PY) -m pytest -q -p no:cacheprovider docs/test_site.py

clean:
	rm -rf build .venv .venv-* dist

# Builds the extension into a local virtual environment and runs it.
#   make demo | make test | make bench
# Overrides: PYTHON (a Python 3.12), VENV, NUMPY (the requirement to install).

PYTHON ?= $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12; do \
	  if "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then echo "$$p"; break; fi; done)
VENV ?= .venv
NUMPY ?= numpy>=2
BUILD_DIR ?= build/$(notdir $(VENV))
PY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: build test demo bench clean

$(VENV)/.ready:
	@test -n "$(PYTHON)" || { echo "no Python 3.12 found: set PYTHON=/path/to/python3.12" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" cmake ninja "$(NUMPY)" pytest hypothesis
	@touch $@

build: $(VENV)/.ready
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR) .

test: build
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) .

demo: build
	$(PY) -m tessik.demo

clean:
	rm -rf build .venv .venv-* dist

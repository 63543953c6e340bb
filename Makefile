# make run   installs what is missing, builds, starts quillmere-server on 127.0.0.1:8788
# make test  installs what is missing, builds, runs every test
# make sanitize  the same tests built with address and undefined-behaviour checks, in build-san
# make fuzz      runs each fuzzer for FUZZ_SECONDS from its seeds, built in build-san too
# make bench     builds the benchmarks (docs/benchmarks.md says how each is run)
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
# The checked build is clang's, so the fuzzers (libFuzzer is clang's) are made
# from the same instrumented objects as the checked tests.
SAN_CC ?= clang
SAN_CXX ?= clang++
# What the checked build covers: all; server (the server's libraries, their tests
# and the fuzzers); or readers (only the tests of the libraries that read outside
# input first: UTF-8, requests and their bodies, uploads, static paths and ranges,
# git's diffs, ignore files and the walk, and the fuzzers).
SAN_SCOPE ?= all
SAN_READER_TESTS = qm_base_tests qm_http_tests qm_web_tests qm_diff_tests qm_index_tests
FUZZ_SECONDS ?= 45
# One fuzzer per seed folder, named after it; built when the checked build is clang's.
SAN_FUZZ = $(if $(findstring clang,$(SAN_CXX)),ON,OFF)
FUZZERS = $(if $(filter ON,$(SAN_FUZZ)),$(addsuffix _fuzzer,$(notdir $(wildcard server/tests/fuzz/corpus/* app/tests/fuzz/corpus/*))))

.PHONY: setup build run test sanitize san-build fuzz bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/server/quillmere-server

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Each process writes its address and leak reports (leaks are checked as it
# ends) to a file in $(SAN_BUILD)/sanitizer-reports, so a report from a server
# child whose status no test looks at fails the run as well; the reports are
# printed at the end. Undefined behaviour ends the process at once with status
# 1, its report in that folder or on the process's error output (GCC's runtime
# ignores log_path for it).
SAN_REPORTS = $(abspath $(SAN_BUILD))/sanitizer-reports
empty :=
space := $(empty) $(empty)
SAN_READERS = $(filter readers,$(SAN_SCOPE))
SAN_CMAKE_SCOPE = $(if $(SAN_READERS),server,$(SAN_SCOPE))
SAN_TARGETS = $(if $(SAN_READERS),$(SAN_READER_TESTS),all)
# Each server test carries its executable's name as a label.
SAN_CTEST_SCOPE = $(if $(filter server,$(SAN_SCOPE)),-LE app,$(if $(SAN_READERS),-L '^($(subst $(space),|,$(SAN_READER_TESTS)))$$'))
san-build: setup
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
	  -DCMAKE_C_COMPILER=$(SAN_CC) -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DQM_SANITIZE=ON -DQM_SANITIZE_SCOPE=$(SAN_CMAKE_SCOPE) -DQM_FUZZ=$(SAN_FUZZ) -DQM_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS) $(FUZZERS)

sanitize: san-build
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@cd $(SAN_BUILD) && rc=0; \
	  ASAN_OPTIONS=check_initialization_order=1:log_path=$(SAN_REPORTS)/asan:log_exe_name=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(abspath scripts/lsan-suppressions.txt):print_suppressions=0 \
	  ctest $(SAN_CTEST_SCOPE) --output-on-failure -j $(JOBS) --timeout 600 || rc=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then \
	    for f in $(SAN_REPORTS)/*; do echo "== $$f"; cat "$$f"; done; rc=1; \
	  fi; exit $$rc

# A finding fails the target and stays in $(SAN_BUILD)/fuzz-findings.
fuzz: san-build
	@bash scripts/run_fuzzers.sh $(SAN_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

# make run   installs what is missing, builds, starts quillmere-server on 127.0.0.1:8788
# make test  installs what is missing, builds, runs every test
# make sanitize  the same tests built with address and undefined-behaviour checks, in build-san
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)

.PHONY: setup build run test sanitize bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/server/quillmere-server

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Each process writes its address and leak reports (leaks are checked as it
# ends) to a file in $(SAN_BUILD)/sanitizer-reports, so a report from a server
# child whose status no test looks at fails the run as well; the reports are
# printed at the end. Undefined behaviour ends the process at once with status
# 1, its report on the process's error output (GCC's runtime ignores log_path
# for it).
SAN_REPORTS = $(abspath $(SAN_BUILD))/sanitizer-reports
sanitize: setup
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
	  -DQM_SANITIZE=ON -DQM_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@cd $(SAN_BUILD) && rc=0; \
	  ASAN_OPTIONS=check_initialization_order=1:log_path=$(SAN_REPORTS)/asan:log_exe_name=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(abspath scripts/lsan-suppressions.txt):print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 || rc=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then \
	    for f in $(SAN_REPORTS)/*; do echo "== $$f"; cat "$$f"; done; rc=1; \
	  fi; exit $$rc

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

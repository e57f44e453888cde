# KOVIRA: one binary (serve, desktop, cloud), its tests and benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 8080
DATA ?= ./kovira-data

.PHONY: setup build serve desktop test test-unit test-api test-e2e test-desktop bench clean

setup:
	@./scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

serve: build
	./$(BUILD)/kovira serve --data $(DATA) --port $(PORT)

desktop: build
	./$(BUILD)/kovira desktop

test: build
	cd $(BUILD) && ctest --output-on-failure
	KOVIRA_BIN=$(abspath $(BUILD))/kovira node --test --test-concurrency=1 tests/e2e/
	KOVIRA_BIN=$(abspath $(BUILD))/kovira ./tests/desktop/smoke.sh

bench: build
	# The PostgreSQL benchmarks run against a throw-away cluster that bench/with_pg.sh starts and removes.
	./bench/with_pg.sh ./$(BUILD)/kovira_bench
	# Trial balance against ledger-cli on the same generated books (10,000 to 1,000,000 lines).
	python3 bench/ledger_compare.py --bench $(BUILD)/kovira_bench

clean:
	rm -rf $(BUILD)

// Rows through the ledger's real writer in batches of a chosen size, so that callgrind can count what the
// writer thread spends per row: bench/ledger_instructions.py runs it twice, with BATCHES and 3 × BATCHES, and
// divides the writer thread's difference by the rows between. Usage: ledger_rows FILE BATCHES ROWS_PER_BATCH.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ledger/ledger.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kModels[] = {"gpt-4o", "gpt-4o-mini", "claude-sonnet-4-5"};
constexpr const char* kClients[] = {"claude-cli", "codex_cli_rs"};
constexpr const char* kRoutes[] = {"remote_only", "bypass"};

// A coding agent's request, varied over a few keys as a busy proxy sees them.
vestibar::LedgerRow row_number(std::size_t i) {
    vestibar::LedgerRow row;
    row.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    row.endpoint = "/v1/chat/completions";
    row.route = kRoutes[i % 2];
    row.model = kModels[i % 3];
    row.client = kClients[(i / 7) % 2];
    row.status = 200;
    row.input_tokens = 20'000 + i % 9'000;
    row.cached_input_tokens = 12'000;
    row.output_tokens = 300 + i % 700;
    row.reasoning_tokens = i % 5 == 0 ? 120 : 0;
    row.own_us = 150 + static_cast<std::int64_t>(i % 300);
    row.upstream_us = 900'000 + static_cast<std::int64_t>(i % 100'000);
    row.compressed_bytes = i % 3 == 0 ? 1'500 : 0;
    return row;
}

double total_cost(const vestibar::Ledger& ledger) {
    double sum = 0;
    for (const auto& [model, cost] : ledger.cost_by_model()) sum += cost;
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ledger_rows FILE BATCHES ROWS_PER_BATCH\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const auto batches = std::strtoul(argv[2], nullptr, 10), per_batch = std::strtoul(argv[3], nullptr, 10);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);

    vestibar::LedgerSettings settings;
    settings.path = file;
    settings.batch_interval = 100ms;
    for (const char* model : kModels) settings.prices[model] = vestibar::ModelPrice{2.5, 10, 1.25, {}, ""};
    auto ledger = vestibar::Ledger::open(settings);
    if (!ledger->on()) {
        std::fprintf(stderr, "ledger_rows: %s\n", ledger->off_reason().c_str());
        return 1;
    }
    // Each batch is handed over just after the writer took the one before (its cost is then counted), a whole
    // interval before the writer takes the next: one batch holds exactly one group of rows.
    std::size_t i = 0;
    for (unsigned long b = 0; b < batches; ++b) {
        const auto before = total_cost(*ledger);
        for (unsigned long r = 0; r < per_batch; ++r) ledger->record(row_number(i++));
        while (total_cost(*ledger) == before) std::this_thread::sleep_for(1ms);
    }
    ledger->drain();
    if (ledger->dropped_rows() != 0) {
        std::fprintf(stderr, "ledger_rows: %llu rows dropped\n",
                     static_cast<unsigned long long>(ledger->dropped_rows()));
        return 1;
    }
    return 0;
}

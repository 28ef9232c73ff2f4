#include "orvane/headless_runner.h"

int main(int argc, char** argv) {
    orvane::runner::block_stop_signals();
    return orvane::runner::run_program(argc, argv);
}

/*
 * Hands the whole program over to run_program and returns its exit status.
 */
#include "orvane/program.h"

int main(int argc, char** argv) {
    return orvane::ui::run_program(argc, argv);
}

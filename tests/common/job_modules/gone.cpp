// A library that a test module needs and that is not where the loader looks.
extern "C" __attribute__((visibility("default"))) int orvane_test_gone_value() {
    return 42;
}

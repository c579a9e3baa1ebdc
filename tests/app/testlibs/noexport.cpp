// A library without the registration entry point.
extern "C" __attribute__((visibility("default"))) int CorvaneTestNothingToRegister() { return 0; }

// The corvane executable.
#include "app/Corvane.h"

int main(int argc, char** argv) { return corvane::CorvaneMain(argc, argv); }

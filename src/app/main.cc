/*
 * Hands argc and argv to vo::Main; its result is the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return vo::Main(argc, argv); }

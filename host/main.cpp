/*
 * Program entry; all argument handling and the exit code come from KMapServiceMain.
 */
#include "host/command_line.h"

int main(int argc, char** argv) { return KMapServiceMain(argc, argv); }

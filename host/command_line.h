// The operator's command line: picks the subcommand and runs it.
#pragma once

int KMapServiceMain(int argc, char** argv);

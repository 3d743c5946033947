// `KMapService log [--page N] [--search KEYWORD] [--clear]`: the run log.
#pragma once

int LogCommand(int argc, char** argv);

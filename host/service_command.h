// `KMapService service install|remove|start|stop|status [--root DIR]`: what
// the console's service buttons do, for a headless machine.
#pragma once

// argv[0] is "service"; returns the process exit code.
int ServiceCommand(int argc, char** argv);

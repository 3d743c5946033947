// "KMapService tiles import": builds the tile stores of a map number from an
// MBTiles file or a folder of z/x/y.png|jpg tiles.
#pragma once

int TilesCommand(int argc, char** argv);

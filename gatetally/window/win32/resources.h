// Identifiers of the Win32 window's resources (gatetally.rc) and controls.
#pragma once

#define GATETALLY_SETTLE_BITMAP 101
#define GATETALLY_GLYPH_BITMAP 102

#define GATETALLY_PANEL1 1001
#define GATETALLY_IMAGE1 1002
#define GATETALLY_MEMO3 1003
#define GATETALLY_PROGRESSBAR1 1004
#define GATETALLY_BITBTN1 1005
#define GATETALLY_MEMO2 1006

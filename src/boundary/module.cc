// The module and its data exports.
//
// The library has no start-up or shut-down of its own: it defines no module
// entry point, so the runtime's default one runs (and, in a build with the
// platform's class library, that library's own entry does its part).
#include "ktvhd.h"

#include "boundary/platform.h"

const KTVHD_WCHAR* const KT_EXT_LNK = KT_TEXT(".ktl");
const KTVHD_WCHAR* const KT_EXT_VER = KT_TEXT(".ktv");
